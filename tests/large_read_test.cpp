// The list relay's largest reads: a read of the most bytes one read takes, and a line of 400,000
// bytes read whole, each relayed whole to every reader, in one piece per line.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "tests/support/relay_suite.hpp"
#include "tests/support/server_control.hpp"
#include "tests/support/session.hpp"
#include "tests/support/text.hpp"

namespace parlet::test {
namespace {

// parlet_list with clients 0 to 2, its receive buffer widened so that a read of the most it
// takes lies whole in its queue once sent while it is paused.
class ListRelay : public testing::Test {
 protected:
  void SetUp() override {
    auto started = Session::start(kListRelay.path);
    ASSERT_TRUE(started);
    s_.emplace(std::move(*started));
    if (!widen_server_receive(s_->server().pid(), 2 * 1024 * 1024)) {
      GTEST_SKIP() << "the server's receive buffer cannot be widened to hold a whole read";
    }
    ASSERT_EQ(s_->add(), 1);
    ASSERT_EQ(s_->add(), 2);
    // The readers have room for all one read relays: a reader that has just connected has
    // earned no waiting, and one found full would rightly miss texts.
    for (const std::size_t id : {0u, 2u}) {
      if (!widen_server_send(s_->server().pid(), (*s_)[id], 8 * 1024 * 1024)) {
        GTEST_SKIP() << "the server's send buffer cannot be widened to hold a whole read";
      }
    }
  }

  // Client 1 sends `read` in one read; clients 0 and 2 each get exactly `expected` (worked out by
  // the caller before the read goes in: once it is relayed the readers must read, not compute).
  // Then neither was cut off: `after`, sent only once both have read everything, reaches both
  // next. A recipient whose connection is still full when the server next waits is not
  // writable, and by the delivery rule misses the text.
  void expect_relayed_whole(const std::string& read, const std::string& expected,
                            const std::string& after) {
    Session& s = *s_;
    ASSERT_TRUE(send_in_one_read(s.server().pid(), s[1], read));
    read_until({{&s[0], expected.size()}, {&s[2], expected.size()}}, Clock::now() + 3 * kPatience);
    EXPECT_TRUE(next_is(s[0], expected));
    EXPECT_TRUE(next_is(s[2], expected));
    ASSERT_TRUE(s[1].send(after));
    EXPECT_TRUE(next_is(s[0], relayed(1, after)));
    EXPECT_TRUE(next_is(s[2], relayed(1, after)));
  }

  std::optional<Session> s_;
};

// One read of 420,000 line feeds, the most one read takes, is relayed whole, as 420,000 empty
// lines, and neither reader is cut off: a line after it reaches both.
TEST_F(ListRelay, LargestReadOfLineFeedsIsRelayedWhole) {
  expect_relayed_whole(std::string(kListReadMax, '\n'), repeated(relayed(1, "\n"), kListReadMax),
                       "next\n");
}

// A line of 400,000 bytes that one read takes whole goes to each reading client as one piece with
// one prefix, and neither reader is cut off (a line follows, not a departure).
TEST_F(ListRelay, LongLineInOneReadIsOnePiece) {
  const std::string line = patterned(399999, 3) + "\n";
  expect_relayed_whole(line, relayed(1, line), "after\n");
}

}  // namespace
}  // namespace parlet::test
