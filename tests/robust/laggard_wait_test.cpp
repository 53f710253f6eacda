// How long the loop waits for recipients that fall behind, against both relays: however many
// there are in one pass of megabytes, and however they stop or slow, it waits for them out of one
// budget, and the readers that keep up lose nothing.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/flood_scenario.hpp"
#include "tests/support/relay_suite.hpp"
#include "tests/support/server_control.hpp"
#include "tests/support/text.hpp"

namespace parlet::test {
namespace {

// Reads part of the pass and stops, each at a point of its own, through 4 KiB of receive room.
constexpr Lag kStopsPartWay{.room = 4096, .take = 16 * 1024, .stop_step = 300000, .cut_off = true};
// Keeps reading, slower than the pass comes, through 4 KiB of receive room.
constexpr Lag kReadsSlowly{.room = 4096, .take = 16 * 1024, .every = 50ms};

// Clients 0 and 1 read, client 2 speaks, the row's laggards follow, then 80 senders of 80 lines.
FloodScenario laggards(const char* name, int count, Lag lag) {
  return FloodScenario{
      .name = name,
      .clients = {{Role::kReader, 2}, {Role::kSpeaker}, {Role::kLaggard, count, lag}},
      .senders = 80,
      .lines = 80,
      .padding = 980,
      .senders_kept = true};
}

const FloodScenario kLaggards[] = {
    laggards("OneNonReader", 1, kNeverReads), laggards("FiveNonReaders", 5, kNeverReads),
    laggards("TwentyNonReaders", 20, kNeverReads), laggards("FiveStopPartWay", 5, kStopsPartWay),
    laggards("FiveReadSlowly", 5, kReadsSlowly)};

class FallingBehind : public testing::TestWithParam<std::tuple<Relay, FloodScenario>> {};

INSTANTIATE_TEST_SUITE_P(Relays, FallingBehind, every_relay_and(kLaggards), CaseName());

// The laggards cost the loop one wait together: both readers get the speaker's line within 2.5 s,
// every reader and sender the whole pass, and a laggard is cut off, announced, only if it stops.
TEST_P(FallingBehind, CostTheLoopOneWaitTogether) {
  const auto& [relay, row] = GetParam();
  const FloodOutcome run = run_flood(relay.path, row);
  ASSERT_TRUE(run.failed.empty()) << run.failed;
  for (const int r : run.ids(Role::kReader)) {
    ASSERT_TRUE(run[r].line_after) << "client " << r << " never got the line";
    EXPECT_LT(*run[r].line_after, 2500ms)
        << "client " << r << " got the line only after "
        << std::chrono::duration<double>(*run[r].line_after).count() << " s";
  }
  const std::vector<int> laggards = run.ids(Role::kLaggard);
  for (const int id : laggards) {
    if (!run[id].lag.cut_off) continue;
    EXPECT_TRUE(run[id].released) << "client " << id << " was never cut off";
    if (run[id].lag.take != 0) continue;
    EXPECT_TRUE(run[id].closed);
    EXPECT_TRUE(whole_texts_of(without_texts_from(run[id].held, run.line_start), run.pass, true))
        << "what client " << id << " holds";
  }
  std::vector<int> announced(run.clients.size(), 0);
  std::vector<int> judged = run.ids(Role::kReader);
  for (int id = run.flood.first; id < run.flood.end(); ++id) judged.push_back(id);
  for (const int id : judged) {
    ASSERT_TRUE(run[id].before_marker) << "client " << id << " never got a marker";
    std::string rest = run.texts_before_marker(id);
    for (const int gone : laggards) {
      if (remove_once(rest, left(gone))) ++announced[static_cast<std::size_t>(gone)];
      EXPECT_EQ(rest.find(left(gone)), std::string::npos)
          << "client " << id << " heard twice that client " << gone << " left";
    }
    EXPECT_TRUE(same_bytes(rest, run.flood.to(id))) << "client " << id;
  }
  for (const int gone : laggards) {
    if (run[gone].lag.cut_off) {
      EXPECT_GE(announced[static_cast<std::size_t>(gone)], 1)
          << "nobody heard that client " << gone << " left";
    } else {
      EXPECT_EQ(announced[static_cast<std::size_t>(gone)], 0)
          << "client " << gone << " read slowly and was cut off";
      EXPECT_TRUE(run[gone].caught_up) << "client " << gone << " read slowly and was cut off";
    }
  }
  std::printf("laggards: server=%s laggards=%s pass_bytes=%zu line_after_s=%.2f/%.2f lost=0\n",
              relay.program, row.name, run.pass.size(),
              std::chrono::duration<double>(*run[0].line_after).count(),
              std::chrono::duration<double>(*run[1].line_after).count());
}

}  // namespace
}  // namespace parlet::test
