// Self-test of the ceiling's fan-out over real loopback connections: every recipient gets every
// line once and in order whatever the batch size, also when its socket takes a batch only in
// parts; a recipient that has gone fails the run instead of hanging it.
// SPDX-License-Identifier: MIT
#include "bench/ceiling.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <thread>

namespace {

using parlet::bench::FanoutPlan;
using parlet::test::Fd;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kLineSize = 50;

// One client of the fan-out and what its own thread counted of what it read.
struct Recipient {
  Fd fd;
  parlet::bench::Parser parser{kLineSize};
  parlet::bench::Tally tally;
  std::size_t bytes = 0;
  std::thread thread;
};

// Reads until `want` bytes have come or `give_up` passes, counting every line. The fan-out
// moves `give_up` near once it has returned, so a run that failed ends the wait soon.
void read_all(Recipient& r, std::size_t want, const std::atomic<Clock::rep>& give_up) {
  std::vector<char> buf(64 * 1024);
  while (r.bytes < want) {
    const Clock::time_point until{Clock::duration(give_up.load())};
    if (Clock::now() >= until) return;
    if (!parlet::test::wait_for(r.fd.get(), POLLIN, std::min(until, Clock::now() + 100ms))) {
      continue;
    }
    const ssize_t n = ::recv(r.fd.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n == 0) return;
    if (n < 0) continue;
    r.bytes += static_cast<std::size_t>(n);
    r.parser.feed(buf.data(), static_cast<std::size_t>(n), r.tally, 0);
  }
}

struct Shape {
  const char* name;
  std::size_t batch;
  int buffers;  // the recipients' receive and the fan-out's send buffers; 0: the system's
};

// A batch of a few lines, one of a relay's outbox, and one larger than any socket takes at once;
// with small socket buffers every batch is taken in parts and waited for.
const Shape kShapes[] = {
    {"SmallBatches", 4096, 0},
    {"RelaySizedBatches", 256 * 1024, 0},
    {"LargeBatchesSmallBuffers", 1024 * 1024, 8192},
    {"SmallBatchesSmallBuffers", 4096, 4096},
};

void PrintTo(const Shape& shape, std::ostream* os) { *os << shape.name; }

class BenchCeiling : public testing::TestWithParam<Shape> {};

TEST_P(BenchCeiling, EveryRecipientGetsEveryLineInOrder) {
  // Three recipients and the silent sender's end; the fan-out hands 20,000 lines in the list
  // relay's form, each recipient reads in a thread of its own, and every count comes out exact.
  const Shape& shape = GetParam();
  parlet::bench::Ceiling ceiling = parlet::bench::open_ceiling(-1, shape.batch);
  ASSERT_GE(ceiling.port, 0);
  std::vector<std::unique_ptr<Recipient>> recipients;
  for (int k = 0; k < 3; ++k) {
    auto& r = *recipients.emplace_back(std::make_unique<Recipient>());
    r.fd = parlet::test::connect_once(ceiling.port, shape.buffers);
    ASSERT_TRUE(r.fd.valid());
    ASSERT_TRUE(parlet::bench::accept_end(ceiling, false));
    if (shape.buffers > 0) {
      ASSERT_EQ(::setsockopt(ceiling.ends.back().get(), SOL_SOCKET, SO_SNDBUF, &shape.buffers,
                             sizeof shape.buffers),
                0);
    }
    r.tally.reset(1, 1, -1);
  }
  const Fd sender = parlet::test::connect_once(ceiling.port);
  ASSERT_TRUE(sender.valid());
  ASSERT_TRUE(parlet::bench::accept_end(ceiling, true));
  ASSERT_EQ(ceiling.ends.size(), 3u);

  constexpr std::uint64_t kLines = 20000;
  const int sender_id = 3;
  const std::size_t want = kLines * (parlet::bench::relay_prefix(sender_id).size() + kLineSize);
  std::atomic<Clock::rep> give_up{(Clock::now() + 30s).time_since_epoch().count()};
  for (auto& r : recipients) {
    r->thread = std::thread(read_all, std::ref(*r), want, std::cref(give_up));
  }
  const auto got =
      parlet::bench::fan_out(ceiling, FanoutPlan{1, kLineSize, kLines, UINT64_MAX / 2, sender_id});
  // What was handed over is in the recipients' sockets by now; reading it takes far less.
  give_up = std::min(give_up.load(), (Clock::now() + 5s).time_since_epoch().count());
  for (auto& r : recipients) r->thread.join();

  EXPECT_FALSE(got.failed);
  EXPECT_EQ(got.lines, kLines);
  EXPECT_GE(got.after.cpu_s, got.before.cpu_s);
  for (const auto& r : recipients) {
    EXPECT_EQ(r->bytes, want);
    EXPECT_EQ(r->tally.unique, kLines);
    EXPECT_EQ(r->tally.from[0].next, kLines);
    EXPECT_EQ(r->tally.corrupt + r->tally.duplicated + r->tally.out_of_order, 0u);
    EXPECT_EQ(r->tally.misrouted + r->tally.stale, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, BenchCeiling, testing::ValuesIn(kShapes),
                         [](const testing::TestParamInfo<Shape>& p) { return p.param.name; });

TEST(BenchCeilingGone, RecipientThatLeftFailsTheRun) {
  // One recipient has closed its end before the run: its sends fail, and the fan-out stops with
  // a failure long before the lines are used up, rather than hanging or counting it as done.
  parlet::bench::Ceiling ceiling = parlet::bench::open_ceiling(-1, 4096);
  ASSERT_GE(ceiling.port, 0);
  Fd gone = parlet::test::connect_once(ceiling.port);
  ASSERT_TRUE(gone.valid());
  ASSERT_TRUE(parlet::bench::accept_end(ceiling, false));
  const Fd sender = parlet::test::connect_once(ceiling.port);
  ASSERT_TRUE(parlet::bench::accept_end(ceiling, true));
  gone.reset();

  constexpr std::uint64_t kLines = 10'000'000;
  const auto got =
      parlet::bench::fan_out(ceiling, FanoutPlan{1, kLineSize, kLines, UINT64_MAX / 2, 1});
  EXPECT_TRUE(got.failed);
  EXPECT_LT(got.lines, kLines);
}

}  // namespace
