// The numbers of the waiting rule, one recipient at a time, against both relays: how long the
// budget lets a pass wait, and that a recipient it gives up holds whole texts and keeps its
// connection unless it then takes nothing for the stall watch's second.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/drained.hpp"
#include "tests/support/relay_suite.hpp"
#include "tests/support/server_control.hpp"
#include "tests/support/session.hpp"
#include "tests/support/text.hpp"

namespace parlet::test {
namespace {

// How the recipient reads the pass: never, as fast as it comes, or 16 KiB and then not for
// `pause` before it reads the rest.
enum class Reads { kNever, kAtOnce, kAfterAPause };

// One recipient of a pass of 333 KB: the room of its connection each way (0: the system's), the
// segment size it asks for, how it reads, and what the rule makes of it.
struct Recipient {
  const char* name;
  int room;
  int segment;
  Reads reads;
  bool cut_off;
  bool gets_all;
  // The latest the cut-off may come after the pass: the give-up at the end of the pass's wait,
  // or the stall watch's second.
  std::chrono::milliseconds cut_within{0};
  // Nobody sends anything after the pass, not even the marker: the stall watch must end the
  // wait by itself.
  bool quiet = false;
  // An earlier pass spends the budget on another stopped client, cut off a second before this
  // pass: the budget has filled again by then, and no further than its burst.
  bool after_a_wait = false;
};
void PrintTo(const Recipient& row, std::ostream* os) { *os << row.name; }

#ifdef PARLET_SANITIZED
// Under the sanitizers the relay itself runs many times slower, so a reader that needs its waits
// loses the race with the budget however fast it reads: that it gets every text is checked in
// the other builds, the ones the mutation check runs.
constexpr bool kTimelyRelay = false;
#else
constexpr bool kTimelyRelay = true;
#endif

const Recipient kRecipients[] = {
    // The pass waits out the budget for it, gives it up, and cuts it off once it has taken
    // nothing for the stall watch's second, though nobody sends anything after the pass.
    {"StoppedWithSmallRoom", 64 * 1024, 0, Reads::kNever, true, false, 2500ms},
    {"StoppedWithSmallRoomInSilence", 64 * 1024, 0, Reads::kNever, true, false, 2500ms, true},
    // Room for a few texts only: what it holds still ends where a text does.
    {"StoppedWithTinyRoom", 4096, 0, Reads::kNever, true, false, 2500ms},
    // It needs a few refills of its room: the budget waits for them.
    {"FastThroughSmallRoom", 64 * 1024, 0, Reads::kAtOnce, false, true},
    // Given up while it pauses, it loses texts and keeps its connection, holding whole texts.
    {"PausesThroughSmallRoom", 64 * 1024, 0, Reads::kAfterAPause, false, false},
    // Its window asks for small segments, which cost its socket more than their bytes: it is
    // still offered only what surely fits, holds whole texts, and goes as any stopped reader.
    {"TinyWindow", 1, 536, Reads::kNever, true, false, 2500ms},
    {"StoppedAfterAnEarlierWait", 64 * 1024, 0, Reads::kNever, true, false, 2500ms, false, true},
    {"FastAfterAnEarlierWait", 64 * 1024, 0, Reads::kAtOnce, false, true, 0ms, false, true},
};

class Budget : public testing::TestWithParam<std::tuple<Relay, Recipient>> {};

INSTANTIATE_TEST_SUITE_P(Relays, Budget, every_relay_and(kRecipients), CaseName());

// A pass of 333 KB to a fast reader and the row's recipient: the pass waits at most a stretch of
// the budget (0.1 s), and the recipient gets whole texts in order, all if the row says so, and is
// cut off if and when the row says.
TEST_P(Budget, BoundsTheWaitAndGivesUpWholeTexts) {
  const auto& [relay, row] = GetParam();
  // A reader that needs the budget's waits can still be starved of the CPU for longer than the
  // budget on a loaded machine, and then rightly misses texts: a row that must get every text
  // has three passes, each with a server of its own, to show it once.
  for (int attempt = 1;; ++attempt) {
    auto s = Session::start(relay.path);
    ASSERT_TRUE(s);
    const pid_t server = s->server().pid();
    // The pass must be one read for parlet_list, whose texts are what each read holds.
    if (!widen_server_receive(server, 1024 * 1024)) {
      GTEST_SKIP() << "the server's receive buffer cannot be widened to hold the pass";
    }
    constexpr std::size_t kLines = 3000;
    const std::vector<std::string> texts = numbered_texts(1, kLines);
    const std::string pass = joined(texts);
    std::string lines;
    for (const std::string& text : texts) lines += text.substr(relayed(1, "").size());
    ASSERT_EQ(s->add(), 1);
    if (row.after_a_wait) {
      ASSERT_EQ(s->add_connected(connect_once(s->port(), 64 * 1024)), 2);
      ASSERT_TRUE(narrow_server_send(server, (*s)[2], 64 * 1024));
      ASSERT_TRUE(send_in_one_read(server, (*s)[1], lines));
      ASSERT_TRUE(next_is((*s)[0], pass + left(2), Clock::now() + kPatience));
      ASSERT_TRUE(next_is((*s)[1], left(2)));
      (*s)[2].close();
    }
    // The row's recipient, and the client that sends markers once client 0 has the whole pass
    // (the first reaches client 0 within 0.6 s however the recipient behaves).
    const int rid = row.after_a_wait ? 3 : 2;
    const int mid = rid + 1;
    ASSERT_EQ(s->add_connected(connect_once(s->port(), row.room, row.segment)), rid);
    ASSERT_EQ(s->add(), mid);
    if (row.room > 64) {
      ASSERT_TRUE(narrow_server_send(server, (*s)[rid], row.room));
    }
    const std::string marker = relayed(mid, "marker ");
    const std::string gone = left(rid);

    Drained fast((*s)[0].fd(), marker);
    std::optional<Drained> recipient;
    std::thread paused_reader;
    if (row.reads == Reads::kAtOnce) recipient.emplace((*s)[rid].fd());
    if (row.reads == Reads::kAfterAPause) {
      paused_reader = std::thread([&] {
        Client& c = (*s)[rid];
        const auto until = Clock::now() + kPatience;
        while (c.pending().size() < 16 * 1024 && c.read_some(until)) {
        }
        // Its pause, longer than any stretch of the budget: the reader's own, not the server's.
        std::this_thread::sleep_for(300ms);
        recipient.emplace((*s)[rid].fd());
      });
    }
    const auto sent = Clock::now();
    ASSERT_TRUE(send_in_one_read(server, (*s)[1], lines));
    ASSERT_TRUE(fast.wait_for_size(pass.size(), Clock::now() + kPatience)) << "client 0 lost texts";
    std::optional<Clock::duration> marker_after;
    if (!row.quiet) {
      ASSERT_TRUE((*s)[mid].send("marker 0\n"));
      const auto first_marker = Clock::now() + kPatience;
      while (!fast.watched_at() && Clock::now() < first_marker) {
        std::this_thread::sleep_for(1ms);  // polling the reader thread
      }
      ASSERT_TRUE(fast.watched_at()) << "client 0 never got the marker";
      marker_after = *fast.watched_at() - sent;
      EXPECT_LT(*marker_after, 600ms)
          << "the pass waited " << std::chrono::duration<double>(*marker_after).count() << " s";
      // A stopped reader that has not fallen behind is waited for the budget's whole burst
      // (50 ms), which the wait spends by wall time, so no load makes it shorter.
      if (row.reads == Reads::kNever) {
        EXPECT_GE(*marker_after, 45ms) << "the pass did not wait out the budget for it";
      }
    }
    if (paused_reader.joinable()) paused_reader.join();
    // A reader that keeps up again gets a marker: one goes out every 100 ms until it has one, as
    // a marker that finds its connection full rightly misses it.
    std::optional<Clock::time_point> quiet_from;
    if (recipient) {
      const auto until = Clock::now() + kPatience;
      for (int k = 1; recipient->got_so_far_find(marker) == std::string::npos &&
                      !recipient->ended() && Clock::now() < until;
           ++k) {
        ASSERT_TRUE((*s)[mid].send("marker " + std::to_string(k) + "\n"));
        recipient->wait_for_size(recipient->size() + 1, Clock::now() + 100ms);
      }
      EXPECT_NE(recipient->got_so_far_find(marker), std::string::npos) << "no marker came";
      quiet_from = Clock::now();
    }
    // Whether client 0 hears the recipient leave by the row's time, or, for one that keeps its
    // connection, within a second and a half of the last marker.
    const auto gone_by =
        quiet_from ? *quiet_from + 1500ms : sent + (row.cut_off ? row.cut_within : 1500ms);
    while (fast.got_so_far_find(gone) == std::string::npos && Clock::now() < gone_by) {
      std::this_thread::sleep_for(1ms);  // polling the reader thread
    }
    const bool closed = fast.got_so_far_find(gone) != std::string::npos;
    fast.stop();
    std::string got;
    if (recipient) {
      recipient->stop();
      // What the paused reader took before its pause, then what came after.
      got = (*s)[rid].pending() + recipient->got();
    } else {
      Client& watched = (*s)[rid];
      if (closed) {
        watched.wait_closed(Clock::now() + kPatience);
      } else {
        watched.read_for(Clock::now() + 100ms);
      }
      got = watched.pending();
    }
    if (const std::size_t at = got.find(marker); at != std::string::npos) got.erase(at);
    const bool gets_all = row.gets_all && kTimelyRelay;
    if (gets_all && got != pass && !closed && attempt < 3) {
      std::printf("budget: %s: attempt %d got %zu of %zu, again\n", row.name, attempt, got.size(),
                  pass.size());
      continue;
    }
    EXPECT_TRUE(std::string_view(fast.got()).starts_with(pass)) << "client 0 lost texts";
    EXPECT_EQ(closed, row.cut_off);
    EXPECT_TRUE(whole_texts_of(got, pass));
    if (gets_all) {
      EXPECT_EQ(got, pass);
    } else if (!row.gets_all) {
      EXPECT_LT(got.size(), pass.size());
    }
    std::printf("budget: server=%s recipient=%s marker_after_s=%.3f got=%zu of %zu cut_off=%d\n",
                relay.program, row.name,
                std::chrono::duration<double>(marker_after.value_or(Clock::duration{})).count(),
                got.size(), pass.size(), closed ? 1 : 0);
    break;
  }
}

// parlet_list: a stopped reader and a text longer than the outbox, one line of 400,000 bytes in
// one read, which goes out in two deliveries; the reader's room each way decides where its bytes
// end: inside the first part, or after all of it and inside the second.
struct LongText {
  const char* name;
  int room;
  bool past_the_first_part;
};
void PrintTo(const LongText& row, std::ostream* os) { *os << row.name; }

const LongText kLongTexts[] = {{"InsideTheFirstPart", 16 * 1024, false},
                               {"InsideTheSecondPart", 64 * 1024, true}};
// The first part: what the outbox holds.
constexpr std::size_t kFirstPart = 256 * 1024;

class HeldInParts : public testing::TestWithParam<LongText> {};

INSTANTIATE_TEST_SUITE_P(ListRelay, HeldInParts, testing::ValuesIn(kLongTexts), CaseName());

// Client 1 sends the line; client 2 never reads. Nothing may follow the part of the text it
// holds, so it is cut off when the budget gives it up: client 0 has the whole text and hears it
// leave within 0.6 s, well before the stall watch's second; client 2 holds a prefix of the text.
TEST_P(HeldInParts, ReaderLeftHoldingPartOfATextIsCutOff) {
  auto s = Session::start(kListRelay.path);
  ASSERT_TRUE(s);
  const pid_t server = s->server().pid();
  if (!widen_server_receive(server, 1024 * 1024)) {
    GTEST_SKIP() << "the server's receive buffer cannot be widened to hold the line";
  }
  ASSERT_EQ(s->add(), 1);
  ASSERT_EQ(s->add_connected(connect_once(s->port(), GetParam().room)), 2);
  ASSERT_TRUE(narrow_server_send(server, (*s)[2], GetParam().room));
  const std::string line = std::string(400000 - 1, 'x') + "\n";
  const std::string text = relayed(1, line);
  const std::string gone = left(2);
  Drained fast((*s)[0].fd(), gone);
  const auto sent = Clock::now();
  ASSERT_TRUE(send_in_one_read(server, (*s)[1], line));
  ASSERT_TRUE(fast.wait_for_size(text.size() + gone.size(), Clock::now() + kPatience))
      << "client 0 never heard client 2 leave";
  const auto gone_after = *fast.watched_at() - sent;
  fast.stop();
  EXPECT_EQ(fast.got(), text + gone);
  EXPECT_LT(gone_after, 600ms) << "cut off only after "
                               << std::chrono::duration<double>(gone_after).count() << " s";
  Client& held = (*s)[2];
  ASSERT_TRUE(held.wait_closed(Clock::now() + kPatience));
  EXPECT_LT(held.pending().size(), text.size());
  EXPECT_TRUE(std::string_view(text).starts_with(held.pending())) << "bytes it was never sent";
  EXPECT_EQ(held.pending().size() > kFirstPart, GetParam().past_the_first_part);
  std::printf("held in parts: room=%d got=%zu of %zu cut_off_after_s=%.3f\n", GetParam().room,
              held.pending().size(), text.size(),
              std::chrono::duration<double>(gone_after).count());
}

}  // namespace
}  // namespace parlet::test
