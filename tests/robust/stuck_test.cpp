// Clients stuck from the start, full and never read, beside a reader that takes a pass of
// megabytes at its own pace, against both relays: the stuck ones are cut off once full for a
// second; the paced reader, missing what the budget cannot wait for, keeps its connection.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/flood_scenario.hpp"
#include "tests/support/relay_suite.hpp"
#include "tests/support/text.hpp"

namespace parlet::test {
namespace {

// 4 KiB of room each way, whatever the system would let a send buffer grow to: full almost at
// once, and never read.
constexpr Lag kStuck{.room = 4096, .narrowed = true, .cut_off = true};
// Takes 480 KB every 50 ms through 128 KiB of room each way.
constexpr Lag kPaced{.room = 128 * 1024, .narrowed = true, .take = 480000, .every = 50ms};

// Client 0 reads, client 1 is paced, client 2 speaks, the row's stuck clients follow, then 40
// senders of 120 lines of 980 bytes; client 2 fills the stuck ones until they are let go.
FloodScenario stuck(const char* name, int count) {
  return FloodScenario{.name = name,
                       .clients = {{Role::kReader},
                                   {Role::kLaggard, 1, kPaced},
                                   {Role::kSpeaker},
                                   {Role::kLaggard, count, kStuck}},
                       .senders = 40,
                       .lines = 120,
                       .line_bytes = 980,
                       .fill_until_cut = true,
                       .numbered_markers = false};
}

const FloodScenario kStuckRows[] = {stuck("NoneStuck", 0), stuck("OneStuck", 1),
                                    stuck("FiveStuck", 5)};

class StuckBesideAReader : public testing::TestWithParam<std::tuple<Relay, FloodScenario>> {};

INSTANTIATE_TEST_SUITE_P(Relays, StuckBesideAReader, every_relay_and(kStuckRows), CaseName());

// Client 0 gets the whole pass and the speaker's line within 2.5 s; each stuck client is cut off
// and announced once; the paced reader, which keeps the rule, is never cut off.
TEST_P(StuckBesideAReader, ReaderThatKeepsTheRuleKeepsItsConnection) {
  const auto& [relay, row] = GetParam();
  const FloodOutcome run = run_flood(relay.path, row);
  ASSERT_TRUE(run.failed.empty()) << run.failed;
  ASSERT_TRUE(run[0].line_after) << "client 0 never got the line";
  const double line_after = std::chrono::duration<double>(*run[0].line_after).count();
  EXPECT_LT(line_after, 2.5) << "client 0 got the line only after " << line_after << " s";
  // The stuck clients are the laggards that the rule cuts off; client 1 is the paced one.
  std::vector<int> stuck_ids;
  for (const int id : run.ids(Role::kLaggard)) {
    if (run[id].lag.cut_off) stuck_ids.push_back(id);
  }
  for (const int id : stuck_ids) {
    EXPECT_TRUE(run[id].released) << "stuck client " << id << " was never cut off";
  }
  ASSERT_TRUE(run[0].before_marker) << "client 0 never got a marker";
  const FloodClient& paced = run[1];
  EXPECT_TRUE(paced.caught_up) << "client 1 was cut off after " << paced.paced_read << " bytes";
  EXPECT_FALSE(paced.paced_ended) << "client 1 was cut off after " << paced.paced_read << " bytes";
  std::string rest = run.texts_before_marker(0);
  for (const int id : stuck_ids) {
    EXPECT_TRUE(remove_once(rest, left(id)))
        << "client 0 never heard that client " << id << " left";
    EXPECT_EQ(rest.find(left(id)), std::string::npos) << "client " << id << " left twice";
  }
  EXPECT_TRUE(same_bytes(rest, run.pass)) << "the bytes client 0 got: " << escaped(rest, 300);
  std::printf(
      "stuck: server=%s stuck=%d pass_bytes=%zu paced_reader_got=%zu paced_cut_off=%d "
      "line_after_s=%.2f stuck_cut_after_s=%.2f\n",
      relay.program, row.clients.back().count, run.pass.size(), paced.paced_read,
      paced.paced_ended ? 1 : 0, line_after, run.cut_after_s);
}

}  // namespace
}  // namespace parlet::test
