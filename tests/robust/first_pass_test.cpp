// A newcomer's first pass, against both relays: the pass that accepts it neither reads it nor
// hands it anything, not even the lines read in that same pass; from the next pass on it is a
// client like the others.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>

#include "tests/support/relay_suite.hpp"
#include "tests/support/server_control.hpp"
#include "tests/support/session.hpp"

namespace parlet::test {
namespace {

class Newcomer : public testing::TestWithParam<Relay> {};

INSTANTIATE_TEST_SUITE_P(Relays, Newcomer, every_relay(), CaseName());

// Client 2 comes and goes first, so that the newcomer gets its descriptor back: one the table
// relay's sweep of the pass covers, as it covers every client it had. While the server is
// stopped, client 0 sends a line and a newcomer connects, so one pass finds both: it accepts the
// newcomer (client 3) and reads the line. Client 1 gets the arrival notice
// and then the line. The newcomer, which was not in that pass's wait, gets neither; it says
// nothing, so a read of it in its first pass would block the server. Its first bytes are a
// marker that client 0 sends once client 1 has the line, in a later pass, and its own line
// reaches the others then too.
TEST_P(Newcomer, GetsNothingInThePassThatAcceptsIt) {
  auto s = Session::start(GetParam().path);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->add(), 1);
  ASSERT_EQ(s->add(), 2);
  const int reused = server_descriptor(s->server().pid(), (*s)[2]);
  ASSERT_TRUE(s->leave(2));
  const std::string line = relayed(0, "in the newcomer's first pass\n");
  Fd connected;
  {
    const Paused paused(s->server().pid());
    ASSERT_TRUE((*s)[0].send("in the newcomer's first pass\n"));
    ASSERT_TRUE((*s)[0].wait_delivered());
    connected = connect_once(s->port());
    ASSERT_TRUE(connected.valid());
  }
  Client newcomer(std::move(connected));
  EXPECT_TRUE(next_is((*s)[0], arrived(3)));
  EXPECT_TRUE(next_is((*s)[1], arrived(3) + line));
  EXPECT_EQ(server_descriptor(s->server().pid(), newcomer), reused);
  ASSERT_TRUE((*s)[0].send("marker\n"));
  EXPECT_TRUE(next_is(newcomer, relayed(0, "marker\n")));
  EXPECT_TRUE(next_is((*s)[1], relayed(0, "marker\n")));
  ASSERT_TRUE(newcomer.send("here now\n"));
  EXPECT_TRUE(next_is((*s)[0], relayed(3, "here now\n")));
  EXPECT_TRUE(next_is((*s)[1], relayed(3, "here now\n")));
}

}  // namespace
}  // namespace parlet::test
