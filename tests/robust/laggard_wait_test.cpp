// How long the loop waits for recipients that fall behind, against both relays: however many
// there are in one pass of megabytes, and in whichever deliveries they stop or slow, the loop
// waits for them out of one budget, and the readers that keep up lose nothing.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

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

#include "tests/support/drained.hpp"
#include "tests/support/flood.hpp"
#include "tests/support/relay_suite.hpp"
#include "tests/support/server_control.hpp"
#include "tests/support/session.hpp"
#include "tests/support/text.hpp"

namespace parlet::test {
namespace {

// How many clients fall behind while one pass hands everyone megabytes, and how: some never read,
// some read part of the pass and then stop, each at a point of its own (the i-th from 1 after i
// times 300,000 bytes), so that each stops in a delivery of its own; some keep reading, slower
// than the pass comes (16 KiB every 50 ms). Those that read ask for a receive buffer of 4 KiB, so
// the server has to wait for them from the start. Those that stop reading are cut off once their
// connection is full and drains nothing for a second; those that read slowly never are.
enum class Lag { kNeverReads, kStopsPartWay, kReadsSlowly };
struct Laggards {
  const char* name;
  int count;
  Lag lag;
  bool cut_off() const { return lag != Lag::kReadsSlowly; }
};
void PrintTo(const Laggards& row, std::ostream* os) { *os << row.name; }

const Laggards kLaggards[] = {{"OneNonReader", 1, Lag::kNeverReads},
                              {"FiveNonReaders", 5, Lag::kNeverReads},
                              {"TwentyNonReaders", 20, Lag::kNeverReads},
                              {"FiveStopPartWay", 5, Lag::kStopsPartWay},
                              {"FiveReadSlowly", 5, Lag::kReadsSlowly}};

class FallingBehind : public testing::TestWithParam<std::tuple<Relay, Laggards>> {};

INSTANTIATE_TEST_SUITE_P(Relays, FallingBehind, every_relay_and(kLaggards), CaseName());

// Clients 0 and 1 read, client 2 sends a line every 100 ms once the pass below has begun to
// arrive, and the row's laggards fall behind, while kSenders queue kLines lines each (a 6.3 MB
// pass): both readers get a line within 2.5 s, every reader gets the whole pass, and a laggard is
// cut off, announced once, only if it stops reading, holding whole texts.
TEST_P(FallingBehind, CostTheLoopOneWaitTogether) {
  const auto& [relay, row] = GetParam();
  auto s = Session::start(relay.path);
  ASSERT_TRUE(s);
  constexpr int kSenders = 80;
  constexpr int kLines = 80;
  const int first_sender = 3 + row.count;
  const int clients = first_sender + kSenders;
  const auto lags = [&](int id) { return id >= 3 && id < first_sender; };
  for (int i = 1; i < clients; ++i) {
    const int receive_buffer = lags(i) && row.lag != Lag::kNeverReads ? 4096 : 0;
    ASSERT_EQ(s->add_connected(connect_once(s->port(), receive_buffer)), i);
  }
  const auto client = [&](int id) -> Client& { return (*s)[static_cast<std::size_t>(id)]; };
  const Flood flood = numbered_flood(first_sender, kSenders, kLines, 980);
  const std::string all = flood.to(0);  // what a client that sent nothing of it receives
  std::vector<Client*> reading;
  for (int id = 0; id < clients; ++id) {
    if (lags(id)) continue;
    reading.push_back(&client(id));
    // The flood, the notices and the copies of the line and the markers.
    client(id).reserve(all.size() + 64 * 1024);
  }
  // Reads whatever any of `group` has, for up to 10 ms.
  const auto read_once = [](const std::vector<Client*>& group) { read_any(group, 10ms); };
  const auto read_all_once = [&] { read_once(reading); };
  // While the line is timed, the senders are read by threads of their own, each its share, so
  // that the readers keep up with the relay rather than hold it up themselves: the time measured
  // is then the relay's wait for the laggards, not this process's reading.
  const std::vector<Client*> timed(reading.begin(), reading.begin() + 3);
  const std::vector<Client*> senders(reading.begin() + 3, reading.end());

  // The laggards that read do it on threads of their own, as the row says, until they have
  // taken their share, their connection ends or the threads are stopped.
  const auto lag_behind = [&](ReaderThreads& d) {
    for (int id = 3; id < first_sender && row.lag != Lag::kNeverReads; ++id) {
      const std::size_t budget = row.lag == Lag::kStopsPartWay
                                     ? static_cast<std::size_t>(id - 2) * 300000
                                     : std::numeric_limits<std::size_t>::max();
      const auto every = row.lag == Lag::kReadsSlowly ? 50ms : 0ms;
      d.threads.emplace_back([&d, fd = client(id).fd(), budget, every] {
        read_paced(fd, budget, 16 * 1024, every, d.stop);
      });
    }
  };

  const pid_t server = s->server().pid();
  std::optional<ReaderThreads> senders_drained;
  std::optional<ReaderThreads> laggards;
  {
    const Paused paused(server);
    ASSERT_TRUE(send_batches(*s, flood));
    read_in_threads(senders_drained.emplace(), senders, 4);
    lag_behind(laggards.emplace());
  }
  // The line goes out once the flood has begun to arrive, so it is read in a later pass.
  const auto flood_deadline = Clock::now() + kPatience;
  while (client(0).pending().empty() && Clock::now() < flood_deadline) read_once(timed);
  ASSERT_FALSE(client(0).pending().empty()) << "the flood never came";
  const std::string line_start = relayed(2, "line ");
  Client* readers[2] = {&client(0), &client(1)};
  std::size_t scanned[2] = {0, 0};
  std::optional<Clock::duration> reached[2];
  const auto first_sent = Clock::now();
  auto next_send = first_sent;
  const auto deadline = first_sent + 3 * kPatience;
  for (int copy = 0; (!reached[0] || !reached[1]) && Clock::now() < deadline;) {
    if (Clock::now() >= next_send) {
      ASSERT_TRUE(client(2).send("line " + std::to_string(copy++) + "\n"));
      next_send += 100ms;
    }
    read_once(timed);
    for (int r = 0; r < 2; ++r) {
      const std::string& got = readers[r]->pending();
      if (!reached[r] && got.find(line_start, scanned[r]) != std::string::npos) {
        reached[r] = Clock::now() - first_sent;
      }
      scanned[r] = got.size() < line_start.size() ? 0 : got.size() - line_start.size();
    }
  }
  for (int r = 0; r < 2; ++r) {
    ASSERT_TRUE(reached[r]) << "client " << r << " never got the line";
    EXPECT_LT(*reached[r], 2500ms) << "client " << r << " got the line only after "
                                   << std::chrono::duration<double>(*reached[r]).count() << " s";
  }
  // A laggard that stops is left unread until the server has let it go: reading it would drain
  // its queue, and the stall watch would rightly keep it. The readers go on reading meanwhile,
  // or a pass still under way would fill them too, and the watch would rightly cut them off.
  const auto released = [&] {
    const std::vector<TcpSocket> held = tcp_sockets(server);
    for (int id = 3; id < first_sender; ++id) {
      const int port = client(id).local_port();
      for (const TcpSocket& t : held) {
        if (t.remote_port == port) return false;
      }
    }
    return true;
  };
  const auto release_deadline = Clock::now() + 3 * kPatience;
  while (row.cut_off() && !released() && Clock::now() < release_deadline) read_once(timed);
  senders_drained.reset();
  for (int id = 3; id < first_sender && row.cut_off(); ++id) {
    EXPECT_LT(server_descriptor(server, client(id)), 0) << "client " << id << " was never cut off";
  }
  const auto line_copies_out = [&](std::string text) {
    for (std::size_t at; (at = text.find(line_start)) != std::string::npos;) {
      text.erase(at, text.find('\n', at) + 1 - at);
    }
    return text;
  };
  for (int id = 3; id < first_sender && row.lag == Lag::kNeverReads; ++id) {
    EXPECT_TRUE(client(id).wait_closed(Clock::now() + 3 * kPatience));
    EXPECT_TRUE(whole_texts_of(line_copies_out(client(id).take_pending()), all, true))
        << "what client " << id << " holds";
  }
  // Everything settles: markers from client 2 reach each reader after all the rest. A reader
  // whose connection is still full of the flood when a marker goes out rightly misses that one,
  // so a marker goes out every 100 ms until every reader has one; each reader's bytes are taken
  // up to the first it got.
  const std::string marker_start = relayed(2, "marker ");
  std::vector<std::optional<std::string>> marked(static_cast<std::size_t>(clients));
  std::vector<std::size_t> marker_scanned(static_cast<std::size_t>(clients), 0);
  const auto unmarked = [&] {
    for (int id = 0; id < clients; ++id) {
      if (!lags(id) && id != 2 && !marked[static_cast<std::size_t>(id)]) return true;
    }
    return false;
  };
  auto next_marker = Clock::now();
  const auto markers_deadline = next_marker + 3 * kPatience;
  for (int copy = 0; unmarked() && Clock::now() < markers_deadline;) {
    if (Clock::now() >= next_marker) {
      ASSERT_TRUE(client(2).send("marker " + std::to_string(copy++) + "\n"));
      next_marker = Clock::now() + 100ms;
    }
    read_all_once();
    for (int id = 0; id < clients; ++id) {
      const auto i = static_cast<std::size_t>(id);
      if (lags(id) || id == 2 || marked[i]) continue;
      const std::string& got = client(id).pending();
      const std::size_t at = got.find(marker_start, marker_scanned[i]);
      const std::size_t end = at == std::string::npos ? at : got.find('\n', at);
      if (end != std::string::npos) {
        marked[i] = client(id).take(end + 1);
      } else {
        marker_scanned[i] =
            at != std::string::npos ? at : got.size() - std::min(got.size(), marker_start.size());
      }
    }
  }
  std::vector<int> announced(static_cast<std::size_t>(clients), 0);
  for (int id = 0; id < clients; ++id) {
    if (lags(id) || id == 2) continue;
    const std::optional<std::string>& got = marked[static_cast<std::size_t>(id)];
    ASSERT_TRUE(got) << "client " << id << " never got a marker";
    std::string rest = *got;
    for (int gone = 3; gone < first_sender; ++gone) {
      if (remove_once(rest, left(gone))) ++announced[static_cast<std::size_t>(gone)];
      EXPECT_EQ(rest.find(left(gone)), std::string::npos)
          << "client " << id << " heard twice that client " << gone << " left";
    }
    // The copies of client 2's line, and its marker, are whole texts of their own.
    for (const std::string& start : {line_start, marker_start}) {
      for (std::size_t at; (at = rest.find(start)) != std::string::npos;) {
        rest.erase(at, rest.find('\n', at) + 1 - at);
      }
    }
    EXPECT_TRUE(same_bytes(rest, id < 3 ? all : flood.to(id))) << "client " << id;
  }
  for (int gone = 3; gone < first_sender; ++gone) {
    if (row.cut_off()) {
      EXPECT_GE(announced[static_cast<std::size_t>(gone)], 1)
          << "nobody heard that client " << gone << " left";
    } else {
      EXPECT_EQ(announced[static_cast<std::size_t>(gone)], 0)
          << "client " << gone << " read slowly and was cut off";
      // Once it has taken all it was sent, the stall watch no longer looks at it.
      EXPECT_TRUE(wait_caught_up(server, client(gone), Clock::now() + 3 * kPatience))
          << "client " << gone << " read slowly and was cut off";
    }
  }
  laggards.reset();
  std::printf("laggards: server=%s laggards=%s pass_bytes=%zu line_after_s=%.2f/%.2f lost=0\n",
              relay.program, row.name, all.size(),
              std::chrono::duration<double>(*reached[0]).count(),
              std::chrono::duration<double>(*reached[1]).count());
}

}  // namespace
}  // namespace parlet::test
