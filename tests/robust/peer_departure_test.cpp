// Peers that leave badly, against both relays: connections reset in the middle of a flood, a
// process killed mid-line, many leaving in one pass, half-closes after every shape of text. Each
// is announced gone once, after what the framing says of its last bytes, and the server serves on.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "tests/support/relay_suite.hpp"
#include "tests/support/server_control.hpp"
#include "tests/support/session.hpp"
#include "tests/support/text.hpp"

namespace parlet::test {
namespace {

using namespace std::string_view_literals;

// Ends the connection with a reset instead of an orderly close.
void reset_connection(Client& c) {
  const linger abort_now{1, 0};
  ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
  c.close();
}

std::string flood_line(int n) { return "line " + std::to_string(n) + " of the flood\n"; }

class Faults : public testing::TestWithParam<Relay> {};

INSTANTIATE_TEST_SUITE_P(Relays, Faults, every_relay(), CaseName());

// Three of six clients reset their connections (SO_LINGER 0) while a flood of lines is being
// relayed to them: each is announced gone exactly once, in the order they went, and the two
// readers still get every line, whole, once and in order.
TEST_P(Faults, PeersResettingMidBroadcastAreAnnouncedOnce) {
  auto s = Session::start(GetParam().path);
  ASSERT_TRUE(s);
  for (int i = 1; i <= 5; ++i) ASSERT_EQ(s->add(), i);
  constexpr int kBatches = 10;
  constexpr int kLines = 200;
  // Client 1 floods; clients 2, 3 and 4 reset once a line of batch 0, 3 or 6 reaches them.
  const std::map<int, int> resets_at = {{2, 0}, {3, 3}, {4, 6}};
  std::string all;
  std::map<int, std::string> log;
  for (int b = 0; b < kBatches; ++b) {
    std::string batch;
    for (int l = 0; l < kLines; ++l) batch += flood_line(b * kLines + l);
    ASSERT_TRUE((*s)[1].send(batch));
    for (const auto& [id, at] : resets_at) {
      if (at != b) continue;
      ASSERT_TRUE((*s)[id].take_through(relayed(1, flood_line(b * kLines))));
      reset_connection((*s)[id]);
    }
    for (const int reader : {0, 5}) {
      const auto got = (*s)[reader].take_through(relayed(1, flood_line(b * kLines + kLines - 1)));
      ASSERT_TRUE(got) << "reader " << reader << " stopped in batch " << b;
      log[reader] += *got;
    }
    for (int l = 0; l < kLines; ++l) all += relayed(1, flood_line(b * kLines + l));
  }
  const std::string departures = left(2) + left(3) + left(4);
  for (const int reader : {0, 5}) {
    std::string& got = log[reader];
    for (const int id : {2, 3, 4}) {
      if (got.find(left(id)) != std::string::npos) continue;
      const auto rest = (*s)[reader].take_through(left(id));
      ASSERT_TRUE(rest) << "reader " << reader << " never learnt that client " << id << " left";
      got += *rest;
    }
    std::string lines = got;
    for (const int id : {2, 3, 4}) EXPECT_TRUE(remove_once(lines, left(id))) << id;
    EXPECT_TRUE(same_bytes(lines, all)) << "the lines reader " << reader << " got";
  }
  EXPECT_TRUE(next_is((*s)[1], departures));
  // Still serving: a marker goes round, nothing else comes first, and the next id is 6.
  ASSERT_TRUE((*s)[0].send("marker\n"));
  EXPECT_TRUE(next_is((*s)[5], relayed(0, "marker\n")));
  EXPECT_TRUE(next_is((*s)[1], relayed(0, "marker\n")));
  EXPECT_EQ(s->add(), 6);
  std::printf("reset: server=%s resets=3 lines=%d deliveries=%zu lost=0\n", GetParam().program,
              kBatches * kLines, 2 * static_cast<std::size_t>(kBatches * kLines));
}

// A client is forked off holding client 1's connection, sends half a line, and is killed with
// SIGKILL once the server has read it: the others get what the framing says of half a line,
// then the departure, and nothing else.
TEST_P(Faults, PeerKilledMidLineIsAnnouncedGone) {
  auto s = Session::start(GetParam().path);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->add(), 1);
  ASSERT_EQ(s->add(), 2);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const Fd ready_read(ready[0]);
  Fd ready_write(ready[1]);
  constexpr auto kHalf = "half a li"sv;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls here: send, tell the parent, wait to be killed.
    ::send((*s)[1].fd(), kHalf.data(), kHalf.size(), MSG_NOSIGNAL);
    const char done = 1;
    if (::write(ready[1], &done, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{child};
  ready_write.reset();
  (*s)[1].close();  // the child's copy is now the only one
  char done = 0;
  ASSERT_EQ(::read(ready_read.get(), &done, 1), 1);
  no_delay((*s)[2].fd());
  const auto before = flush_with_markers((*s)[0], (*s)[2], 2, "seen");
  ASSERT_TRUE(before);
  RelayModel model = model_of(GetParam());
  const std::string half = model.read(1, kHalf);
  EXPECT_EQ(*before, half);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  EXPECT_TRUE(next_is((*s)[0], left(1)));
  EXPECT_TRUE(next_is((*s)[2], half + left(1)));
  ASSERT_TRUE((*s)[0].send("marker\n"));
  EXPECT_TRUE(next_is((*s)[2], relayed(0, "marker\n")));
  EXPECT_EQ(s->add(), 3);
}

// Forty clients, every other one closes while the server is stopped, so all twenty departures
// are read in one pass: every client left gets each departure once, in the read order (which
// here is the order of ids), and the next newcomer gets the next id.
TEST_P(Faults, ManyPeersLeavingInOnePassAreEachAnnouncedOnce) {
  auto s = Session::start(GetParam().path);
  ASSERT_TRUE(s);
  constexpr int kClients = 40;
  for (int i = 1; i < kClients; ++i) ASSERT_EQ(s->add(), i);
  const pid_t server = s->server().pid();
  std::string departures;
  {
    const Paused paused(server);
    for (int i = 1; i < kClients; i += 2) {
      (*s)[static_cast<std::size_t>(i)].close();
      departures += left(i);
    }
  }
  for (int i = 0; i < kClients; i += 2) {
    EXPECT_TRUE(next_is((*s)[static_cast<std::size_t>(i)], departures)) << i;
  }
  ASSERT_TRUE((*s)[0].send("marker\n"));
  for (int i = 2; i < kClients; i += 2) {
    EXPECT_TRUE(next_is((*s)[static_cast<std::size_t>(i)], relayed(0, "marker\n"))) << i;
  }
  EXPECT_EQ(s->add(), kClients);
}

// A client half-closes (shuts down its sending side) after sending some bytes: the server reads
// the end of its stream as a departure, the others get what the framing says of the bytes and
// then the departure, and the half-closed client sees its connection end with nothing for it.
struct HalfCloseCase {
  const char* name;
  std::string_view bytes;
};
const HalfCloseCase kHalfCloseCases[] = {
    {"Nothing", ""sv},           {"AnUnfinishedLine", "unfinished"sv},
    {"AWholeLine", "whole\n"sv}, {"ALineAndAPiece", "whole\nand a piece"sv},
    {"AZeroByte", "a\0b\n"sv},
};

void PrintTo(const HalfCloseCase& c, std::ostream* os) { *os << c.name; }

class HalfClose : public testing::TestWithParam<std::tuple<Relay, HalfCloseCase>> {};

INSTANTIATE_TEST_SUITE_P(Relays, HalfClose, every_relay_and(kHalfCloseCases), CaseName());

// A client that ends its sending side after the row's bytes has left: the others get what it
// sent, as the model relays it, then its departure once; it gets the end, and the server goes on.
TEST_P(HalfClose, IsADepartureAnnouncedOnce) {
  const auto& [relay, c] = GetParam();
  auto s = Session::start(relay.path);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->add(), 1);
  ASSERT_EQ(s->add(), 2);
  ASSERT_TRUE((*s)[1].send(c.bytes));
  ASSERT_EQ(::shutdown((*s)[1].fd(), SHUT_WR), 0);
  RelayModel model = model_of(relay);
  const std::string want = model.read(1, c.bytes) + model.leave(1);
  for (const int id : {0, 2}) EXPECT_TRUE(next_is((*s)[id], want)) << id;
  EXPECT_TRUE((*s)[1].wait_closed());
  EXPECT_EQ((*s)[1].pending(), "");
  (*s)[1].close();
  ASSERT_TRUE((*s)[0].send("marker\n"));
  EXPECT_TRUE(next_is((*s)[2], relayed(0, "marker\n")));
  EXPECT_EQ(s->add(), 3);
}

}  // namespace
}  // namespace parlet::test
