// An idle server costs no CPU, for both relays: with clients connected and silent it blocks in
// its wait, though every idle client is always writable.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "tests/support/relay_suite.hpp"
#include "tests/support/server_control.hpp"
#include "tests/support/session.hpp"

namespace parlet::test {
namespace {

class BothRelays : public testing::TestWithParam<Relay> {};

INSTANTIATE_TEST_SUITE_P(Relays, BothRelays, every_relay(), CaseName());

// Ten connected clients say nothing for three seconds: the server blocks in its wait and uses
// (almost) no CPU. A wait that returned at once for the always-writable idle clients would
// burn the whole interval.
TEST_P(BothRelays, IdleClientsCostNoCpu) {
  auto s = Session::start(GetParam().path);
  ASSERT_TRUE(s);
  for (int id = 1; id < 10; ++id) ASSERT_EQ(s->add(), id);
  const pid_t server = s->server().pid();
  const double before = cpu_seconds(server);
  ASSERT_GE(before, 0);
  // The interval being measured, not a wait for the server.
  std::this_thread::sleep_for(3s);
  const double after = cpu_seconds(server);
  EXPECT_LT(after - before, 0.05);
  std::printf("idle: server=%s clients=10 seconds=3 server_cpu_s=%.3f\n", GetParam().name,
              after - before);
  ASSERT_TRUE((*s)[9].send("still here\n"));
  EXPECT_TRUE(next_is((*s)[0], relayed(9, "still here\n")));
}

}  // namespace
}  // namespace parlet::test
