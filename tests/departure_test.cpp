// End-to-end tests of the ways both relays stay sound where a literal design would not: an idle
// server costs no CPU, a recipient that stops reading is cut off without holding up the others,
// descriptors beyond the process's limit or the readiness set are refused cleanly, reads of the
// largest size are relayed whole, and a failed allocation ends parlet_list closing every client.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness.hpp"

namespace parlet::test {
namespace {

// The most that one read of parlet_list takes.
constexpr std::size_t kListRead = 420000;

// Equality of two long byte strings, reported as lengths and the first difference rather than
// megabytes of text.
testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
  if (got == want) return testing::AssertionSuccess();
  const auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  const auto at = static_cast<std::size_t>(diff.first - got.begin());
  return testing::AssertionFailure()
         << "got " << got.size() << " bytes, want " << want.size() << "; first difference at " << at
         << ": got \"" << got.substr(at, 40) << "\", want \"" << want.substr(at, 40) << "\"";
}

// A line as parlet relays it from client `id`: pieces of at most 1,023 bytes, each with its own
// prefix and line feed. `line` has no line feed of its own.
std::vector<std::string> in_pieces(int id, const std::string& line) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < line.size(); at += 1023) {
    pieces.push_back(relayed(id, line.substr(at, 1023) + "\n"));
  }
  return pieces;
}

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
         << " bytes that begin no later text: \"" << rest.substr(0, 40) << "\"";
}

// The lowest descriptor number the process has free.
int lowest_free(const std::vector<int>& open) {
  int fd = 0;
  for (const int used : open) {
    if (used != fd) break;
    ++fd;
  }
  return fd;
}

std::string RelayName(const testing::TestParamInfo<Relay>& info) { return info.param.name; }

class BothRelays : public testing::TestWithParam<Relay> {};

INSTANTIATE_TEST_SUITE_P(Relays, BothRelays, testing::Values(kListRelay, kTableRelay), RelayName);

// Ten connected clients say nothing for three seconds: the server blocks in its wait and uses
// (almost) no CPU. A wait that returned at once for the always-writable idle clients would
// burn the whole interval.
TEST_P(BothRelays, IdleClientsCostNoCpu) {
  auto s = Session::start(GetParam().path);
  ASSERT_TRUE(s);
  for (int id = 1; id < 10; ++id) ASSERT_EQ(s->add(), id);
  const pid_t server = s->server().pid();
  const double before = cpu_seconds(server);
  ASSERT_GE(before, 0);
  // The interval being measured, not a wait for the server.
  std::this_thread::sleep_for(3s);
  const double after = cpu_seconds(server);
  EXPECT_LT(after - before, 0.05);
  std::printf("idle: server=%s clients=10 seconds=3 server_cpu_s=%.3f\n", GetParam().name,
              after - before);
  ASSERT_TRUE((*s)[9].send("still here\n"));
  EXPECT_EQ((*s)[0].take(relayed(9, "still here\n").size()), relayed(9, "still here\n"));
}

// How much room the connection of a recipient that stops reading has.
struct Room {
  const char* name;
  bool narrowed;  // the server's send buffer toward it narrowed to a few KiB
};
void PrintTo(const Room& room, std::ostream* os) { *os << room.name; }

class StoppedReader : public testing::TestWithParam<std::tuple<Relay, Room>> {};

std::string StoppedReaderName(const testing::TestParamInfo<StoppedReader::ParamType>& info) {
  return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Relays, StoppedReader,
                         testing::Combine(testing::Values(kListRelay, kTableRelay),
                                          testing::Values(Room{"NarrowedRoom", true},
                                                          Room{"SystemRoom", false})),
                         StoppedReaderName);

// Client 2 stops reading (its receive buffer set tiny before it connected) while client 1 sends
// lines of 420,000 bytes, then short probe lines, that client 0 reads. With the server's send
// buffer toward it narrowed, a text cannot be handed over whole while it is still writable; with
// the system's buffers, it fills them and stays unwritable, draining nothing. Either way, within
// a bound the server cuts client 2 off and it leaves by the usual path: clients 0 and 1 read its
// departure notice. Client 0 still gets every byte of every text, and the loop goes on. Client 2
// holds a prefix of what it was sent (whole texts, at most one partial one, never text after
// it) and then the end of its connection. The server is paused while each long line goes in,
// so parlet_list reads it whole, in one piece.
TEST_P(StoppedReader, IsCutOffAndTheOthersGoOn) {
  const auto& [relay, room] = GetParam();
  auto s = Session::start(relay.path);
  ASSERT_TRUE(s);
  const pid_t server = s->server().pid();
  if (!widen_server_receive(server, 2 * 1024 * 1024)) {
    GTEST_SKIP() << "the server's receive buffer cannot be widened to hold a whole line";
  }
  ASSERT_EQ(s->add(), 1);
  ASSERT_EQ(s->add_connected(connect_with_rcvbuf(s->port(), 1024)), 2);
  if (room.narrowed) {
    ASSERT_TRUE(narrow_server_send(server, (*s)[2], 4096));
  }
  Client& reader = (*s)[0];
  Client& sender = (*s)[1];
  Client& stalled = (*s)[2];

  std::vector<std::string> sent;  // every text relayed from client 1, in order
  std::string all_sent;
  std::string at_reader;
  const auto cut = [&] { return at_reader.find(left(2)) != std::string::npos; };
  // A dozen long lines fill the few megabytes of the system's buffers toward client 2. After
  // them, probes keep the server passing through its wait, where it finds client 2 still
  // unwritable; each is followed by a short wait for the departure notice.
  const auto deadline = Clock::now() + 3 * kPatience;
  for (int i = 0; !cut() && Clock::now() < deadline; ++i) {
    std::vector<std::string> texts;
    if (i < 12) {
      const std::string line = patterned(kListRead - 1, i);
      const Paused paused(server);
      ASSERT_TRUE(sender.send(line + "\n"));
      ASSERT_TRUE(sender.wait_delivered());
      texts =
          relay.is_table ? in_pieces(1, line) : std::vector<std::string>{relayed(1, line + "\n")};
    } else {
      const std::string probe = "probe " + std::to_string(i) + "\n";
      ASSERT_TRUE(sender.send(probe));
      texts = {relayed(1, probe)};
    }
    std::size_t size = 0;
    for (const std::string& text : texts) size += text.size();
    sent.insert(sent.end(), texts.begin(), texts.end());
    read_until({{&reader, size}}, deadline);
    if (i >= 12) reader.read_some(Clock::now() + 50ms);
    at_reader += reader.take(reader.pending().size());
  }
  for (const std::string& text : sent) all_sent += text;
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
  EXPECT_EQ(sender.take(left(2).size()), left(2));

  ASSERT_TRUE(stalled.wait_closed(Clock::now() + 3 * kPatience));
  const std::string& got = stalled.pending();
  EXPECT_LT(got.size(), all_sent.size());
  EXPECT_TRUE(whole_texts_then_a_part(got, sent));
}

// What the others get when client `id`'s read of `count` line feeds is relayed.
std::string relayed_empty_lines(int id, std::size_t count) {
  const std::string one = relayed(id, "\n");
  std::string all;
  all.reserve(count * one.size());
  for (std::size_t i = 0; i < count; ++i) all += one;
  return all;
}

// parlet_list: one read of 420,000 line feeds, the most one read takes, is relayed whole, as
// 420,000 empty lines, and neither reader is cut off: a line after it reaches both.
TEST(ListRelay, LargestReadOfLineFeedsIsRelayedWhole) {
  auto s = Session::start(kListRelay.path);
  ASSERT_TRUE(s);
  if (!widen_server_receive(s->server().pid(), 2 * 1024 * 1024)) {
    GTEST_SKIP() << "the server's receive buffer cannot be widened to hold a whole read";
  }
  ASSERT_EQ(s->add(), 1);
  ASSERT_EQ(s->add(), 2);
  // Built before the read goes in: once it is relayed the readers must read, not compute.
  const std::string expected = relayed_empty_lines(1, kListRead);
  ASSERT_TRUE(send_in_one_read(s->server().pid(), (*s)[1], std::string(kListRead, '\n')));
  read_until({{&(*s)[0], expected.size()}, {&(*s)[2], expected.size()}},
             Clock::now() + 3 * kPatience);
  EXPECT_TRUE(same_bytes((*s)[0].take(expected.size()), expected));
  EXPECT_TRUE(same_bytes((*s)[2].take(expected.size()), expected));
  // Sent only once both have read everything: a recipient whose connection is still full when
  // the server next waits is not writable, and by the delivery rule misses the text.
  ASSERT_TRUE((*s)[1].send("next\n"));
  EXPECT_EQ((*s)[0].take(relayed(1, "next\n").size()), relayed(1, "next\n"));
  EXPECT_EQ((*s)[2].take(relayed(1, "next\n").size()), relayed(1, "next\n"));
}

// parlet_list: a reader that takes 64 KiB every 25 ms, through a connection with 64 KiB of room
// each way, is sent a read of 420,000 line feeds (4,620,000 bytes of relayed text). It never
// stops taking bytes, so it is never cut off, though the whole takes it about 1.8 s, longer than
// any one send may wait; it gets every byte.
TEST(ListRelay, SteadyReaderOfTheLargestReadIsNotCutOff) {
  auto s = Session::start(kListRelay.path);
  ASSERT_TRUE(s);
  const pid_t server = s->server().pid();
  if (!widen_server_receive(server, 2 * 1024 * 1024)) {
    GTEST_SKIP() << "the server's receive buffer cannot be widened to hold a whole read";
  }
  ASSERT_EQ(s->add(), 1);
  ASSERT_EQ(s->add_connected(connect_with_rcvbuf(s->port(), 64 * 1024)), 2);
  ASSERT_TRUE(narrow_server_send(server, (*s)[2], 64 * 1024));
  Client& fast = (*s)[0];
  Client& steady = (*s)[2];
  // Built before the read goes in: once it is relayed the readers must read, not compute.
  const std::string expected = relayed_empty_lines(1, kListRead);
  ASSERT_TRUE(send_in_one_read(server, (*s)[1], std::string(kListRead, '\n')));

  const auto deadline = Clock::now() + 6 * kPatience;
  while (steady.pending().size() < expected.size() && !steady.eof() && Clock::now() < deadline) {
    steady.read_some(Clock::now() + 1s);  // one read, at most 64 KiB
    // The steady reader's pause between reads, spent draining client 0 at full speed.
    const auto pause_end = Clock::now() + 25ms;
    while (Clock::now() < pause_end) {
      if (!fast.read_some(pause_end) && fast.eof()) std::this_thread::sleep_until(pause_end);
    }
  }
  EXPECT_FALSE(steady.eof()) << "cut off after " << steady.pending().size() << " bytes";
  EXPECT_TRUE(same_bytes(steady.take(expected.size()), expected));
}

// parlet_list: a line of 400,000 bytes that one read takes whole goes to each reading client as
// one piece with one prefix, and neither reader is cut off (a marker follows, not a departure).
TEST(ListRelay, LongLineInOneReadIsOnePiece) {
  auto s = Session::start(kListRelay.path);
  ASSERT_TRUE(s);
  if (!widen_server_receive(s->server().pid(), 2 * 1024 * 1024)) {
    GTEST_SKIP() << "the server's receive buffer cannot be widened to hold a whole line";
  }
  ASSERT_EQ(s->add(), 1);
  ASSERT_EQ(s->add(), 2);
  const std::string line = patterned(399999, 3) + "\n";
  ASSERT_TRUE(send_in_one_read(s->server().pid(), (*s)[1], line));
  const std::string expected = relayed(1, line);
  read_until({{&(*s)[0], expected.size()}, {&(*s)[2], expected.size()}},
             Clock::now() + 3 * kPatience);
  EXPECT_TRUE(same_bytes((*s)[0].take(expected.size()), expected));
  EXPECT_TRUE(same_bytes((*s)[2].take(expected.size()), expected));
  ASSERT_TRUE((*s)[1].send("after\n"));
  EXPECT_EQ((*s)[0].take(relayed(1, "after\n").size()), relayed(1, "after\n"));
  EXPECT_EQ((*s)[2].take(relayed(1, "after\n").size()), relayed(1, "after\n"));
}

// The running server's descriptor limit is lowered so that one more client fits. Client 2 takes
// that last descriptor; three more connections are each closed at once (their peers see the end,
// with no data), get no id and are announced to nobody. After client 2 leaves, the next
// newcomer gets id 3 and is served.
TEST_P(BothRelays, ConnectionsBeyondTheDescriptorLimitAreClosedWithoutAnId) {
  auto s = Session::start(GetParam().path);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->add(), 1);
  const pid_t server = s->server().pid();
  const int last_fitting = lowest_free(open_descriptors(server));
  ASSERT_TRUE(set_soft_limit(server, RLIMIT_NOFILE, static_cast<rlim_t>(last_fitting) + 1));
  ASSERT_EQ(s->add(), 2);
  ASSERT_EQ(server_descriptor(server, (*s)[2]), last_fitting);

  for (int extra = 0; extra < 3; ++extra) {
    Client refused(connect_once(s->port()));
    ASSERT_TRUE(refused.valid());
    EXPECT_TRUE(refused.wait_closed()) << "extra connection " << extra << " was left open";
    EXPECT_EQ(refused.pending(), "") << "extra connection " << extra;
  }
  ASSERT_TRUE((*s)[1].send("marker\n"));
  EXPECT_EQ((*s)[0].take(relayed(1, "marker\n").size()), relayed(1, "marker\n"));
  EXPECT_EQ((*s)[2].take(relayed(1, "marker\n").size()), relayed(1, "marker\n"));

  ASSERT_TRUE(s->leave(2));
  ASSERT_EQ(s->add(), 3);
  ASSERT_TRUE((*s)[3].send("in\n"));
  EXPECT_EQ((*s)[0].take(relayed(3, "in\n").size()), relayed(3, "in\n"));
  EXPECT_EQ((*s)[1].take(relayed(3, "in\n").size()), relayed(3, "in\n"));
}

// With descriptors to spare, the server fills every descriptor below 1,024 (the readiness set's
// size) with clients; eight more connections, whose descriptors would not fit, are each closed
// at once without an id or a notice. The others are still relayed to, and after one leaves,
// the next newcomer takes the freed descriptor with the next id.
TEST_P(BothRelays, ConnectionsBeyondTheReadinessSetAreClosedWithoutAnId) {
  if (raise_descriptor_limit() < FD_SETSIZE + 64) {
    GTEST_SKIP() << "this process may not open enough descriptors";
  }
  auto s = Session::start(GetParam().path);
  ASSERT_TRUE(s);
  const pid_t server = s->server().pid();
  // The server inherits the raised limit; make sure of it in case the start-up changed it.
  ASSERT_TRUE(set_soft_limit(server, RLIMIT_NOFILE, FD_SETSIZE + 64));
  ASSERT_EQ(s->add(), 1);
  const std::vector<int> open = open_descriptors(server);
  const auto fitting = static_cast<int>(
      FD_SETSIZE - std::count_if(open.begin(), open.end(), [](int fd) { return fd < FD_SETSIZE; }));
  ASSERT_GT(fitting, 8);

  // Connections come in batches smaller than the listen backlog, each batch settled by its
  // arrival notices at client 0, so no connection waits on a full queue.
  std::vector<Client> crowd;
  int next_id = 2;
  while (static_cast<int>(crowd.size()) < fitting) {
    const int batch = std::min(8, fitting - static_cast<int>(crowd.size()));
    std::string notices;
    for (int i = 0; i < batch; ++i) {
      crowd.emplace_back(connect_once(s->port()));
      ASSERT_TRUE(crowd.back().valid());
      notices += arrived(next_id++);
    }
    ASSERT_EQ((*s)[0].take(notices.size()), notices);
  }
  for (int extra = 0; extra < 8; ++extra) {
    Client refused(connect_once(s->port()));
    ASSERT_TRUE(refused.valid());
    EXPECT_TRUE(refused.wait_closed()) << "extra connection " << extra << " was left open";
    EXPECT_EQ(refused.pending(), "") << "extra connection " << extra;
  }

  // No notice for the refused ones: the marker is client 0's next text and the newest fitting
  // client's first.
  ASSERT_TRUE((*s)[1].send("marker\n"));
  EXPECT_EQ((*s)[0].take(relayed(1, "marker\n").size()), relayed(1, "marker\n"));
  EXPECT_EQ(crowd.back().take(relayed(1, "marker\n").size()), relayed(1, "marker\n"));

  crowd.front().close();
  EXPECT_EQ((*s)[0].take(left(2).size()), left(2));
  Client newcomer(connect_once(s->port()));
  ASSERT_TRUE(newcomer.valid());
  EXPECT_EQ((*s)[0].take(arrived(next_id).size()), arrived(next_id));
  ASSERT_TRUE(newcomer.send("hello\n"));
  EXPECT_EQ((*s)[0].take(relayed(next_id, "hello\n").size()), relayed(next_id, "hello\n"));
}

// parlet_list cannot have the buffer of its first read (its address space is limited below
// what it already uses, before any read): it prints "Fatal error", exits with status 1, and
// every client sees its connection end without having been sent the line.
TEST(ListRelay, FailedAllocationIsFatalAndClosesEveryClient) {
#if defined(PARLET_SANITIZED)
  GTEST_SKIP() << "the sanitizers' allocator reserves its own address space and reports a "
                  "failed allocation instead of returning it";
#endif
  auto s = Session::start(kListRelay.path);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->add(), 1);
  ASSERT_EQ(s->add(), 2);
  const pid_t server = s->server().pid();
  const std::size_t mapped = mapped_bytes(server);
  ASSERT_GT(mapped, 4096u);
  ASSERT_TRUE(set_soft_limit(server, RLIMIT_AS, mapped - 4096));
  ASSERT_TRUE((*s)[1].send("hello\n"));
  for (int id = 0; id < 3; ++id) {
    Client& c = (*s)[static_cast<std::size_t>(id)];
    EXPECT_TRUE(c.wait_closed()) << "client " << id;
    EXPECT_EQ(c.pending(), "") << "client " << id;
  }
  const auto deadline = Clock::now() + kPatience;
  const std::optional<int> status = s->server().wait_exit(deadline);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(s->server().stderr_text(deadline), "Fatal error\n");
}

}  // namespace
}  // namespace parlet::test
