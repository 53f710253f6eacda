// The listening side of both relays: the socket it listens on, and accepting when descriptors run
// out: the spare descriptor is taken back once accepting works again, and a client leaving lets
// a connection that waits for a descriptor in at once, in the very next pass.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/relay_suite.hpp"
#include "tests/support/server_control.hpp"
#include "tests/support/session.hpp"

namespace parlet::test {
namespace {

class Endpoint : public testing::TestWithParam<Relay> {};

INSTANTIATE_TEST_SUITE_P(Relays, Endpoint, every_relay(), CaseName());

// The server's listening socket, asked through a descriptor borrowed from it, is bound to
// 127.0.0.1 and nothing wider, and has no address reuse set.
TEST_P(Endpoint, ListensOnLoopbackOnlyWithNoOptionSet) {
  auto s = Session::start(GetParam().path);
  ASSERT_TRUE(s);
  const int listener = listening_descriptor(s->server().pid());
  ASSERT_GE(listener, 0);
  const Fd mine = borrow_descriptor(s->server().pid(), listener);
  ASSERT_TRUE(mine.valid());
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(mine.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  EXPECT_EQ(ntohl(addr.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(ntohs(addr.sin_port), s->port());
  int reuse = -1;
  len = sizeof reuse;
  ASSERT_EQ(::getsockopt(mine.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
  EXPECT_EQ(reuse, 0);
}

class AcceptPause : public testing::TestWithParam<Relay> {};

INSTANTIATE_TEST_SUITE_P(Relays, AcceptPause, every_relay(), CaseName());

// The server's spare descriptor: the one socket it holds that is neither bound nor connected;
// -1 when it holds none, or more than one such.
int spare_descriptor(pid_t server) {
  std::vector<int> sockets;
  for (const int fd : open_descriptors(server)) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(
        "/proc/" + std::to_string(server) + "/fd/" + std::to_string(fd), ec);
    if (!ec && target.string().starts_with("socket:[")) sockets.push_back(fd);
  }
  for (const TcpSocket& socket : tcp_sockets(server)) std::erase(sockets, socket.fd);
  return sockets.size() == 1 ? sockets.front() : -1;
}

// A connection waiting for a descriptor comes in once the limit is raised, the spare is taken
// back at once, and with no spare to be had a departure lets the waiting one in the very next pass.
TEST_P(AcceptPause, ADepartureLetsAWaitingConnectionInAtOnce) {
  const Relay& relay = GetParam();
  auto s = Session::start(relay.path);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->add(), 1);
  const pid_t server = s->server().pid();

  // Below the spare: the first connection waits, and the spare is gone.
  const auto lowered = lower_below_spare(server);
  ASSERT_TRUE(lowered) << "no listening socket, or its limit could not be lowered";
  const rlim_t old_limit = lowered->old_limit;
  std::size_t before = open_descriptors(server).size();
  Fd first = connect_once(s->port());
  ASSERT_TRUE(first.valid());
  ASSERT_TRUE(wait_accept_tried(server, before, Clock::now() + kPatience))
      << "the server never tried to accept";
  ASSERT_TRUE(set_soft_limit(server, RLIMIT_NOFILE, old_limit));
  ASSERT_EQ(s->add_connected(std::move(first)), 2);

  // Just above the spare: the connection is ended at once, and the spare is back.
  const std::vector<int> open = open_descriptors(server);
  const int spare = spare_descriptor(server);
  ASSERT_GE(spare, 0) << "the server holds no spare descriptor";
  ASSERT_TRUE(free_descriptors_below(server, spare).empty())
      << "the server has descriptors free below its spare " << spare << ", from "
      << free_descriptors_below(server, spare).front();
  ASSERT_TRUE(set_soft_limit(server, RLIMIT_NOFILE, static_cast<rlim_t>(spare) + 1));
  Client dropped(connect_once(s->port()));
  ASSERT_TRUE(dropped.valid());
  EXPECT_TRUE(dropped.wait_closed()) << "the spare was not taken back: the connection waits";
  EXPECT_EQ(dropped.pending(), "");
  // The spare is taken again right after the end is sent: wait for it.
  const auto spare_back_by = Clock::now() + kPatience;
  while (open_descriptors(server) != open && Clock::now() < spare_back_by) {
    ::usleep(1000);  // polling the server's descriptor table
  }
  EXPECT_EQ(open_descriptors(server), open) << "the spare is not held again";

  // At the spare's own number: every descriptor below the limit is in use and the spare cannot be
  // had back, so connections wait until a client leaves. The newcomer must then come in in the
  // very next pass: client 0 hears of it before the line that client 2 sends once it has heard
  // of the departure. Three times, each newcomer leaving for the next one.
  ASSERT_TRUE(set_soft_limit(server, RLIMIT_NOFILE, static_cast<rlim_t>(spare)));
  Client& watcher = (*s)[0];
  Client& speaker = (*s)[2];
  Client leaver = std::move((*s)[1]);
  int leaver_id = 1;
  int next_id = 3;
  for (int round = 0; round < 3; ++round) {
    Client waiting(connect_once(s->port()));
    ASSERT_TRUE(waiting.valid());
    leaver.close();
    const auto heard = speaker.take_through(left(leaver_id));
    ASSERT_TRUE(heard) << "round " << round;
    const std::string line = "after " + std::to_string(leaver_id) + " left\n";
    ASSERT_TRUE(speaker.send(line));
    EXPECT_TRUE(next_is(watcher, left(leaver_id) + arrived(next_id) + relayed(2, line)))
        << "round " << round << ": the waiting connection was not let in at once";
    ASSERT_TRUE(speaker.take_through(arrived(next_id)));
    leaver = std::move(waiting);
    leaver_id = next_id++;
  }
  std::printf("accept-pause: server=%s limit=%d rounds=3 let_in_at_once=3\n", relay.program, spare);
}

}  // namespace
}  // namespace parlet::test
