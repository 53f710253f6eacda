// The delivery rules on the relay core itself, over real loopback connections whose client ends
// read only when the test says: who is given up, who is cut off, and what the waiting budget is
// spent on. No server runs; the test is the loop, so each state is reached exactly.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "relay/core.hpp"
#include "tests/support/relay_suite.hpp"
#include "tests/support/sockets.hpp"
#include "tests/support/text.hpp"

namespace parlet::test {
namespace {

// A client of the core: the server's end, which the core sends on, and the client's, which reads
// only when the test says.
struct Recipient {
  Fd server;
  Fd client;
};

class Delivery : public testing::Test {
 protected:
  void SetUp() override {
    auto [listener, port] = occupied_port();
    ASSERT_GT(port, 0);
    listener_ = std::move(listener);
    port_ = port;
  }

  // A recipient whose connection has `room` bytes each way (0: the system's).
  Recipient connect(int room) {
    Recipient r;
    r.client = connect_once(port_, room);
    r.server = Fd(::accept(listener_.get(), nullptr, nullptr));
    if (room > 0) ::setsockopt(r.server.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    return r;
  }

  // One pass: `texts` held from a sender that is not `to`, and delivered to `to` alone;
  // `between(k)` runs after the k-th delivery but the last.
  void pass(
      const std::vector<std::string>& texts, int to,
      const std::function<void(int)>& between = [](int) {}) {
    relay::start_pass(*core_);
    int deliveries = 0;
    const auto deliver = [&] {
      relay::deliver_held(*core_, [&](auto send) { send(to); });
      between(++deliveries);
    };
    for (const std::string& text : texts) relay::hold_text(*core_, {text}, kSender, deliver);
    relay::deliver_held(*core_, [&](auto send) { send(to); });
  }

  // Reads all that `r` was sent, until its server end has nothing left unacknowledged.
  static std::string drain(Recipient& r) {
    std::string got;
    char buf[1 << 16];
    const auto until = Clock::now() + kPatience;
    while (Clock::now() < until) {
      const ssize_t n = ::recv(r.client.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
      } else if (unacknowledged(r.server.get()) == 0) {
        break;
      } else {
        wait_for(r.client.get(), POLLIN, Clock::now() + 10ms);
      }
    }
    return got;
  }

  std::uint64_t handed(const Recipient& r) const {
    return relay::record_of(core_->who, r.server.get()).handed;
  }
  bool cut_off(const Recipient& r) const { return relay::is_cut_off(core_->who, r.server.get()); }
  bool behind(const Recipient& r) const { return relay::is_behind(core_->who, r.server.get()); }
  bool passed_over(const Recipient& r) const {
    return relay::record_of(core_->who, r.server.get()).passed_over;
  }
  relay::Clock::duration credit(const Recipient& r) const {
    return relay::record_of(core_->who, r.server.get()).credit;
  }

  // Fills `r`'s connection with bytes of no text, sent past the relay, until it takes no more.
  static void fill_up(const Recipient& r) {
    const std::string junk(4096, '-');
    while (::send(r.server.get(), junk.data(), junk.size(), MSG_DONTWAIT) > 0) {
    }
  }

  // Gives `r` the most waiting a client may save, as reading 512 KiB would have earned it.
  void give_credit(const Recipient& r) const {
    relay::recipient& who = relay::record_of(core_->who, r.server.get());
    who.credit = relay::kCreditMax;
  }

  // Not a descriptor of anyone here: every text may reach every recipient.
  static constexpr int kSender = -1;
  std::unique_ptr<relay::core> core_ = std::make_unique<relay::core>();
  Fd listener_;
  int port_ = 0;
};

// A recipient that stops with room for a few texts is given up holding whole texts and kept; the
// pass's later deliveries pass it by, though it has read all and has room again.
TEST_F(Delivery, GivenUpHoldsWholeTextsAndMissesTheRestOfThePass) {
  Recipient r = connect(16 * 1024);
  const std::vector<std::string> texts = numbered_texts(1, 3000);  // 333 KB: two deliveries
  std::string got;
  std::uint64_t after_first = 0;
  pass(texts, r.server.get(), [&](int k) {
    if (k != 1) return;
    got = drain(r);
    after_first = handed(r);
  });
  EXPECT_FALSE(cut_off(r));
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), relay::kOutboxSize) << "it was not given up";
  EXPECT_TRUE(whole_texts_of(got, joined(texts)));
  EXPECT_EQ(handed(r), after_first) << "a later delivery of the pass sent to it";
  EXPECT_EQ(drain(r).size(), 0u) << "bytes of a later delivery reached it";
}

// A recipient that took the whole first part of a text longer than the outbox, and then has no
// room for the rest, holds part of a text when it is given up: it is cut off, since nothing else
// may follow that part.
TEST_F(Delivery, HolderOfAHeadGivenUpIsCutOff) {
  Recipient r = connect(0);
  const int wide = 1024 * 1024;
  ::setsockopt(r.server.get(), SOL_SOCKET, SO_SNDBUF, &wide, sizeof wide);
  const std::string text = "client 1: " + std::string(400000, 'x') + "\n";
  std::uint64_t filled = 0;
  const auto before = Clock::now();
  pass({text}, r.server.get(), [&](int k) {
    if (k != 1) return;
    ASSERT_EQ(handed(r), relay::kOutboxSize) << "the first part did not all go in one delivery";
    ASSERT_FALSE(cut_off(r));
    // Something else fills its connection, so that the rest finds no room at all.
    fill_up(r);
    filled = handed(r);
  });
  const auto waited = Clock::now() - before;
  ASSERT_EQ(handed(r), filled) << "the rest found room after all";
  EXPECT_TRUE(cut_off(r));
  // The budget's stretch is 0.1 s; the margin is for a loaded machine, where a wait ends late.
  EXPECT_LT(waited, 1s) << "the wait outlasted what the budget holds";
}

// A recipient given up in one pass is behind until it catches up: the next pass gives it up at
// once, without drawing on the budget, which is kept for clients that keep up, whatever it
// earned before. Once it has read
// all, the next wait finds it caught up.
TEST_F(Delivery, BehindIsNotWaitedForUntilItCatchesUp) {
  Recipient r = connect(16 * 1024);
  const std::vector<std::string> texts =
      numbered_texts(1, 2000);  // 222 KB: one delivery, more than its room
  pass(texts, r.server.get());
  ASSERT_FALSE(cut_off(r));
  ASSERT_TRUE(passed_over(r)) << "it was not given up";
  const std::uint64_t before = handed(r);
  // Though it has waiting saved from reading before.
  give_credit(r);
  const auto budget = core_->out.budget;
  const auto filled = core_->out.filled;
  pass(texts, r.server.get());
  EXPECT_TRUE(behind(r));
  EXPECT_TRUE(passed_over(r));
  EXPECT_EQ(handed(r), before) << "it was sent more of the second pass";
  EXPECT_EQ(core_->out.budget, budget) << "the budget was drawn on for it";
  EXPECT_EQ(core_->out.filled, filled) << "the budget was drawn on for it";
  EXPECT_FALSE(cut_off(r));

  drain(r);
  // A byte from it makes the next wait end at once.
  ASSERT_EQ(::send(r.client.get(), "x", 1, 0), 1);
  relay::start_pass(*core_);
  fd_set readable;
  fd_set writable;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_SET(r.server.get(), &readable);
  FD_SET(r.server.get(), &writable);
  relay::wait_ready(*core_, r.server.get() + 1, &readable, &writable, listener_.get());
  EXPECT_TRUE(FD_ISSET(r.server.get(), &readable));
  EXPECT_FALSE(behind(r)) << "still behind after reading all it was sent";
  EXPECT_FALSE(cut_off(r));
}

// A newcomer that has read nothing has earned no waiting: though it is not behind, it is given up
// at once, holding the whole texts its connection took, and the budget is not drawn on for it.
TEST_F(Delivery, NewcomerThatReadNothingIsNotWaitedFor) {
  Recipient r = connect(16 * 1024);
  const std::vector<std::string> texts = numbered_texts(1, 2000);  // 222 KB: more than its room
  ASSERT_FALSE(behind(r));
  relay::fill(core_->out, relay::Clock::now());
  const auto budget = core_->out.budget;
  const auto filled = core_->out.filled;
  pass(texts, r.server.get());
  EXPECT_TRUE(passed_over(r)) << "it was not given up";
  EXPECT_FALSE(cut_off(r));
  EXPECT_EQ(core_->out.budget, budget) << "the budget was drawn on for it";
  EXPECT_EQ(core_->out.filled, filled) << "the budget was drawn on for it";
  const std::string got = drain(r);
  EXPECT_GT(got.size(), 0u);
  EXPECT_TRUE(whole_texts_of(got, joined(texts)));
}

// A recipient that has saved the most waiting a client may (2 ms, 512 KiB read) and then stops:
// the next pass waits for it that long, by wall time, and no longer than it earned; the wait
// spends its credit, and it is given up holding whole texts.
TEST_F(Delivery, ReaderIsWaitedForWhatItEarnedAndNoLonger) {
  Recipient r = connect(16 * 1024);
  // Its connection is full to the brim, so that no room comes to end the wait early.
  fill_up(r);
  give_credit(r);
  const std::vector<std::string> texts = numbered_texts(1, 2000);
  const auto before = Clock::now();
  pass(texts, r.server.get());
  const auto waited = Clock::now() - before;
  EXPECT_TRUE(passed_over(r)) << "it was not given up";
  EXPECT_FALSE(cut_off(r));
  EXPECT_GE(waited, 1900us) << "the pass did not wait out its credit";
  EXPECT_LE(credit(r), relay::Clock::duration{}) << "the wait did not spend its credit";
  // A wait lasts no longer than the most its recipients earned; the margin is for a loaded
  // machine, where a wait may end late.
  EXPECT_GT(credit(r), -40ms) << "the wait outlasted its credit by "
                              << std::chrono::duration<double>(-credit(r)).count() << " s";
  std::printf("delivery: waited_s=%.4f credit_after_s=%.4f\n",
              std::chrono::duration<double>(waited).count(),
              std::chrono::duration<double>(credit(r)).count());
}

// However much each has earned, the waits of many recipients together stay within the one
// budget: a hundred that have each saved 2 ms and stop, waited for one pass each, spend no more of
// their credit in all than 50 ms and half the time the passes took, and the budget, not their
// credit, ends the waiting.
TEST_F(Delivery, ManyEarnersTogetherStayWithinTheBudget) {
  constexpr int kEarners = 100;
  std::vector<Recipient> earners;
  for (int i = 0; i < kEarners; ++i) {
    earners.push_back(connect(16 * 1024));
    give_credit(earners.back());
  }
  // 111 KB, more than a connection's room, in passes that take little time of their own.
  const std::vector<std::string> texts = numbered_texts(1, 1000);
  relay::fill(core_->out, relay::Clock::now());
  const auto start = Clock::now();
  for (Recipient& r : earners) {
    pass(texts, r.server.get());
    EXPECT_TRUE(passed_over(r));
  }
  const auto took = Clock::now() - start;
  relay::Clock::duration spent{};
  for (const Recipient& r : earners) spent += relay::kCreditMax - credit(r);
  // One wait may overrun what the budget held, on a loaded machine by some milliseconds.
  const auto bound = relay::kWaitBurst + took / relay::kWaitShare + 20ms;
  EXPECT_LE(spent, bound) << "waited " << std::chrono::duration<double>(spent).count()
                          << " s in all, in " << std::chrono::duration<double>(took).count()
                          << " s";
  EXPECT_LT(spent, kEarners * relay::kCreditMax) << "the budget did not end the waiting";
  std::printf("delivery: earners=%d spent_s=%.4f took_s=%.4f\n", kEarners,
              std::chrono::duration<double>(spent).count(),
              std::chrono::duration<double>(took).count());
}

// A recipient holding part of a text is waited for out of the budget alone, since it must be
// handed the rest or be cut off: one that has saved waiting and stops inside a text of 100 KB
// is cut off when the budget gives it up, and that wait has cost it none of its credit.
TEST_F(Delivery, PartHolderWaitedForCostsItNoCredit) {
  Recipient r = connect(16 * 1024);
  give_credit(r);
  const std::string text = "client 1: " + std::string(100000, 'x') + "\n";
  const auto before = Clock::now();
  pass({text}, r.server.get());
  const auto waited = Clock::now() - before;
  EXPECT_TRUE(cut_off(r)) << "left holding part of a text, it was not cut off";
  EXPECT_GT(handed(r), 0u);
  EXPECT_LT(handed(r), text.size());
  // More than its credit: the budget, not its credit, was what the wait drew on.
  EXPECT_GE(waited, 45ms) << "the pass did not wait out the budget for it";
  EXPECT_EQ(credit(r), relay::kCreditMax) << "the wait was spent out of its credit";
}

}  // namespace
}  // namespace parlet::test
