// Recipients that stop reading or fall behind, against both relays: one that stops while long
// texts go out, many that never read, stop part way or read too slowly through a pass of
// megabytes, one that stays unwritable pass after pass. Each is cut off within a bound, many
// together within one, and the others lose nothing; a reader that takes each pass within the
// bound, however slowly it reads otherwise, is not.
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
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/relay_suite.hpp"
#include "tests/support/server_control.hpp"
#include "tests/support/session.hpp"

namespace parlet::test {
namespace {

// Whether `got` is what a recipient may hold that stopped reading: whole texts of `texts`, in
// their order, some perhaps left out (it was not writable when they went), and then at most the
// beginning of one later text (it was cut off in the middle of that one), never more after it.
testing::AssertionResult whole_texts_then_a_part(const std::string& got,
                                                 const std::vector<std::string>& texts) {
  std::size_t at = 0;
  std::size_t next = 0;  // the first text after the last one found whole
  for (std::size_t i = 0; i < texts.size() && at < got.size(); ++i) {
    if (got.compare(at, texts[i].size(), texts[i]) == 0) {
      at += texts[i].size();
      next = i + 1;
    }
  }
  if (at == got.size()) return testing::AssertionSuccess();
  const std::string_view rest = std::string_view(got).substr(at);
  for (std::size_t i = next; i < texts.size(); ++i) {
    if (rest.size() < texts[i].size() && texts[i].starts_with(rest)) {
      return testing::AssertionSuccess();
    }
  }
  return testing::AssertionFailure()
         << "after " << at << " bytes of whole texts, " << rest.size()
         << " bytes that begin no later text: \"" << escaped(rest, 40) << "\"";
}

// How much room the connection of a recipient that stops reading has.
struct Room {
  const char* name;
  bool narrowed;  // the server's send buffer toward it narrowed to a few KiB
};
void PrintTo(const Room& room, std::ostream* os) { *os << room.name; }

const Room kRooms[] = {{"NarrowedRoom", true}, {"SystemRoom", false}};

class StoppedReader : public testing::TestWithParam<std::tuple<Relay, Room>> {};

INSTANTIATE_TEST_SUITE_P(Relays, StoppedReader, every_relay_and(kRooms), CaseName());

// Client 2 stops reading (its receive buffer set tiny before it connected) while client 1 sends
// lines of 420,000 bytes, that client 0 reads. With the server's send buffer toward it
// narrowed, a text cannot be handed over whole while it is still writable; with the system's
// buffers, the lines fill them, however far the system lets them grow, and then it stays
// unwritable, draining nothing. Either way, within a bound the server cuts client 2 off and it
// leaves by the usual path: clients 0 and 1 read its departure notice. Client 0 still gets every
// byte of every text, and the loop goes on. Client 2 holds a prefix of what it was sent (whole
// texts, at most one partial one, never text after it) and then the end of its connection. The
// server is paused while each long line goes in, so parlet_list reads it whole, in one piece.
// Every text is a long line: a short one would fit in the room a growing send buffer leaves, so
// that client 2 would stay writable, take it without a wait and never be cut off.
TEST_P(StoppedReader, IsCutOffAndTheOthersGoOn) {
  const auto& [relay, room] = GetParam();
  auto s = Session::start(relay.path);
  ASSERT_TRUE(s);
  const pid_t server = s->server().pid();
  if (!widen_server_receive(server, 2 * 1024 * 1024)) {
    GTEST_SKIP() << "the server's receive buffer cannot be widened to hold a whole line";
  }
  ASSERT_EQ(s->add(), 1);
  ASSERT_EQ(s->add_connected(connect_once(s->port(), 1024)), 2);
  if (room.narrowed) {
    ASSERT_TRUE(narrow_server_send(server, (*s)[2], 4096));
  }
  Client& reader = (*s)[0];
  Client& sender = (*s)[1];
  Client& stalled = (*s)[2];

  std::vector<std::string> sent;  // every text relayed from client 1, in order
  std::string at_reader;
  const auto cut = [&] { return at_reader.find(left(2)) != std::string::npos; };
  // A dozen long lines fill the few megabytes of the system's buffers toward client 2. After
  // them, each line is followed by a short wait for the departure notice: a line that finds
  // client 2 writable cannot be taken whole, so the server waits and cuts it off; one that finds
  // it unwritable leaves it to the stall watch, which cuts it off a second later.
  const auto deadline = Clock::now() + 3 * kPatience;
  for (int i = 0; !cut() && Clock::now() < deadline; ++i) {
    const std::string line = patterned(kListReadMax - 1, i);
    {
      const Paused paused(server);
      ASSERT_TRUE(sender.send(line + "\n"));
      ASSERT_TRUE(sender.wait_delivered());
    }
    const std::vector<std::string> texts = relay.is_table
                                               ? table_relay_pieces(1, line)
                                               : std::vector<std::string>{relayed(1, line + "\n")};
    sent.insert(sent.end(), texts.begin(), texts.end());
    read_until({{&reader, joined(texts).size()}}, deadline);
    if (i >= 12) reader.read_some(Clock::now() + 50ms);
    at_reader += reader.take_pending();
  }
  const std::string all_sent = joined(sent);
  ASSERT_TRUE(cut()) << "client 2 was never cut off";
  ASSERT_TRUE(sender.send("after\n"));
  const auto last = reader.take_through(relayed(1, "after\n"), Clock::now() + 3 * kPatience);
  ASSERT_TRUE(last);
  at_reader += *last;

  // Client 0 got every text, with the departure notice once, between two of them.
  const std::size_t notice = at_reader.find(left(2));
  std::string texts = at_reader;
  texts.erase(notice, left(2).size());
  EXPECT_TRUE(same_bytes(texts, all_sent + relayed(1, "after\n")));
  EXPECT_TRUE(notice == 0 || at_reader.compare(notice - 1, 1, "\n") == 0)
      << "the departure notice cut into a text";
  EXPECT_TRUE(next_is(sender, left(2)));

  ASSERT_TRUE(stalled.wait_closed(Clock::now() + 3 * kPatience));
  const std::string& got = stalled.pending();
  EXPECT_LT(got.size(), all_sent.size());
  EXPECT_TRUE(whole_texts_then_a_part(got, sent));
}

class StalledRecipient : public testing::TestWithParam<Relay> {};

INSTANTIATE_TEST_SUITE_P(Relays, StalledRecipient, every_relay(), CaseName());

// Client 1 never reads. While the server is stopped, 80 senders each queue 60 lines (59 KB), so
// its next pass hands every recipient 4.7 MB, more than client 1's connection can hold: the
// server waits for it until it has taken nothing for a while (at most a second), cuts it off and
// then announces it gone. Everyone else
// reads all the while and gets every line whole and in order; client 1 holds a prefix of what
// the others got, then the end of its connection. The departure goes out in the pass right
// after the flood, when a reader whose connection is still full of it is not writable and by the
// delivery rule misses it; a reader that gets it gets it once, after every line.
TEST_P(StalledRecipient, NeverReadsIsCutOffAndTheRestServed) {
  auto s = Session::start(GetParam().path);
  ASSERT_TRUE(s);
  constexpr int kSenders = 80;
  constexpr int kLines = 60;
  constexpr int kClients = 3 + kSenders;  // 0 and 2 only read, 1 never reads
  for (int i = 1; i < kClients; ++i) ASSERT_EQ(s->add(), i);
  const auto client = [&](int id) -> Client& { return (*s)[static_cast<std::size_t>(id)]; };
  const std::string padding(980, 'p');
  std::vector<std::string> batches(kClients);
  for (int id = 3; id < kClients; ++id) {
    for (int l = 0; l < kLines; ++l) {
      batches[static_cast<std::size_t>(id)] +=
          std::to_string(id) + " " + std::to_string(l) + padding + "\n";
    }
  }
  // What client `id` must receive: every other sender's lines in read order.
  auto expected = [&](int id) {
    std::string want;
    for (int from = 3; from < kClients; ++from) {
      if (from != id) want += list_relay_read(from, batches[static_cast<std::size_t>(from)]);
    }
    return want;
  };
  const std::string all = expected(0);
  // Worked out before the flood starts: once it does, the readers must keep reading, or the
  // server rightly cuts them off too.
  std::vector<Want> wants;
  std::vector<std::string> want_of(kClients);
  for (int id = 0; id < kClients; ++id) {
    if (id == 1) continue;
    want_of[static_cast<std::size_t>(id)] = id < 3 ? all : expected(id);
    wants.emplace_back(&client(id), want_of[static_cast<std::size_t>(id)].size());
    client(id).reserve(want_of[static_cast<std::size_t>(id)].size() + 4096);
  }
  const pid_t server = s->server().pid();
  {
    const Paused paused(server);
    for (int id = 3; id < kClients; ++id) {
      ASSERT_TRUE(client(id).send(batches[static_cast<std::size_t>(id)]));
    }
  }
  ASSERT_TRUE(received(wants, Clock::now() + 3 * kPatience));
  for (int id = 0; id < kClients; ++id) {
    if (id == 1) continue;
    EXPECT_TRUE(next_is(client(id), want_of[static_cast<std::size_t>(id)])) << "client " << id;
  }
  Client& stalled = client(1);
  EXPECT_TRUE(stalled.wait_closed());
  const std::string& got = stalled.pending();
  EXPECT_LT(got.size(), all.size());
  EXPECT_TRUE(std::string_view(all).starts_with(got)) << "client 1 got bytes it was never sent";
  // Still serving: with every connection drained, a marker reaches every reader, after nothing
  // but the departure notice where that was delivered.
  const std::string marker = relayed(3, "marker\n");
  ASSERT_TRUE(client(3).send("marker\n"));
  int announced = 0;
  for (int id = 0; id < kClients; ++id) {
    if (id == 1 || id == 3) continue;
    const auto next = client(id).take_through(marker);
    ASSERT_TRUE(next) << "client " << id << " never got the marker";
    if (*next == left(1) + marker) {
      ++announced;
    } else {
      EXPECT_EQ(*next, marker) << "client " << id;
    }
  }
  std::printf(
      "stalled: server=%s senders=%d lines=%d pass_bytes=%zu stalled_client_got=%zu "
      "others_complete=%d announced_to=%d lost=0\n",
      GetParam().program, kSenders, kSenders * kLines, all.size(), got.size(), kClients - 1,
      announced);
}

// Client 1 never reads while client 2 sends small texts over many passes and client 0 reads
// them all. No single text is too big to be taken at once, so no send ever waits: client 1's
// queue just fills until the write check finds it unwritable pass after pass and skips it. Once
// it has taken nothing for the bound it is cut off and announced gone, rather than staying
// connected and missing everything; client 0 still gets every byte client 2 sent.
TEST_P(StalledRecipient, UnwritableForTheBoundIsCutOff) {
  auto s = Session::start(GetParam().path);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->add(), 1);
  ASSERT_EQ(s->add(), 2);
  Client& reader = (*s)[0];
  Client& stalled = (*s)[1];
  Client& sender = (*s)[2];
  // 128 KB a batch: a tenth of the room a writable client has at least, so no send waits.
  constexpr std::size_t kLinesPerBatch = 128;
  const std::string batch = repeated(std::string(990, 's') + "\n", kLinesPerBatch);
  const std::string notice = left(1);

  // The next batch goes in once the reader has every line of the one before, so the server
  // reads them over many passes and no pass has more for client 1 than fits at once.
  std::size_t batches = 0;
  std::size_t line_feeds = 0;
  std::size_t scanned = 0;
  const auto count_line_feeds = [&] {
    const std::string& got = reader.pending();
    line_feeds += static_cast<std::size_t>(
        std::count(got.begin() + static_cast<long>(scanned), got.end(), '\n'));
    scanned = got.size();
  };
  const auto deadline = Clock::now() + 3 * kPatience;
  while (reader.pending().find(notice) == std::string::npos && Clock::now() < deadline) {
    ASSERT_TRUE(sender.send(batch));
    ++batches;
    while (line_feeds < batches * kLinesPerBatch && reader.read_some(deadline)) {
      count_line_feeds();
    }
  }
  // Every line of the last batch too, and the notice's own line feed.
  while (line_feeds < batches * kLinesPerBatch + 1 && reader.read_some(deadline)) {
    count_line_feeds();
  }
  std::string got = reader.take_pending();
  ASSERT_TRUE(remove_once(got, notice)) << "client 1 was never cut off";
  EXPECT_TRUE(stalled.wait_closed());
  // parlet_list may cut a batch into pieces, each with its own prefix: compare the bytes alone.
  const std::string prefix = relayed(2, "");
  for (std::size_t p = got.find(prefix); p != std::string::npos; p = got.find(prefix, p)) {
    got.erase(p, prefix.size());
  }
  const std::string all = repeated(batch, batches);
  EXPECT_TRUE(same_bytes(got, all)) << "the bytes the reader got";
  // Still serving: a marker reaches the reader and nothing else comes first.
  ASSERT_TRUE(sender.send("marker\n"));
  EXPECT_TRUE(next_is(reader, relayed(2, "marker\n")));
  std::printf("unwritable: server=%s batches=%zu bytes_before_cut_off=%zu\n", GetParam().program,
              batches, all.size());
}

// parlet_list: a reader that takes 64 KiB every 5 ms, through a connection with 64 KiB of room
// each way, is sent a read of 420,000 line feeds (4,620,000 bytes of relayed text), the most one
// read of one sender can make of a pass. It keeps up, about 0.4 s for the whole, within the
// second the server waits in a pass, so it is never cut off and gets every byte.
TEST(ListRelay, SteadyReaderOfTheLargestReadIsNotCutOff) {
  auto s = Session::start(kListRelay.path);
  ASSERT_TRUE(s);
  const pid_t server = s->server().pid();
  if (!widen_server_receive(server, 2 * 1024 * 1024)) {
    GTEST_SKIP() << "the server's receive buffer cannot be widened to hold a whole read";
  }
  ASSERT_EQ(s->add(), 1);
  ASSERT_EQ(s->add_connected(connect_once(s->port(), 64 * 1024)), 2);
  ASSERT_TRUE(narrow_server_send(server, (*s)[2], 64 * 1024));
  Client& fast = (*s)[0];
  Client& steady = (*s)[2];
  // Built before the read goes in: once it is relayed the readers must read, not compute.
  const std::string expected = repeated(relayed(1, "\n"), kListReadMax);
  ASSERT_TRUE(send_in_one_read(server, (*s)[1], std::string(kListReadMax, '\n')));

  const auto deadline = Clock::now() + 6 * kPatience;
  while (steady.pending().size() < expected.size() && !steady.eof() && Clock::now() < deadline) {
    steady.read_some(Clock::now() + 1s);  // one read, at most 64 KiB
    // The steady reader's pause between reads, spent draining client 0 at full speed.
    fast.read_for(Clock::now() + 5ms);
  }
  EXPECT_FALSE(steady.eof()) << "cut off after " << steady.pending().size() << " bytes";
  EXPECT_TRUE(next_is(steady, expected));
}

// How many clients fall behind while one pass hands everyone megabytes, and how: some never read,
// some read part of the pass and then stop, each at a point of its own (the i-th from 1 after i
// times 300,000 bytes), so that each stops in a delivery of its own; some keep reading, slower
// than the pass comes (16 KiB every 50 ms). Those that read ask for a receive buffer of 4 KiB, so
// the server has to wait for them from the start.
enum class Lag { kNeverReads, kStopsPartWay, kReadsSlowly };
struct Laggards {
  const char* name;
  int count;
  Lag lag;
};
void PrintTo(const Laggards& row, std::ostream* os) { *os << row.name; }

const Laggards kLaggards[] = {{"OneNonReader", 1, Lag::kNeverReads},
                              {"FiveNonReaders", 5, Lag::kNeverReads},
                              {"TwentyNonReaders", 20, Lag::kNeverReads},
                              {"FiveStopPartWay", 5, Lag::kStopsPartWay},
                              {"FiveReadSlowly", 5, Lag::kReadsSlowly}};

class FallingBehind : public testing::TestWithParam<std::tuple<Relay, Laggards>> {};

INSTANTIATE_TEST_SUITE_P(Relays, FallingBehind, every_relay_and(kLaggards), CaseName());

// Clients 0 and 1 read; client 2 reads and, once the flood below is under way, sends a line,
// again every 100 ms until both readers have one (a reader whose connection is full of the
// flood when a copy goes out rightly misses that copy); it starts once the flood has begun to
// arrive, so that it is read in a pass after the flood's. The next clients fall behind, as the
// row says. While the server is stopped, 80 senders queue 80 lines (79 KB) each, so its next pass
// hands everyone 6.3 MB, more than a connection that is not read can hold (about 4 MB). The
// server waits for all the laggards of the pass together, a second at most (less for those that
// take nothing at all), however many they are and in whichever deliveries they fall behind: the
// first copy of the line reaches both readers within 2.5 s (one second each would take N). Every
// laggard's connection ends, its departure reaches each reader at most once and some client at
// least once, and the readers lose nothing of the flood.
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
  const std::string padding(980, 'p');
  std::string flood;  // what a client that sent nothing of it receives, in read order
  std::vector<std::string> batches(static_cast<std::size_t>(clients));
  for (int id = first_sender; id < clients; ++id) {
    std::string& batch = batches[static_cast<std::size_t>(id)];
    for (int l = 0; l < kLines; ++l)
      batch += std::to_string(id) + " " + std::to_string(l) + padding + "\n";
    flood += list_relay_read(id, batch);
  }
  std::vector<Client*> reading;
  for (int id = 0; id < clients; ++id) {
    if (lags(id)) continue;
    reading.push_back(&client(id));
    // The flood, the notices and the copies of the line and the markers.
    client(id).reserve(flood.size() + 64 * 1024);
  }
  // Reads whatever any of `group` has, for up to 10 ms.
  const auto read_once = [](const std::vector<Client*>& group) {
    std::vector<pollfd> fds;
    for (Client* c : group) fds.push_back(pollfd{c->eof() ? -1 : c->fd(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 10) <= 0) return;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents != 0) group[i]->read_some(Clock::now());
    }
  };
  const auto read_all_once = [&] { read_once(reading); };
  // While the line is timed, the senders are read by threads of their own, each its share, so
  // that the readers keep up with the relay rather than hold it up themselves: the time measured
  // is then the relay's wait for the laggards, not this process's reading.
  const std::vector<Client*> timed(reading.begin(), reading.begin() + 3);
  struct drainers {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    ~drainers() {
      stop = true;
      for (std::thread& t : threads) t.join();
    }
  };
  const auto drain_senders = [&](drainers& d) {
    constexpr std::size_t kThreads = 4;
    for (std::size_t t = 0; t < kThreads; ++t) {
      std::vector<Client*> share;
      for (std::size_t i = 3 + t; i < reading.size(); i += kThreads) share.push_back(reading[i]);
      d.threads.emplace_back([&d, &read_once, share] {
        while (!d.stop) read_once(share);
      });
    }
  };

  // The laggards that read do it on threads of their own, as the row says, until they have
  // taken their share, their connection ends or the threads are stopped.
  const auto lag_behind = [&](drainers& d) {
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
  std::optional<drainers> senders_drained;
  std::optional<drainers> laggards;
  {
    const Paused paused(server);
    for (int id = first_sender; id < clients; ++id) {
      ASSERT_TRUE(client(id).send(batches[static_cast<std::size_t>(id)]));
    }
    drain_senders(senders_drained.emplace());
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
  senders_drained.reset();
  laggards.reset();
  for (int r = 0; r < 2; ++r) {
    ASSERT_TRUE(reached[r]) << "client " << r << " never got the line";
    EXPECT_LT(*reached[r], 2500ms) << "client " << r << " got the line only after "
                                   << std::chrono::duration<double>(*reached[r]).count() << " s";
  }
  for (int id = 3; id < first_sender; ++id) {
    EXPECT_TRUE(client(id).wait_closed(Clock::now() + 3 * kPatience))
        << "client " << id << " was never cut off";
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
    const std::string want = id < 3 ? flood : [&] {
      std::string others;
      for (int from = first_sender; from < clients; ++from) {
        if (from != id) others += list_relay_read(from, batches[static_cast<std::size_t>(from)]);
      }
      return others;
    }();
    EXPECT_TRUE(same_bytes(rest, want)) << "client " << id;
  }
  for (int gone = 3; gone < first_sender; ++gone) {
    EXPECT_GE(announced[static_cast<std::size_t>(gone)], 1)
        << "nobody heard that client " << gone << " left";
  }
  std::printf("laggards: server=%s laggards=%s pass_bytes=%zu line_after_s=%.2f/%.2f lost=0\n",
              relay.program, row.name, flood.size(),
              std::chrono::duration<double>(*reached[0]).count(),
              std::chrono::duration<double>(*reached[1]).count());
}

// A reader's pace: how much it takes at a time, how long it pauses between takes, and how much
// room its connection has each way.
struct Pace {
  const char* name;
  std::size_t chunk;
  std::chrono::milliseconds pause;
  bool cut_off;  // what the rule says becomes of it: a reader must take each pass within a second
  int room = 64 * 1024;
};
void PrintTo(const Pace& pace, std::ostream* os) { *os << pace.name; }

const Pace kPaces[] = {
    {"MebibyteASecond", 64 * 1024, 62ms, false},
    {"SixtyFourKibibytesASecond", 16 * 1024, 250ms, true},
    {"Stopped", 0, 0ms, true},
    // As it comes, through a few KiB each way: the server must offer it its bytes as soon as its
    // socket has room again, dozens of times a pass.
    {"AsItComesThroughFourKibibytes", 64 * 1024, 1ms, false, 4096},
};

class Pacing : public testing::TestWithParam<std::tuple<Relay, Pace>> {};

INSTANTIATE_TEST_SUITE_P(Relays, Pacing, every_relay_and(kPaces), CaseName());

// Client 1 sends ten reads of 40,000 line feeds, each once client 2 has all of the one before:
// each makes a pass of 440,000 bytes of relayed text for every other client. Client 2 reads at
// the row's pace through a connection with the row's room each way (64 KiB unless it says), so
// the server waits for it in every pass, while client 0 drains at full speed. A reader that
// takes each pass within the second the server waits in a pass (at 1 MiB/s, about 0.3 s; as it
// comes through 4 KiB, a few dozen refills of its room) is never cut off and gets every text,
// 4.4 MB in all; one that is slower (at 64 KiB/s a pass takes it five seconds), or stops, is cut
// off in the first pass, holding a prefix of it, and client 0 hears it leave once, after every
// text of that pass.
TEST_P(Pacing, ReaderKeepsItsConnectionAtTheStatedRate) {
  const auto& [relay, pace] = GetParam();
  auto s = Session::start(relay.path);
  ASSERT_TRUE(s);
  const pid_t server = s->server().pid();
  ASSERT_EQ(s->add(), 1);
  ASSERT_EQ(s->add_connected(connect_once(s->port(), pace.room)), 2);
  ASSERT_TRUE(narrow_server_send(server, (*s)[2], pace.room));
  Client& fast = (*s)[0];
  Client& paced = (*s)[2];
  constexpr std::size_t kRounds = 10;
  constexpr std::size_t kLineFeeds = 40000;
  const std::string text = relayed(1, "\n");
  const std::size_t round_bytes = kLineFeeds * text.size();

  std::string got;
  bool closed = false;
  std::size_t rounds = 0;
  char buf[64 * 1024];
  const auto deadline = Clock::now() + 6 * kPatience;
  while (rounds < kRounds && !closed && Clock::now() < deadline) {
    ASSERT_TRUE(send_in_one_read(server, (*s)[1], std::string(kLineFeeds, '\n')));
    ++rounds;
    // A reader that has stopped is read only once client 0 has heard it leave.
    if (pace.chunk == 0) break;
    while (got.size() < rounds * round_bytes && !closed && Clock::now() < deadline) {
      const ssize_t n = ::recv(paced.fd(), buf, pace.chunk, MSG_DONTWAIT);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
      // The pause between takes, spent draining client 0 at full speed.
      fast.read_for(Clock::now() + pace.pause);
    }
  }
  const std::string expected = repeated(text, rounds * kLineFeeds);
  // Client 0 gets every text, and the departure notice once, between two of them, if client 2
  // was cut off.
  std::string at_fast = fast.take(expected.size() + (pace.cut_off ? left(2).size() : 0),
                                  Clock::now() + 3 * kPatience);
  if (pace.chunk == 0) {
    closed = paced.wait_closed(Clock::now() + 3 * kPatience);
    got = paced.take_pending();
  }
  if (pace.cut_off) {
    EXPECT_EQ(rounds, 1u) << "cut off only after the first pass";
    const std::size_t notice = at_fast.find(left(2));
    ASSERT_NE(notice, std::string::npos) << "client 0 never heard that client 2 left";
    EXPECT_EQ(notice % text.size(), 0u) << "the departure notice cut into a text";
    at_fast.erase(notice, left(2).size());
  }
  EXPECT_TRUE(same_bytes(at_fast, expected));
  if (pace.cut_off) {
    EXPECT_TRUE(closed) << "never cut off";
    EXPECT_LT(got.size(), expected.size());
    EXPECT_TRUE(std::string_view(expected).starts_with(got)) << "bytes it was never sent";
  } else {
    EXPECT_FALSE(closed) << "cut off after " << got.size() << " bytes";
    EXPECT_TRUE(same_bytes(got, expected));
  }
  std::printf(
      "pace: server=%s reader=%s take=%zu every_ms=%d passes=%zu got=%zu of %zu cut_off=%d\n",
      relay.program, pace.name, pace.chunk, static_cast<int>(pace.pause.count()), rounds,
      got.size(), expected.size(), closed ? 1 : 0);
}

}  // namespace
}  // namespace parlet::test
