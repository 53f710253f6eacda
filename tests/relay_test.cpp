// End-to-end tests of both relays over loopback: the protocol's texts, the delivery rule and
// the order of events, each checked byte for byte at real clients.
#include <gtest/gtest.h>

#include "tests/harness.hpp"

namespace parlet::test {
namespace {

using namespace std::string_view_literals;

class BothServers : public testing::TestWithParam<const char*> {};

// Client 1 says hi: client 0 gets it with client 1's prefix, client 1 gets nothing back.
TEST_P(BothServers, RelaysALineToTheOthersOnly) {
  auto s = Session::start(GetParam());
  ASSERT_TRUE(s);
  ASSERT_EQ(s->add(), 1);
  ASSERT_TRUE((*s)[1].send("hi\n"));
  EXPECT_EQ((*s)[0].take(relayed(1, "hi\n").size()), relayed(1, "hi\n"));
  ASSERT_TRUE((*s)[0].send("marker\n"));
  EXPECT_EQ((*s)[1].take(relayed(0, "marker\n").size()), relayed(0, "marker\n"));
}

INSTANTIATE_TEST_SUITE_P(Relays, BothServers, testing::Values(PARLET_LIST_BIN, PARLET_TABLE_BIN));

}  // namespace
}  // namespace parlet::test
