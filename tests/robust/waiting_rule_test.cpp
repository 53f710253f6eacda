// The numbers of the waiting rule and of the stall watch, on the relay's own functions at times
// the test sets: how fast the budget fills and how far, what reading earns and how much a client
// may save, when a client behind has caught up, and the stall watch's second. No server runs.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <vector>

#include "relay/core.hpp"
#include "tests/support/relay_suite.hpp"
#include "tests/support/sockets.hpp"

namespace parlet::test {
namespace {

using namespace std::chrono_literals;
using relay::Clock;

// A time the test sets, some way past the clock's epoch (which means "never" to the relay).
const Clock::time_point kStart = Clock::time_point{} + 1h;

constexpr std::uint64_t kMiB = 1024 * 1024;

// The budget: what it held, how long after its last filling it is looked at, what it holds then.
struct Filling {
  const char* name;
  Clock::duration held;
  Clock::duration after;
  Clock::duration holds;
};
void PrintTo(const Filling& row, std::ostream* os) { *os << row.name; }

const Filling kFillings[] = {
    // Half of the time that passes, so waits take at most half of the loop's time.
    {"SpentFillsByHalfTheTime", 0ms, 40ms, 20ms},
    {"PartFillsByHalfTheTime", 30ms, 10ms, 35ms},
    // Up to the burst and no further, however long the loop went without waiting.
    {"FillsToTheBurst", 0ms, 100ms, 50ms},
    {"NeverBeyondTheBurst", 0ms, 1h, 50ms},
    // A wait that overran leaves a debt, which the time after it repays first.
    {"ADebtIsRepaidFirst", -10ms, 40ms, 10ms},
};

class WaitingBudget : public testing::TestWithParam<Filling> {};

INSTANTIATE_TEST_SUITE_P(Budget, WaitingBudget, testing::ValuesIn(kFillings), CaseName());

// The budget at a time the test sets, from what it held when last filled.
TEST_P(WaitingBudget, FillsByHalfTheTimeUpToItsBurst) {
  const Filling& row = GetParam();
  relay::delivery d;
  relay::fill(d, kStart);
  EXPECT_EQ(d.budget, relay::kWaitBurst) << "a new relay's budget is not its burst";
  d.budget = row.held;
  relay::fill(d, kStart + row.after);
  EXPECT_EQ(d.budget, row.holds);
}

// What a recipient has earned: its credit, whether it earns yet and the acknowledged count it
// earned up to; the count its side has acknowledged now, its connection full; its credit then.
struct Earning {
  const char* name;
  Clock::duration credit;
  bool earning;  // its connection has been found full before
  std::uint64_t earned_to;
  std::uint64_t acknowledged;
  Clock::duration earns;
};
void PrintTo(const Earning& row, std::ostream* os) { *os << row.name; }

const Earning kEarnings[] = {
    // A newcomer, and a client that has read nothing, have earned nothing. What its side took
    // before its connection was first found full, its receive buffer may hold unread: when the
    // relay first finds it full, that is where its earning starts, with nothing earned.
    {"NothingReadEarnsNothing", 0ns, false, 0, 0, 0ns},
    {"WhatItTookBeforeItWasFullEarnsNothing", 0ns, false, 0, 8 * kMiB, 0ns},
    // 4 ns for each byte its side acknowledged since: 1.05 ms for 256 KiB.
    {"AQuarterMiBEarnsAMillisecond", 0ns, true, 0, kMiB / 4, 1048576ns},
    {"AKiBEarnsFourMicroseconds", 0ns, true, 0, 1024, 4096ns},
    // Only what was acknowledged since it last earned counts: no byte earns twice.
    {"OnlyNewBytesEarn", 0ns, true, kMiB, kMiB + kMiB / 4, 1048576ns},
    {"NoNewBytesEarnNothing", 1ms, true, kMiB, kMiB, 1ms},
    // Saved up to 2 ms and no further, however much it read.
    {"SavesUpToTwoMilliseconds", 0ns, true, 0, kMiB, 2ms},
    {"ATerabyteSavesTwoMilliseconds", 0ns, true, 0, kMiB* kMiB, 2ms},
    // A wait that overran its credit is repaid by reading first.
    {"ADebtIsRepaidFirst", -5ms, true, 0, kMiB / 4, -3951424ns},
};

class Earnings : public testing::TestWithParam<Earning> {};

INSTANTIATE_TEST_SUITE_P(Reading, Earnings, testing::ValuesIn(kEarnings), CaseName());

TEST_P(Earnings, ReadingEarnsWaitingUpToASavedMost) {
  const Earning& row = GetParam();
  relay::recipient who;
  who.credit = row.credit;
  who.earning = row.earning;
  who.earned_to = row.earned_to;
  relay::earn(who, row.acknowledged);
  EXPECT_EQ(who.credit, row.earns);
  EXPECT_TRUE(who.earning);
  EXPECT_EQ(who.earned_to,
            row.earning ? std::max(row.earned_to, row.acknowledged) : row.acknowledged);
}

// The stall watch looks at a client behind at times the test sets, with what its side has not
// acknowledged then: `queued` at `at` after the first look, and what it finds.
struct Look {
  Clock::duration at;
  std::uint64_t queued;
  bool behind;
  bool cut;
};

// A run of looks at one client that was handed 1,000 bytes and fell behind.
struct Watching {
  const char* name;
  std::vector<Look> looks;
};
void PrintTo(const Watching& row, std::ostream* os) { *os << row.name; }

const Watching kWatchings[] = {
    // Taking nothing for a second is the end: not a moment before.
    {"NothingTakenForASecondIsCutOff",
     {{0ms, 400, true, false}, {999ms, 400, true, false}, {1000ms, 400, false, true}}},
    // Anything taken starts the second again.
    {"TakingSomethingStartsTheSecondAgain",
     {{0ms, 400, true, false},
      {600ms, 399, true, false},
      {1599ms, 399, true, false},
      {1600ms, 399, false, true}}},
    // Caught up only once its side has acknowledged every byte it was handed.
    {"CaughtUpOnlyWithAllTaken",
     {{0ms, 400, true, false}, {10ms, 1, true, false}, {20ms, 0, false, false}}},
    // A client caught up that falls behind again has a second from then.
    {"BehindAgainHasASecondFromThen",
     {{0ms, 400, true, false},
      {900ms, 0, false, false},
      {950ms, 300, true, false},
      {1949ms, 300, true, false},
      {1950ms, 300, false, true}}},
};

class StallVerdict : public testing::TestWithParam<Watching> {};

INSTANTIATE_TEST_SUITE_P(Watch, StallVerdict, testing::ValuesIn(kWatchings), CaseName());

TEST_P(StallVerdict, ASecondWithoutProgressCutsOff) {
  // A real socket, since cutting a client off shuts its connection down.
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  const Fd ours(ends[0]);
  const Fd theirs(ends[1]);
  const int fd = ours.get();
  relay::recipients r;
  relay::record_of(r, fd).handed = 1000;
  for (const Look& look : GetParam().looks) {
    const Clock::time_point now = kStart + look.at;
    const Clock::time_point again = relay::watch(r, fd, look.queued, now);
    const double at_s = std::chrono::duration<double>(look.at).count();
    EXPECT_EQ(relay::is_cut_off(r, fd), look.cut) << "at " << at_s << " s";
    if (relay::is_cut_off(r, fd)) break;
    EXPECT_EQ(relay::is_behind(r, fd), look.behind) << "at " << at_s << " s";
    // The watch must look again when the second runs out, and not at all once caught up.
    if (look.behind) {
      EXPECT_EQ(again, relay::record_of(r, fd).watched_since + 1000ms) << "at " << at_s << " s";
    } else {
      EXPECT_EQ(again, Clock::time_point{}) << "at " << at_s << " s";
    }
  }
}

}  // namespace
}  // namespace parlet::test
