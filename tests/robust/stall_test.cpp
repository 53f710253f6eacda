// Who is cut off and what they hold, against both relays: recipients that stop, never read, stay
// unwritable or read at a stated pace. Each holds whole texts only; one that stops is cut off once
// full for a second, one that reads, however slowly, is not. The loop's waits: laggard_wait_test.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/drained.hpp"
#include "tests/support/flood_scenario.hpp"
#include "tests/support/relay_suite.hpp"
#include "tests/support/server_control.hpp"
#include "tests/support/session.hpp"
#include "tests/support/text.hpp"

namespace parlet::test {
namespace {

// How much room the connection of a recipient that stops reading has.
struct Room {
  const char* name;
  bool narrowed;  // the server's send buffer toward it narrowed to a few KiB
};
void PrintTo(const Room& room, std::ostream* os) { *os << room.name; }

const Room kRooms[] = {{"NarrowedRoom", true}, {"SystemRoom", false}};

class StoppedReader : public testing::TestWithParam<std::tuple<Relay, Room>> {};

INSTANTIATE_TEST_SUITE_P(Relays, StoppedReader, every_relay_and(kRooms), CaseName());

// A reader that stops, in the row's room, while client 1 sends long lines is cut off and
// announced between texts; client 0 gets every byte, and the stopped one whole texts, then at
// most the head of one, then its end.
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

  // With the server's send buffer toward client 2 narrowed, a text cannot be handed over whole
  // while it is still writable; with the system's buffers, the lines fill them, however far they
  // grow, and then it stays unwritable. Every text is a long line: a short one would fit in the
  // room a growing send buffer leaves, so that client 2 would take it and never be cut off.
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
    // Paused while the line goes in, so that parlet_list reads it whole, in one piece.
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
  EXPECT_TRUE(whole_texts_of(got, all_sent, true)) << "what client 2 holds";
}

class StalledRecipient : public testing::TestWithParam<Relay> {};

INSTANTIATE_TEST_SUITE_P(Relays, StalledRecipient, every_relay(), CaseName());

// Clients 0 and 2 read, client 1 never does, then 80 senders of 80 lines; no speaker, so the
// first sender sends the markers.
const FloodScenario kNeverReader{
    .name = "NeverReader",
    .clients = {{Role::kReader}, {Role::kLaggard, 1, kNeverReads}, {Role::kReader}},
    .senders = 80,
    .lines = 80,
    .padding = 980};

// Client 1, sent more than an unread connection holds, is cut off holding whole texts of the
// pass; readers 0 and 2 get every line, its departure at most once, and a marker after it.
TEST_P(StalledRecipient, NeverReadsIsCutOffAndTheRestServed) {
  const FloodOutcome run = run_flood(GetParam().path, kNeverReader);
  ASSERT_TRUE(run.failed.empty()) << run.failed;
  ASSERT_TRUE(run[1].held_at_start);
  ASSERT_TRUE(run[1].released) << "client 1 was never cut off";
  EXPECT_TRUE(run[1].closed);
  const std::string& got = run[1].held;
  EXPECT_LT(got.size(), run.pass.size());
  EXPECT_TRUE(whole_texts_of(got, run.pass, true)) << "what client 1 holds";
  int announced = 0;
  for (const int id : run.ids(Role::kReader)) {
    ASSERT_TRUE(run[id].before_marker) << "client " << id << " never got a marker";
    std::string before = *run[id].before_marker;
    if (remove_once(before, left(1))) ++announced;
    EXPECT_TRUE(same_bytes(before, run.pass)) << "client " << id;
  }
  std::printf(
      "stalled: server=%s senders=%d lines=%d pass_bytes=%zu stalled_client_got=%zu "
      "cut_after_s=%.2f announced_to=%d of 2 lost=0\n",
      GetParam().program, kNeverReader.senders, kNeverReader.senders * kNeverReader.lines,
      run.pass.size(), got.size(), run.cut_after_s, announced);
}

// A client that never reads, sent small texts over many passes (no send ever waits), is cut off
// and announced once unwritable for the bound; client 0 still gets every byte client 2 sent.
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

// parlet_list: a reader taking 64 KiB every 5 ms through 64 KiB of room, sent the largest pass
// one read makes (kListReadMax line feeds), misses part of it but is never cut off, holds whole
// texts only, and gets a marker sent after it.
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
  Client& steady = (*s)[2];
  // Client 0 has room for the whole pass: having just connected, it has earned no waiting.
  if (!widen_server_send(server, (*s)[0], 8 * 1024 * 1024)) {
    GTEST_SKIP() << "the server's send buffer cannot be widened to hold a whole read";
  }
  // Built before the read goes in: once it is relayed the readers must read, not compute.
  const std::string expected = repeated(relayed(1, "\n"), kListReadMax);
  Drained fast((*s)[0].fd());
  ASSERT_TRUE(send_in_one_read(server, (*s)[1], std::string(kListReadMax, '\n')));

  // Markers from client 0 every 100 ms, once client 0 has the whole pass, until client 2 has one;
  // client 2 reads at its pace all the while, one read of at most 64 KiB and then a pause.
  const std::string marker_start = relayed(0, "marker ");
  const auto deadline = Clock::now() + 6 * kPatience;
  constexpr auto kPause = 5ms;  // the steady reader's pause between reads
  const auto take = [&] { steady.read_some(Clock::now() + 5ms); };
  while (fast.size() < expected.size() && !steady.eof() && Clock::now() < deadline) {
    take();
    std::this_thread::sleep_for(kPause);
  }
  std::size_t at = std::string::npos;
  const auto marked_or_cut = [&] {
    take();
    at = steady.pending().find(marker_start);
    return steady.eof() ||
           (at != std::string::npos && steady.pending().find('\n', at) != std::string::npos);
  };
  const auto marker = [&](int copy) {
    return (*s)[0].send("marker " + std::to_string(copy) + "\n");
  };
  ASSERT_TRUE(send_until_seen(marker, marked_or_cut, deadline, kPause)) << "a marker would not go";
  EXPECT_FALSE(steady.eof()) << "cut off after " << steady.pending().size() << " bytes";
  ASSERT_NE(at, std::string::npos) << "client 2 never got a marker";
  const std::string got = steady.pending().substr(0, at);
  EXPECT_TRUE(whole_texts_of(got, expected)) << "what client 2 holds";
  EXPECT_TRUE(fast.wait_for_size(expected.size(), Clock::now() + kPatience));
  fast.stop();
  EXPECT_TRUE(same_bytes(fast.got(), expected)) << "what client 0 holds";
  std::printf("steady: server=parlet_list pass_bytes=%zu steady_reader_got=%zu cut_off=%d\n",
              expected.size(), got.size(), steady.eof() ? 1 : 0);
}

// A reader's pace: how much it takes at a time, how long it pauses between takes, and how much
// room its connection has each way.
struct Pace {
  const char* name;
  std::size_t chunk;
  std::chrono::milliseconds pause;
  bool cut_off;  // what the rule says becomes of it: only a reader that stops is cut off
  int room = 64 * 1024;
};
void PrintTo(const Pace& pace, std::ostream* os) { *os << pace.name; }

const Pace kPaces[] = {
    {"MebibyteASecond", 64 * 1024, 62ms, false},
    // Through 16 KiB each way, so that each take frees half its receive room and its side
    // acknowledges at every take: through 64 KiB it would acknowledge once in four takes, once a
    // second, and the stall watch would rightly see it drain nothing for a second.
    {"SixtyFourKibibytesASecond", 16 * 1024, 250ms, false, 16 * 1024},
    {"Stopped", 0, 0ms, true},
    // As it comes, through a few KiB each way: the server must offer it its bytes as soon as its
    // socket has room again, dozens of times a pass.
    {"AsItComesThroughFourKibibytes", 64 * 1024, 1ms, false, 4096},
};

class Pacing : public testing::TestWithParam<std::tuple<Relay, Pace>> {};

INSTANTIATE_TEST_SUITE_P(Relays, Pacing, every_relay_and(kPaces), CaseName());

// Client 2, reading at the row's pace through its room a pass of texts after pass, keeps its
// connection and holds whole texts only, however slow; one that stops is cut off once its
// connection stays full for a second, announced once between texts.
TEST_P(Pacing, ReaderKeepsItsConnectionAtTheStatedRate) {
  const auto& [relay, pace] = GetParam();
  auto s = Session::start(relay.path);
  ASSERT_TRUE(s);
  const pid_t server = s->server().pid();
  ASSERT_EQ(s->add(), 1);
  ASSERT_EQ(s->add_connected(connect_once(s->port(), pace.room)), 2);
  ASSERT_TRUE(narrow_server_send(server, (*s)[2], pace.room));
  Client& paced = (*s)[2];
  // Each round one read of line feeds from client 1, a pass of 440,000 bytes of texts, the next
  // once client 2 has a marker sent after it; client 0 reads on a thread of its own.
  constexpr std::size_t kRounds = 10;
  constexpr std::size_t kLineFeeds = 40000;
  const std::string text = relayed(1, "\n");
  const std::size_t round_bytes = kLineFeeds * text.size();
  const std::string marker_start = relayed(0, "marker ");
  Drained fast((*s)[0].fd());

  std::string got;
  bool closed = false;
  std::size_t rounds = 0;
  char buf[64 * 1024];
  const auto deadline = Clock::now() + 6 * kPatience;
  while (rounds < kRounds && !closed && Clock::now() < deadline) {
    ASSERT_TRUE(send_in_one_read(server, (*s)[1], std::string(kLineFeeds, '\n')));
    ++rounds;
    // A reader that has stopped is read only once the server has let it go.
    if (pace.chunk == 0) break;
    // Markers of this round from client 0, every 100 ms once client 0 has begun to get the
    // pass (so that none is read before it), until client 2 has one: the round is then over.
    // Client 2 takes its chunk and pauses all the while.
    const std::size_t from = got.size();
    const std::string round_marker = marker_start + std::to_string(rounds) + " ";
    const auto take = [&] {
      const ssize_t n = ::recv(paced.fd(), buf, pace.chunk, MSG_DONTWAIT);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
    };
    while (fast.size() <= (rounds - 1) * round_bytes && !closed && Clock::now() < deadline) {
      take();
      std::this_thread::sleep_for(pace.pause);
    }
    const auto marked_or_cut = [&] {
      take();
      const std::size_t at = got.find(round_marker, from);
      return closed || (at != std::string::npos && got.find('\n', at) != std::string::npos);
    };
    const auto marker = [&](int copy) {
      return (*s)[0].send("marker " + std::to_string(rounds) + " " + std::to_string(copy) + "\n");
    };
    ASSERT_TRUE(send_until_seen(marker, marked_or_cut, deadline, pace.pause))
        << "a marker would not go";
  }
  const std::string expected = repeated(text, rounds * kLineFeeds);
  if (pace.chunk == 0) {
    EXPECT_TRUE(wait_released(server, paced, Clock::now() + 3 * kPatience)) << "never cut off";
    closed = paced.wait_closed(Clock::now() + 3 * kPatience);
    got = paced.take_pending();
  }
  // Client 0 gets every text, and the departure notice once, between two of them, if client 2
  // was cut off.
  const std::size_t fast_wants = expected.size() + (pace.cut_off ? left(2).size() : 0);
  EXPECT_TRUE(fast.wait_for_size(fast_wants, Clock::now() + 3 * kPatience));
  fast.stop();
  std::string at_fast = fast.got();
  if (pace.cut_off) {
    EXPECT_EQ(rounds, 1u) << "cut off only after the first pass";
    const std::size_t notice = at_fast.find(left(2));
    ASSERT_NE(notice, std::string::npos) << "client 0 never heard that client 2 left";
    EXPECT_EQ(notice % text.size(), 0u) << "the departure notice cut into a text";
    at_fast.erase(notice, left(2).size());
  }
  EXPECT_TRUE(same_bytes(at_fast, expected));
  // What client 2 holds, its markers taken out: whole texts of client 1's, no more than were sent.
  const std::string texts = without_texts_from(got, marker_start);
  EXPECT_TRUE(whole_texts_of(texts, expected)) << "what client 2 holds";
  if (pace.cut_off) {
    EXPECT_TRUE(closed) << "never cut off";
    EXPECT_LT(texts.size(), expected.size());
  } else {
    EXPECT_FALSE(closed) << "cut off after " << got.size() << " bytes";
    EXPECT_EQ(rounds, kRounds);
  }
  std::printf(
      "pace: server=%s reader=%s take=%zu every_ms=%d room=%d passes=%zu got=%zu of %zu "
      "cut_off=%d\n",
      relay.program, pace.name, pace.chunk, static_cast<int>(pace.pause.count()), pace.room, rounds,
      texts.size(), expected.size(), closed ? 1 : 0);
}

}  // namespace
}  // namespace parlet::test
