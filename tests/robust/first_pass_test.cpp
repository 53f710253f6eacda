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

// A newcomer accepted in the pass that reads a line gets neither its own arrival nor the line,
// and is not read in that pass; its first bytes are a later marker, and its line is relayed.
TEST_P(Newcomer, GetsNothingInThePassThatAcceptsIt) {
  auto s = Session::start(GetParam().path);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->add(), 1);
  ASSERT_EQ(s->add(), 2);
  // Client 2 comes and goes first, so that the newcomer gets its descriptor back: one the table
  // relay's sweep of the pass covers, as it covers every client it had.
  const int reused = server_descriptor(s->server().pid(), (*s)[2]);
  ASSERT_TRUE(s->leave(2));
  const std::string line = relayed(0, "in the newcomer's first pass\n");
  // One pass finds both the line and the newcomer (client 3): the newcomer was not in its wait,
  // and says nothing, so a read of it there would block the server.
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
