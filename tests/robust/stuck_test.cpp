// Clients whose connections are stuck, full from the start and never read, beside a reader that
// takes a pass of megabytes in half the second the server may wait in a pass: the stuck ones are
// cut off, and cost the pass so little of that second that the reader keeps its connection and
// every byte, against both relays.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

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

// A stuck client asks for a receive buffer of one byte and segments of 536 before it connects,
// and the server's send buffer toward it is narrowed to 4 KiB: its connection is full almost at
// once, however far the system would let a send buffer grow.
Fd connect_stuck(int port) { return connect_once(port, 4096); }

// Reads `client` on a thread of its own until `stop`, noting when a text that begins with
// `watched` first came. Only that thread touches the client until it is joined.
struct Watched {
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> received{0};
  std::atomic<Clock::rep> seen_at{0};
  std::thread thread;
  Watched(Client& client, std::string watched) {
    thread = std::thread([this, &client, watched = std::move(watched)] {
      std::size_t scanned = 0;
      while (!stop && !client.eof()) {
        client.read_some(Clock::now() + 10ms);
        const std::string& got = client.pending();
        received = got.size();
        if (seen_at == 0 && got.find(watched, scanned) != std::string::npos) {
          seen_at = Clock::now().time_since_epoch().count();
        }
        scanned = got.size() - std::min(got.size(), watched.size());
      }
    });
  }
  ~Watched() { join(); }
  void join() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

// Client 0 reads on a thread of its own with the system's room; client 1 reads at a pace of its
// own through 128 KiB of room each way, 480 KB every 50 ms, so that it takes the pass below in
// half a second and the server must wait for it in every delivery; client 2 sends a line; then
// come the row's stuck clients, and 40 senders, which read on threads of their own. While the
// server is stopped, each sender queues 120 lines of 980 bytes, so its next pass hands everyone
// 4.8 MB. The stuck clients, who take nothing while the server waits for them, cost the pass a
// small part of its second, all of them together: client 1 is never cut off and takes the whole
// pass. Every stuck client's connection ends; client 0 gets every byte of the pass and hears
// each stuck client leave once; a line from client 2, sent every 100 ms until client 0 has one
// (a copy that goes out while client 0's connection is full misses it by the delivery rule),
// reaches it within 2.5 s of the first copy: the loop waits a second at most per pass.
TEST_P(StuckBesideAReader, ReaderThatKeepsTheRuleKeepsItsConnection) {
  const auto& [relay, row] = GetParam();
  auto s = Session::start(relay.path);
  ASSERT_TRUE(s);
  const pid_t server = s->server().pid();
  constexpr int kSenders = 40;
  constexpr int kLines = 120;
  constexpr int kRoom = 128 * 1024;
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
  // client 1 at its pace, each on threads of their own, so that no reader of this test holds up the
  // relay.
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  struct joiner {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~joiner() {
      stop = true;
      for (std::thread& t : threads) t.join();
    }
  } join_readers{stop, readers};
  for (int t = 0; t < 4; ++t) {
    std::vector<pollfd> share;
    for (int id = first_sender + t; id < clients; id += 4) {
      share.push_back(pollfd{client(id).fd(), POLLIN, 0});
    }
    if (t == 0) share.push_back(pollfd{client(2).fd(), POLLIN, 0});
    readers.emplace_back([share, &stop]() mutable {
      std::vector<char> buf(1 << 16);
      while (!stop) {
        if (::poll(share.data(), share.size(), 10) <= 0) continue;
        for (pollfd& p : share) {
          if (p.revents != 0 && ::recv(p.fd, buf.data(), buf.size(), MSG_DONTWAIT) == 0) {
            p.fd = -1;
          }
        }
      }
    });
  }
  std::atomic<std::size_t> paced_got{0};
  std::atomic<bool> paced_ended{false};
  readers.emplace_back([&stop, &paced_got, &paced_ended, fd = client(1).fd()] {
    // The same pace before and after the pass, until its connection ends or the test stops.
    read_paced(fd, std::numeric_limits<std::size_t>::max(), 480000, 50ms, stop, &paced_got);
    paced_ended = !stop;
  });
  const std::string line_start = relayed(2, "line ");
  client(0).reserve(pass.size() + 64 * 1024);
  Watched fast(client(0), line_start);

  {
    const Paused paused(server);
    for (int id = first_sender; id < clients; ++id) {
      ASSERT_TRUE(client(id).send(batches[static_cast<std::size_t>(id)]));
    }
  }
  // The line goes out once the pass has begun to arrive, so that it is read in a later pass:
  // sent at once, it would be read with the senders' lines and go out first.
  const auto flood_deadline = Clock::now() + kPatience;
  while (fast.received == 0 && Clock::now() < flood_deadline) std::this_thread::sleep_for(1ms);
  ASSERT_NE(fast.received, 0u) << "the pass never came";
  const auto first_sent = Clock::now();
  const auto deadline = first_sent + 3 * kPatience;
  for (int copy = 0; fast.seen_at == 0 && Clock::now() < deadline; ++copy) {
    ASSERT_TRUE(client(2).send("line " + std::to_string(copy) + "\n"));
    // A well-behaved client's pause between copies.
    const auto next = Clock::now() + 100ms;
    while (fast.seen_at == 0 && Clock::now() < next) std::this_thread::sleep_for(1ms);
  }
  ASSERT_NE(fast.seen_at, 0) << "client 0 never got the line";
  const double line_after =
      std::chrono::duration<double>(Clock::time_point{Clock::duration{fast.seen_at.load()}} -
                                    first_sent)
          .count();
  EXPECT_LT(line_after, 2.5) << "client 0 got the line only after " << line_after << " s";
  for (int id = 3; id < first_sender; ++id) {
    {
      const Fd e = borrow_descriptor(server, server_descriptor(server, client(id)));
      int q = -1;
      ::ioctl(e.get(), SIOCOUTQ, &q);
      int iq = -1;
      ::ioctl(client(id).fd(), SIOCINQ, &iq);
      std::printf("DBG stuck %d outq=%d inq=%d\n", id, q, iq);
    }
    EXPECT_TRUE(client(id).wait_closed(deadline)) << "stuck client " << id << " was never cut off";
  }
  while (paced_got < pass.size() && !paced_ended && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(paced_ended) << "client 1 was cut off after " << paced_got << " of " << pass.size()
                            << " bytes";
  EXPECT_GE(paced_got, pass.size());

  // Everything settles: markers from client 2, one every 100 ms until client 0 has one, come
  // after every other text; what came before is the pass, the line's copies and one departure
  // for each stuck client.
  fast.join();
  const std::string marker_start = relayed(2, "marker ");
  std::optional<std::string> got;
  auto next_marker = Clock::now();
  for (int copy = 0; !got && Clock::now() < deadline;) {
    if (Clock::now() >= next_marker) {
      ASSERT_TRUE(client(2).send("marker " + std::to_string(copy++) + "\n"));
      next_marker = Clock::now() + 100ms;
    }
    client(0).read_some(Clock::now() + 10ms);
    const std::string& pending = client(0).pending();
    const std::size_t at = pending.find(marker_start);
    const std::size_t end = at == std::string::npos ? at : pending.find('\n', at);
    if (end != std::string::npos) got = client(0).take(end + 1);
  }
  ASSERT_TRUE(got) << "client 0 never got a marker";
  std::string rest = *got;
  for (int id = 3; id < first_sender; ++id) {
    EXPECT_TRUE(remove_once(rest, left(id)))
        << "client 0 never heard that client " << id << " left";
    EXPECT_EQ(rest.find(left(id)), std::string::npos) << "client " << id << " left twice";
  }
  for (const std::string& start : {line_start, marker_start}) {
    for (std::size_t at; (at = rest.find(start)) != std::string::npos;) {
      rest.erase(at, rest.find('\n', at) + 1 - at);
    }
  }
  EXPECT_TRUE(same_bytes(rest, pass)) << "the bytes client 0 got: " << escaped(rest, 300);
  std::printf(
      "stuck: server=%s stuck=%d pass_bytes=%zu paced_reader_got=%zu paced_cut_off=%d "
      "line_after_s=%.2f\n",
      relay.program, row.count, pass.size(), paced_got.load(), paced_ended ? 1 : 0, line_after);
}

}  // namespace
}  // namespace parlet::test
