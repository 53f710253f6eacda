// The list relay's largest reads: a read of the most bytes one read takes, and a line of 400,000
// bytes read whole, each relayed whole to every reader, in one piece per line.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>

#include "tests/support/relay_suite.hpp"
#include "tests/support/server_control.hpp"
#include "tests/support/session.hpp"

namespace parlet::test {
namespace {

// parlet_list: one read of 420,000 line feeds, the most one read takes, is relayed whole, as
// 420,000 empty lines, and neither reader is cut off: a line after it reaches both.
TEST(ListRelay, LargestReadOfLineFeedsIsRelayedWhole) {
  auto s = Session::start(kListRelay.path);
  ASSERT_TRUE(s);
  if (!widen_server_receive(s->server().pid(), 2 * 1024 * 1024)) {
    GTEST_SKIP() << "the server's receive buffer cannot be widened to hold a whole read";
  }
  ASSERT_EQ(s->add(), 1);
  ASSERT_EQ(s->add(), 2);
  // Built before the read goes in: once it is relayed the readers must read, not compute.
  const std::string expected = repeated(relayed(1, "\n"), kListReadMax);
  ASSERT_TRUE(send_in_one_read(s->server().pid(), (*s)[1], std::string(kListReadMax, '\n')));
  read_until({{&(*s)[0], expected.size()}, {&(*s)[2], expected.size()}},
             Clock::now() + 3 * kPatience);
  EXPECT_TRUE(next_is((*s)[0], expected));
  EXPECT_TRUE(next_is((*s)[2], expected));
  // Sent only once both have read everything: a recipient whose connection is still full when
  // the server next waits is not writable, and by the delivery rule misses the text.
  ASSERT_TRUE((*s)[1].send("next\n"));
  EXPECT_TRUE(next_is((*s)[0], relayed(1, "next\n")));
  EXPECT_TRUE(next_is((*s)[2], relayed(1, "next\n")));
}

// parlet_list: a line of 400,000 bytes that one read takes whole goes to each reading client as
// one piece with one prefix, and neither reader is cut off (a marker follows, not a departure).
TEST(ListRelay, LongLineInOneReadIsOnePiece) {
  auto s = Session::start(kListRelay.path);
  ASSERT_TRUE(s);
  if (!widen_server_receive(s->server().pid(), 2 * 1024 * 1024)) {
    GTEST_SKIP() << "the server's receive buffer cannot be widened to hold a whole line";
  }
  ASSERT_EQ(s->add(), 1);
  ASSERT_EQ(s->add(), 2);
  const std::string line = patterned(399999, 3) + "\n";
  ASSERT_TRUE(send_in_one_read(s->server().pid(), (*s)[1], line));
  const std::string expected = relayed(1, line);
  read_until({{&(*s)[0], expected.size()}, {&(*s)[2], expected.size()}},
             Clock::now() + 3 * kPatience);
  EXPECT_TRUE(next_is((*s)[0], expected));
  EXPECT_TRUE(next_is((*s)[2], expected));
  ASSERT_TRUE((*s)[1].send("after\n"));
  EXPECT_TRUE(next_is((*s)[0], relayed(1, "after\n")));
  EXPECT_TRUE(next_is((*s)[2], relayed(1, "after\n")));
}

}  // namespace
}  // namespace parlet::test
