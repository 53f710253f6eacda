// Clients whose connections are stuck, full from the start and never read, beside a reader
// that takes a pass of megabytes at a pace of its own: the stuck ones are cut off once full for
// a second, and the paced reader, which misses what the budget cannot wait for, keeps its
// connection, against both relays.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/drained.hpp"
#include "tests/support/relay_suite.hpp"
#include "tests/support/server_control.hpp"
#include "tests/support/session.hpp"
#include "tests/support/text.hpp"

namespace parlet::test {
namespace {

// How many clients are stuck in the pass.
struct Stuck {
  const char* name;
  int count;
};
void PrintTo(const Stuck& row, std::ostream* os) { *os << row.name; }

const Stuck kStuck[] = {{"NoneStuck", 0}, {"OneStuck", 1}, {"FiveStuck", 5}};

class StuckBesideAReader : public testing::TestWithParam<std::tuple<Relay, Stuck>> {};

INSTANTIATE_TEST_SUITE_P(Relays, StuckBesideAReader, every_relay_and(kStuck), CaseName());

// A stuck client asks for a receive buffer of 4 KiB before it connects, and the server's send
// buffer toward it is narrowed to 4 KiB: its connection is full almost at once, however far the
// system would let a send buffer grow.
Fd connect_stuck(int port) { return connect_once(port, 4096); }

// Client 0 reads on a thread of its own, client 1 takes 480 KB every 50 ms through 128 KiB of
// room, then come client 2 and the row's stuck clients, while 40 senders queue 120 lines of 980
// bytes (a 4.8 MB pass): client 0 gets all of it and a line from client 2 within 2.5 s, every
// stuck client is cut off once full and announced once, and client 1 is never cut off.
TEST_P(StuckBesideAReader, ReaderThatKeepsTheRuleKeepsItsConnection) {
  const auto& [relay, row] = GetParam();
  auto s = Session::start(relay.path);
  ASSERT_TRUE(s);
  const pid_t server = s->server().pid();
  constexpr int kSenders = 40;
  constexpr int kLines = 120;
  constexpr int kRoom = 128 * 1024;
  constexpr std::size_t kTake = 480000;
  ASSERT_EQ(s->add_connected(connect_once(s->port(), kRoom)), 1);
  ASSERT_TRUE(narrow_server_send(server, (*s)[1], kRoom));
  ASSERT_EQ(s->add(), 2);
  const int first_sender = 3 + row.count;
  const int clients = first_sender + kSenders;
  for (int id = 3; id < first_sender; ++id) {
    ASSERT_EQ(s->add_connected(connect_stuck(s->port())), id);
    ASSERT_TRUE(narrow_server_send(server, (*s)[static_cast<std::size_t>(id)], 4096));
  }
  for (int id = first_sender; id < clients; ++id) ASSERT_EQ(s->add(), id);
  const auto client = [&](int id) -> Client& { return (*s)[static_cast<std::size_t>(id)]; };

  std::string pass;  // what a client that sent nothing of it receives, in read order
  std::vector<std::string> batches(static_cast<std::size_t>(clients));
  for (int id = first_sender; id < clients; ++id) {
    std::string& batch = batches[static_cast<std::size_t>(id)];
    for (int l = 0; l < kLines; ++l) {
      const std::string head = std::to_string(id) + " " + std::to_string(l) + " ";
      batch += head + std::string(979 - head.size(), 'p') + "\n";
    }
    pass += list_relay_read(id, batch);
  }

  // The senders and client 2 are read as fast as they come, their bytes thrown away, and
  // client 1 at its pace, each on threads of their own, so that no reader of this test holds up
  // the relay.
  ReaderThreads readers;
  for (int t = 0; t < 4; ++t) {
    std::vector<int> share;
    for (int id = first_sender + t; id < clients; id += 4) share.push_back(client(id).fd());
    if (t == 0) share.push_back(client(2).fd());
    readers.threads.emplace_back([share, &stop = readers.stop] { discard_until(share, stop); });
  }
  std::atomic<std::size_t> paced_got{0};
  std::atomic<bool> paced_ended{false};
  readers.threads.emplace_back(
      [&stop = readers.stop, &paced_got, &paced_ended, fd = client(1).fd()] {
        // The same pace before and after the pass, until its connection ends or the test stops.
        read_paced(fd, std::numeric_limits<std::size_t>::max(), kTake, 50ms, stop, &paced_got);
        paced_ended = !stop;
      });
  const std::string line_start = relayed(2, "line ");
  Drained fast(client(0).fd(), line_start);

  {
    const Paused paused(server);
    for (int id = first_sender; id < clients; ++id) {
      ASSERT_TRUE(client(id).send(batches[static_cast<std::size_t>(id)]));
    }
  }
  // The line goes out once the pass has begun to arrive, so that it is read in a later pass:
  // sent at once, it would be read with the senders' lines and go out first.
  ASSERT_TRUE(fast.wait_for_size(1, Clock::now() + kPatience)) << "the pass never came";
  const auto first_sent = Clock::now();
  const auto deadline = first_sent + 3 * kPatience;
  for (int copy = 0; !fast.watched_at() && Clock::now() < deadline; ++copy) {
    ASSERT_TRUE(client(2).send("line " + std::to_string(copy) + "\n"));
    // A well-behaved client's pause between copies (a copy that goes out while client 0's
    // connection is full misses it by the delivery rule).
    const auto next = Clock::now() + 100ms;
    while (!fast.watched_at() && Clock::now() < next) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(fast.watched_at()) << "client 0 never got the line";
  const double line_after = std::chrono::duration<double>(*fast.watched_at() - first_sent).count();
  EXPECT_LT(line_after, 2.5) << "client 0 got the line only after " << line_after << " s";
  // A stuck client is left unread until the server has let it go: reading it would drain it.
  // Its side may have taken all that its connection held when the pass gave it up, and then it
  // is no longer behind: so client 2 sends a fill line every 100 ms until every stuck client is
  // released, and a stuck client is cut off once they fill its connection for a second.
  const std::string fill_start = relayed(2, "fill ");
  const auto all_released = [&] {
    for (int id = 3; id < first_sender; ++id) {
      if (server_descriptor(server, client(id)) >= 0) return false;
    }
    return true;
  };
  for (int copy = 0; !all_released() && Clock::now() < deadline; ++copy) {
    ASSERT_TRUE(
        client(2).send("fill " + std::to_string(copy) + " " + std::string(900, 'f') + "\n"));
    std::this_thread::sleep_for(100ms);  // a well-behaved client's pause between lines
  }
  for (int id = 3; id < first_sender; ++id) {
    EXPECT_LT(server_descriptor(server, client(id)), 0)
        << "stuck client " << id << " was never cut off";
  }
  const double cut_after = std::chrono::duration<double>(Clock::now() - first_sent).count();

  // Everything settles: a marker from client 2, sent every 100 ms until client 0 has one, comes
  // after every other text; what came before is the pass, the line's copies and one departure
  // for each stuck client.
  const std::string marker = relayed(2, "marker\n");
  while (fast.got_so_far_find(marker) == std::string::npos && Clock::now() < deadline) {
    ASSERT_TRUE(client(2).send("marker\n"));
    const auto next = Clock::now() + 100ms;
    while (fast.got_so_far_find(marker) == std::string::npos && Clock::now() < next) {
      std::this_thread::sleep_for(1ms);  // polling the reader thread
    }
  }
  fast.stop();
  const std::size_t marked = fast.got().find(marker);
  ASSERT_NE(marked, std::string::npos) << "client 0 never got a marker";
  // Once client 1 has taken all it was sent, the stall watch no longer looks at it: it has kept
  // its connection through the pass.
  EXPECT_TRUE(wait_caught_up(server, client(1), deadline))
      << "client 1 was cut off after " << paced_got << " bytes";
  EXPECT_FALSE(paced_ended) << "client 1 was cut off after " << paced_got << " bytes";
  std::string rest = fast.got().substr(0, marked);
  for (int id = 3; id < first_sender; ++id) {
    EXPECT_TRUE(remove_once(rest, left(id)))
        << "client 0 never heard that client " << id << " left";
    EXPECT_EQ(rest.find(left(id)), std::string::npos) << "client " << id << " left twice";
  }
  for (const std::string& start : {line_start, fill_start}) {
    for (std::size_t at; (at = rest.find(start)) != std::string::npos;) {
      rest.erase(at, rest.find('\n', at) + 1 - at);
    }
  }
  EXPECT_TRUE(same_bytes(rest, pass)) << "the bytes client 0 got: " << escaped(rest, 300);
  std::printf(
      "stuck: server=%s stuck=%d pass_bytes=%zu paced_reader_got=%zu paced_cut_off=%d "
      "line_after_s=%.2f stuck_cut_after_s=%.2f\n",
      relay.program, row.count, pass.size(), paced_got.load(), paced_ended ? 1 : 0, line_after,
      cut_after);
}

}  // namespace
}  // namespace parlet::test
