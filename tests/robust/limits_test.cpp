// The descriptor ceiling of both relays: under connection storms what fits is accepted with the
// next id and the rest ended at once; below its spare the server waits without spinning; and
// its spare is taken at start, so even the first connection beyond the limit is ended.
// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/support/relay_suite.hpp"
#include "tests/support/server_control.hpp"
#include "tests/support/session.hpp"

namespace parlet::test {
namespace {

// The server's descriptor limit during a storm.
struct StormCase {
  const char* name;
  rlim_t server_limit;  // 0: the high limit it inherited
  bool one_to_spare;    // instead: one above the lowest descriptor it has free
};
const StormCase kStormCases[] = {
    {"HighDescriptorLimit", 0, false},
    {"LowDescriptorLimit", 64, false},
    {"OneDescriptorToSpare", 0, true},
};

void PrintTo(const StormCase& c, std::ostream* os) { *os << c.name; }

class Storm : public testing::TestWithParam<std::tuple<Relay, StormCase>> {};

INSTANTIATE_TEST_SUITE_P(Relays, Storm, every_relay_and(kStormCases), CaseName());

// Gives the server the row's descriptor limit, and tells its ceiling (its limit, or the
// readiness set's size) and what fits: the descriptor numbers free below that ceiling, which its
// next accepts take in order.
testing::AssertionResult limit_for_storm(pid_t server, const StormCase& c, int& ceiling,
                                         std::vector<int>& fitting) {
  if (c.one_to_spare) {
    const std::vector<int> free = free_descriptors_below(server, FD_SETSIZE);
    if (free.empty()) return testing::AssertionFailure() << "the server has no descriptor free";
    if (!set_soft_limit(server, RLIMIT_NOFILE, static_cast<rlim_t>(free.front()) + 1)) {
      return testing::AssertionFailure() << "the server's limit could not be set";
    }
  } else if (c.server_limit != 0 && !set_soft_limit(server, RLIMIT_NOFILE, c.server_limit)) {
    return testing::AssertionFailure() << "the server's limit could not be set";
  }
  const rlim_t limit = soft_limit(server, RLIMIT_NOFILE);
  // The server inherits the raised limit; make sure of it in case the start-up changed it.
  if (c.server_limit == 0 && !c.one_to_spare && limit <= static_cast<rlim_t>(FD_SETSIZE)) {
    return testing::AssertionFailure() << "the server's limit is not high";
  }
  ceiling = static_cast<int>(std::min<rlim_t>(limit, FD_SETSIZE));
  fitting = free_descriptors_below(server, ceiling);
  if (fitting.empty()) return testing::AssertionFailure() << "nothing fits below " << ceiling;
  return testing::AssertionSuccess();
}

// Under a storm of connections, with the row's limit, exactly what fits below the ceiling is
// accepted, in a row, each with the next id; every later one is ended at once with no data, no
// id and no notice; and the server serves on.
TEST_P(Storm, BeyondTheDescriptorCeilingServesTheClientsItHolds) {
  const auto& [relay, c] = GetParam();
  constexpr int kAttempts = 1100;
  if (raise_descriptor_limit(4096) < kAttempts + 100) {
    GTEST_SKIP() << "this process may not open " << kAttempts + 100 << " descriptors";
  }
  auto s = Session::start(relay.path);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->add(), 1);
  const pid_t server = s->server().pid();
  int ceiling = 0;
  std::vector<int> fitting;
  ASSERT_TRUE(limit_for_storm(server, c, ceiling, fitting));

  Client& first = (*s)[0];
  std::vector<std::pair<int, Client>> held;  // id and connection
  int next_id = 2;
  int refused = 0;
  int last_accepted = -1;  // attempt numbers
  int first_refused = -1;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    Client newcomer(connect_once(s->port()));
    ASSERT_TRUE(newcomer.valid()) << "connection " << attempt << " was refused by the system";
    const std::string notice = arrived(next_id);
    // Accepted (client 0 hears of it) or ended at once; nothing else may happen.
    const auto deadline = Clock::now() + kPatience;
    for (;;) {
      if (first.pending().size() >= notice.size() || newcomer.eof()) break;
      pollfd p[2] = {{first.fd(), POLLIN, 0}, {newcomer.fd(), POLLIN, 0}};
      ASSERT_GT(::poll(p, 2, remaining_ms(deadline)), 0) << "connection " << attempt << " hangs";
      if (p[0].revents != 0) first.read_some(Clock::now());
      if (p[1].revents != 0) newcomer.read_some(Clock::now());
    }
    if (newcomer.eof()) {
      EXPECT_EQ(newcomer.pending(), "") << "connection " << attempt;
      ++refused;
      if (first_refused < 0) first_refused = attempt;
      continue;
    }
    ASSERT_TRUE(next_is(first, notice)) << "connection " << attempt;
    held.emplace_back(next_id++, std::move(newcomer));
    last_accepted = attempt;
  }
  const int accepted = next_id - 1;  // client 1 included
  ASSERT_FALSE(held.empty()) << "no connection of the storm was accepted";
  EXPECT_EQ(held.size(), fitting.size()) << "what was accepted is not what fits below " << ceiling;
  EXPECT_GT(refused, 0) << "the ceiling was never reached";
  EXPECT_LT(last_accepted, first_refused) << "a connection was accepted after one was refused";
  auto& [last_id, last] = held.back();
  EXPECT_EQ(server_descriptor(server, last), fitting.back());

  // The last client held speaks: client 0 and a sample of the others get exactly the notices
  // of the later arrivals and then the line.
  ASSERT_TRUE(last.send("still here\n"));
  EXPECT_TRUE(next_is(first, relayed(last_id, "still here\n")));
  for (std::size_t i = 0; i + 1 < held.size(); i += 97) {
    auto& [id, client] = held[i];
    std::string want;
    for (int later = id + 1; later <= accepted; ++later) want += arrived(later);
    want += relayed(last_id, "still here\n");
    EXPECT_TRUE(next_is(client, want)) << "client " << id;
  }
  // Nothing came of the refused connections: the newest client's first bytes are a marker.
  ASSERT_TRUE(first.send("marker\n"));
  EXPECT_TRUE(next_is(last, relayed(0, "marker\n"))) << "client " << last_id;

  // Some leave (client 1 among them): each is announced once; then there is room, and the next
  // id is used and served.
  std::string departures;
  ASSERT_TRUE(s->leave(1));
  EXPECT_TRUE(next_is(last, left(1)));
  const std::size_t leaving = std::min<std::size_t>(5, held.size() - 1);
  for (std::size_t i = 0; i < leaving; ++i) {
    departures += left(held[i].first);
    held[i].second.close();
  }
  EXPECT_TRUE(next_is(first, departures));
  Client again(connect_once(s->port()));
  ASSERT_TRUE(again.valid());
  EXPECT_TRUE(next_is(first, arrived(next_id)));
  ASSERT_TRUE(again.send("hello\n"));
  EXPECT_TRUE(next_is(first, relayed(next_id, "hello\n")));
  EXPECT_TRUE(next_is(last, departures + arrived(next_id) + relayed(next_id, "hello\n")))
      << "client " << last_id;
  std::printf(
      "storm: server=%s limit=%s attempts=%d accepted=%d refused=%d ids=1..%d "
      "then %d\n",
      relay.program, c.name, kAttempts, accepted, refused, accepted, next_id);
  held.clear();
}

// Connects `n` clients to 127.0.0.1:port together: every connect is started, non-blocking,
// before any has finished, then all are waited for. Those the system reported connected by the
// deadline, made blocking again; `refused` counts the others.
std::vector<Client> connect_together(int port, int n, Clock::time_point deadline, int& refused) {
  const sockaddr_in addr = loopback(port);
  std::vector<Fd> pending;
  std::vector<Client> connected;
  refused = 0;
  for (int i = 0; i < n; ++i) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    const int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (rc == 0 || errno == EINPROGRESS) {
      pending.push_back(std::move(fd));
    } else {
      ++refused;
    }
  }
  while (!pending.empty()) {
    std::vector<pollfd> waiting;
    for (const Fd& fd : pending) waiting.push_back(pollfd{fd.get(), POLLOUT, 0});
    if (::poll(waiting.data(), waiting.size(), remaining_ms(deadline)) <= 0) break;
    std::vector<Fd> still;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      if (waiting[i].revents == 0) {
        still.push_back(std::move(pending[i]));
        continue;
      }
      int error = 0;
      socklen_t len = sizeof error;
      ::getsockopt(waiting[i].fd, SOL_SOCKET, SO_ERROR, &error, &len);
      if (error != 0) {
        ++refused;
        continue;
      }
      ::fcntl(waiting[i].fd, F_SETFL, ::fcntl(waiting[i].fd, F_GETFL) & ~O_NONBLOCK);
      connected.emplace_back(std::move(pending[i]));
    }
    pending = std::move(still);
  }
  refused += static_cast<int>(pending.size());
  return connected;
}

// A burst of connections made together, more than fit below the row's ceiling: every client
// the system reports connected is soon numbered (the others hear of it, ids in a row) or ended
// at once with no data, never left connected with neither; what fits is numbered, and the
// server serves on. A queue too short for the burst leaves the rest connected, unheard of, for
// a minute or more.
TEST_P(Storm, ABurstIsAllNumberedOrEndedAtOnce) {
  const auto& [relay, c] = GetParam();
  constexpr int kBurst = 1100;
  if (raise_descriptor_limit(4096) < kBurst + 100) {
    GTEST_SKIP() << "this process may not open " << kBurst + 100 << " descriptors";
  }
  auto s = Session::start(relay.path);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->add(), 1);
  int ceiling = 0;
  std::vector<int> fitting;
  ASSERT_TRUE(limit_for_storm(s->server().pid(), c, ceiling, fitting));

  int refused = 0;
  std::vector<Client> burst =
      connect_together(s->port(), kBurst, Clock::now() + kPatience, refused);
  EXPECT_EQ(refused, 0) << "connections of the burst the system did not complete";
  ASSERT_FALSE(burst.empty());

  // Every client is read, so that the notices of later arrivals never fill one, until each is
  // numbered or ended. Client 0 takes the notices, which must come in order of id.
  Client& first = (*s)[0];
  int next_id = 2;
  std::size_t ended = 0;
  const auto deadline = Clock::now() + kPatience;
  while (static_cast<std::size_t>(next_id - 2) + ended < burst.size()) {
    std::vector<pollfd> waiting{pollfd{first.fd(), POLLIN, 0}};
    std::vector<Client*> owners{&first};
    for (Client& b : burst) {
      if (b.eof()) continue;
      waiting.push_back(pollfd{b.fd(), POLLIN, 0});
      owners.push_back(&b);
    }
    if (::poll(waiting.data(), waiting.size(), remaining_ms(deadline)) <= 0) break;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      if (waiting[i].revents == 0) continue;
      Client& client = *owners[i];
      client.read_some(Clock::now());
      if (&client != &first) {
        if (client.eof()) ++ended;
        continue;
      }
      for (std::string notice = arrived(next_id); first.pending().starts_with(notice);
           notice = arrived(++next_id)) {
        first.take(notice.size(), Clock::now());
      }
    }
  }
  const std::size_t numbered = static_cast<std::size_t>(next_id - 2);
  ASSERT_EQ(numbered + ended, burst.size())
      << numbered << " numbered and " << ended << " ended; the others are left connected, "
      << "unheard of (client 0 holds \"" << first.pending().substr(0, 60) << "\")";
  EXPECT_EQ(numbered, fitting.size()) << "what was numbered is not what fits below " << ceiling;
  std::size_t ended_with_data = 0;
  Client* held = nullptr;
  for (Client& b : burst) {
    if (b.eof() && !b.pending().empty()) ++ended_with_data;
    if (!b.eof()) held = &b;
  }
  EXPECT_EQ(ended_with_data, 0u) << "connections ended at once were sent data first";
  ASSERT_NE(held, nullptr);

  // A client of the burst that was numbered speaks, and client 0 gets its line with an id of
  // the burst's.
  ASSERT_TRUE(held->send("from the burst\n"));
  const auto line = first.take_through("from the burst\n");
  ASSERT_TRUE(line) << "the line of a client of the burst never came";
  bool of_the_burst = false;
  for (int id = 2; id < next_id && !of_the_burst; ++id) {
    of_the_burst = *line == relayed(id, "from the burst\n");
  }
  EXPECT_TRUE(of_the_burst) << "got \"" << *line << "\"";
  std::printf("burst: server=%s limit=%s clients=%d numbered=%zu ended=%zu refused=%d\n",
              relay.program, c.name, kBurst, numbered, ended, refused);
}

class LoweredLimit : public testing::TestWithParam<Relay> {};

INSTANTIATE_TEST_SUITE_P(Relays, LoweredLimit, every_relay(), CaseName());

// With no descriptor and no spare (the limit lowered below it) and a connection waiting, the
// server uses (almost) no CPU for three seconds and serves its clients; raised again, it accepts.
TEST_P(LoweredLimit, NoDescriptorAndNoSpareCostsNoCpu) {
  auto s = Session::start(GetParam().path);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->add(), 1);
  const pid_t server = s->server().pid();
  // Once it gives the spare up for the waiting connection it can neither take it back nor take
  // any connection off the queue: it must not spin on the listening socket.
  const auto lowered = lower_below_spare(server);
  ASSERT_TRUE(lowered) << "no listening socket, or its limit could not be lowered";
  const auto [listener, old_limit] = *lowered;
  const std::size_t before = open_descriptors(server).size();
  Client waiting(connect_once(s->port()));
  ASSERT_TRUE(waiting.valid());
  ASSERT_TRUE(wait_accept_tried(server, before, Clock::now() + kPatience))
      << "the server never tried to accept";

  const double cpu_before = cpu_seconds(server);
  ASSERT_GE(cpu_before, 0);
  // The interval being measured, not a wait for the server.
  std::this_thread::sleep_for(3s);
  const double cpu = cpu_seconds(server) - cpu_before;
  EXPECT_LT(cpu, 0.05) << "the server spins while it cannot accept";
  // Its clients are served meanwhile; the waiting connection got nothing, not even an end.
  ASSERT_TRUE((*s)[1].send("served\n"));
  EXPECT_TRUE(next_is((*s)[0], relayed(1, "served\n")));
  EXPECT_FALSE(waiting.read_some(Clock::now())) << "the waiting connection got bytes or an end";

  ASSERT_TRUE(set_soft_limit(server, RLIMIT_NOFILE, old_limit));
  EXPECT_TRUE(next_is((*s)[0], arrived(2)));
  ASSERT_TRUE(waiting.send("in at last\n"));
  EXPECT_TRUE(next_is((*s)[0], relayed(2, "in at last\n")));
  EXPECT_TRUE(next_is((*s)[1], arrived(2) + relayed(2, "in at last\n")));
  std::printf("lowered-limit: server=%s limit=%d server_cpu_s=%.3f over 3 s\n", GetParam().program,
              listener + 1, cpu);
}

// Starts the relay on a free port and waits until it listens; none when five ports in a row
// were taken by someone else before it could bind.
std::optional<std::pair<Process, int>> start_listening(const Relay& relay) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = free_port();
    if (port <= 0) continue;
    Process server = Process::spawn(relay.path, {std::to_string(port)});
    if (listening_port(server)) return std::make_pair(std::move(server), port);
  }
  return std::nullopt;
}

class SpareAtStart : public testing::TestWithParam<Relay> {};

INSTANTIATE_TEST_SUITE_P(Relays, SpareAtStart, every_relay(), CaseName());

// With the limit lowered before any client comes, the first connection is ended at once with no
// data (the spare taken at start given up for it); raised again, the next is client 0, served.
TEST_P(SpareAtStart, FirstConnectionBeyondTheLimitIsEndedAtOnce) {
  const Relay& relay = GetParam();
  auto started = start_listening(relay);
  ASSERT_TRUE(started) << "no free port could be had";
  auto& [server, port] = *started;
  const pid_t pid = server.pid();
  const auto settled_by = Clock::now() + kPatience;
  while (!asleep(pid) && Clock::now() < settled_by) {
    ::usleep(1000);  // polling the server's state for its first wait
  }
  ASSERT_TRUE(asleep(pid)) << "the server never came to its wait";
  // The limit goes to the lowest number it has free once it waits: no descriptor is left for a
  // connection but the spare it took beside its listening socket.
  const std::vector<int> free = free_descriptors_below(pid, FD_SETSIZE);
  ASSERT_FALSE(free.empty());
  const rlim_t old_limit = soft_limit(pid, RLIMIT_NOFILE);
  ASSERT_TRUE(set_soft_limit(pid, RLIMIT_NOFILE, static_cast<rlim_t>(free.front())));

  Client first(connect_once(port));
  ASSERT_TRUE(first.valid());
  EXPECT_TRUE(first.wait_closed()) << "the first connection was not ended";
  EXPECT_EQ(first.pending(), "");

  ASSERT_TRUE(set_soft_limit(pid, RLIMIT_NOFILE, old_limit));
  auto s = Session::adopt(std::move(server), port);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->add(), 1) << "the client after the ended connection is not client 0";
  ASSERT_TRUE((*s)[1].send("hello\n"));
  EXPECT_TRUE(next_is((*s)[0], relayed(1, "hello\n")));
  ASSERT_TRUE((*s)[0].send("hello back\n"));
  EXPECT_TRUE(next_is((*s)[1], relayed(0, "hello back\n")));
  std::printf("spare-at-start: server=%s limit=%d first_connection=ended then client 0\n",
              relay.program, free.front());
}

}  // namespace
}  // namespace parlet::test
