// Faults against both relays: peers that reset, half-close, die mid-line or leave together; a
// recipient that never reads; connection storms past the descriptor ceiling; and allocation
// failure in the list relay. Each ends with the server still serving, or with its fatal path.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "tests/robust/robust.hpp"

namespace parlet::test {
namespace {

using namespace std::string_view_literals;

bool is_table(const std::string& binary) { return binary == PARLET_TABLE_BIN; }
std::string name_of(const std::string& binary) { return binary.substr(binary.rfind('/') + 1); }

// What the others receive when client `id` sends `bytes` in one read and then leaves.
std::string said_then_left(const std::string& binary, int id, std::string_view bytes) {
  TableModel model;
  return (is_table(binary) ? model.read(id, bytes) : list_model_read(id, bytes)) + left(id);
}

// Takes `text` out of `stream` once; false when it is not there.
bool remove_once(std::string& stream, const std::string& text) {
  const std::size_t at = stream.find(text);
  if (at == std::string::npos) return false;
  stream.erase(at, text.size());
  return true;
}

// Ends the connection with a reset instead of an orderly close.
void reset_connection(Client& c) {
  const linger abort_now{1, 0};
  ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
  c.close();
}

std::string flood_line(int n) { return "line " + std::to_string(n) + " of the flood\n"; }

// Reads from all of `wants` at once until each client holds its count of bytes. A server hands
// each recipient a whole text and cuts off one that will not take it within a second, so
// waiting on one reader while another's buffer fills would get that other cut off.
bool drain_together(const std::vector<std::pair<Client*, std::size_t>>& wants) {
  const auto deadline = Clock::now() + 3 * kPatience;
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Client*> owners;
    for (const auto& [c, want] : wants) {
      if (c->pending().size() >= want) continue;
      if (c->eof()) {
        ADD_FAILURE() << "a reader was cut off with " << c->pending().size() << " of " << want << " bytes";
        return false;
      }
      fds.push_back(pollfd{c->fd(), POLLIN, 0});
      owners.push_back(c);
    }
    if (fds.empty()) return true;
    if (::poll(fds.data(), fds.size(), remaining_ms(deadline)) <= 0) return false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents != 0) owners[i]->read_some(Clock::now());
    }
  }
}

bool wait_stopped(pid_t pid) {
  const auto deadline = Clock::now() + kPatience;
  while (process_state(pid) != 'T' && Clock::now() < deadline) {
    ::usleep(1000);  // polling the server's state until the stop has taken effect
  }
  return process_state(pid) == 'T';
}

class Faults : public testing::TestWithParam<const char*> {};

// Three of six clients reset their connections (SO_LINGER 0) while a flood of lines is being
// relayed to them: each is announced gone exactly once, in the order they went, and the two
// readers still get every line, whole, once and in order.
TEST_P(Faults, PeersResettingMidBroadcastAreAnnouncedOnce) {
  auto s = Session::start(GetParam());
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
    EXPECT_TRUE(lines == all) << "reader " << reader << " got " << lines.size() << " of "
                              << all.size() << " bytes of lines";
  }
  EXPECT_EQ((*s)[1].take(departures.size()), departures);
  // Still serving: a marker goes round, nothing else comes first, and the next id is 6.
  ASSERT_TRUE((*s)[0].send("marker\n"));
  EXPECT_EQ((*s)[5].take(relayed(0, "marker\n").size()), relayed(0, "marker\n"));
  EXPECT_EQ((*s)[1].take(relayed(0, "marker\n").size()), relayed(0, "marker\n"));
  EXPECT_EQ(s->add(), 6);
  std::printf("reset: server=%s resets=3 lines=%d deliveries=%zu lost=0\n",
              name_of(GetParam()).c_str(), kBatches * kLines, 2 * static_cast<std::size_t>(kBatches * kLines));
}

// A client is forked off holding client 1's connection, sends half a line, and is killed with
// SIGKILL once the server has read it: the others get what the framing says of half a line,
// then the departure, and nothing else.
TEST_P(Faults, PeerKilledMidLineIsAnnouncedGone) {
  auto s = Session::start(GetParam());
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
  TableModel model;
  const std::string half = is_table(GetParam()) ? model.read(1, kHalf) : list_model_read(1, kHalf);
  EXPECT_EQ(*before, half);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  EXPECT_EQ((*s)[0].take(left(1).size()), left(1));
  EXPECT_EQ((*s)[2].take(half.size() + left(1).size()), half + left(1));
  ASSERT_TRUE((*s)[0].send("marker\n"));
  EXPECT_EQ((*s)[2].take(relayed(0, "marker\n").size()), relayed(0, "marker\n"));
  EXPECT_EQ(s->add(), 3);
}

// Forty clients, every other one closes while the server is stopped, so all twenty departures
// are read in one pass: every client left gets each departure once, in the read order (which
// here is the order of ids), and the next newcomer gets the next id.
TEST_P(Faults, ManyPeersLeavingInOnePassAreEachAnnouncedOnce) {
  auto s = Session::start(GetParam());
  ASSERT_TRUE(s);
  constexpr int kClients = 40;
  for (int i = 1; i < kClients; ++i) ASSERT_EQ(s->add(), i);
  const pid_t server = s->server().pid();
  ASSERT_EQ(::kill(server, SIGSTOP), 0);
  ASSERT_TRUE(wait_stopped(server));
  std::string departures;
  for (int i = 1; i < kClients; i += 2) {
    (*s)[static_cast<std::size_t>(i)].close();
    departures += left(i);
  }
  ASSERT_EQ(::kill(server, SIGCONT), 0);
  for (int i = 0; i < kClients; i += 2) {
    EXPECT_EQ((*s)[static_cast<std::size_t>(i)].take(departures.size()), departures) << i;
  }
  ASSERT_TRUE((*s)[0].send("marker\n"));
  for (int i = 2; i < kClients; i += 2) {
    EXPECT_EQ((*s)[static_cast<std::size_t>(i)].take(relayed(0, "marker\n").size()),
              relayed(0, "marker\n"))
        << i;
  }
  EXPECT_EQ(s->add(), kClients);
}

// Client 1 never reads. While the server is stopped, 80 senders each queue 60 lines (59 KB), so
// its next pass hands every recipient 4.7 MB, more than client 1's connection can hold: the
// server waits about a second for it, cuts it off and then announces it gone. Everyone else
// reads all the while and gets every line whole and in order; client 1 holds a prefix of what
// the others got, then the end of its connection. The departure goes out in the pass right
// after the flood, when a reader whose connection is still full of it is not writable and by the
// delivery rule misses it; a reader that gets it gets it once, after every line.
TEST_P(Faults, RecipientThatNeverReadsIsCutOffAndTheRestServed) {
  auto s = Session::start(GetParam());
  ASSERT_TRUE(s);
  constexpr int kSenders = 80;
  constexpr int kLines = 60;
  constexpr int kClients = 3 + kSenders;  // 0 and 2 only read, 1 never reads
  for (int i = 1; i < kClients; ++i) ASSERT_EQ(s->add(), i);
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
      if (from != id) want += list_model_read(from, batches[static_cast<std::size_t>(from)]);
    }
    return want;
  };
  const std::string all = expected(0);
  // Worked out before the flood starts: once it does, the readers must keep reading, or the
  // server rightly cuts them off too.
  std::vector<std::pair<Client*, std::size_t>> wants;
  std::vector<std::string> want_of(kClients);
  for (int id = 0; id < kClients; ++id) {
    if (id == 1) continue;
    want_of[static_cast<std::size_t>(id)] = id < 3 ? all : expected(id);
    wants.emplace_back(&(*s)[static_cast<std::size_t>(id)], want_of[static_cast<std::size_t>(id)].size());
  }
  const pid_t server = s->server().pid();
  ASSERT_EQ(::kill(server, SIGSTOP), 0);
  ASSERT_TRUE(wait_stopped(server));
  for (int id = 3; id < kClients; ++id) {
    ASSERT_TRUE((*s)[static_cast<std::size_t>(id)].send(batches[static_cast<std::size_t>(id)]));
  }
  ASSERT_EQ(::kill(server, SIGCONT), 0);
  ASSERT_TRUE(drain_together(wants));
  for (int id = 0; id < kClients; ++id) {
    if (id == 1) continue;
    const std::string& want = want_of[static_cast<std::size_t>(id)];
    EXPECT_TRUE((*s)[static_cast<std::size_t>(id)].take(want.size()) == want) << "client " << id;
  }
  Client& stalled = (*s)[1];
  EXPECT_TRUE(stalled.wait_closed());
  const std::string& got = stalled.pending();
  EXPECT_LT(got.size(), all.size());
  EXPECT_TRUE(std::string_view(all).starts_with(got)) << "client 1 got bytes it was never sent";
  // Still serving: with every connection drained, a marker reaches every reader, after nothing
  // but the departure notice where that was delivered.
  const std::string marker = relayed(3, "marker\n");
  ASSERT_TRUE((*s)[3].send("marker\n"));
  int announced = 0;
  for (int id = 0; id < kClients; ++id) {
    if (id == 1 || id == 3) continue;
    const auto next = (*s)[static_cast<std::size_t>(id)].take_through(marker);
    ASSERT_TRUE(next) << "client " << id << " never got the marker";
    if (*next == left(1) + marker) {
      ++announced;
    } else {
      EXPECT_EQ(*next, marker) << "client " << id;
    }
  }
  std::printf("stalled: server=%s senders=%d lines=%d pass_bytes=%zu stalled_client_got=%zu "
              "others_complete=%d announced_to=%d lost=0\n",
              name_of(GetParam()).c_str(), kSenders, kSenders * kLines, all.size(), got.size(),
              kClients - 1, announced);
}

// Client 1 never reads while client 2 sends small texts over many passes and client 0 reads
// them all. No single text is too big to be taken at once, so no send ever waits: client 1's
// queue just fills until the write check finds it unwritable pass after pass and skips it. Once
// it has taken nothing for the bound it is cut off and announced gone, rather than staying
// connected and missing everything; client 0 still gets every byte client 2 sent.
TEST_P(Faults, RecipientUnwritableForTheBoundIsCutOff) {
  auto s = Session::start(GetParam());
  ASSERT_TRUE(s);
  ASSERT_EQ(s->add(), 1);
  ASSERT_EQ(s->add(), 2);
  Client& reader = (*s)[0];
  Client& stalled = (*s)[1];
  Client& sender = (*s)[2];
  // 128 KB a batch: a tenth of the room a writable client has at least, so no send waits.
  constexpr std::size_t kLinesPerBatch = 128;
  const std::string line = std::string(990, 's') + "\n";
  std::string batch;
  for (std::size_t i = 0; i < kLinesPerBatch; ++i) batch += line;
  const std::string notice = left(1);

  // The next batch goes in once the reader has every line of the one before, so the server
  // reads them over many passes and no pass has more for client 1 than fits at once.
  std::size_t batches = 0;
  std::size_t line_feeds = 0;
  std::size_t scanned = 0;
  const auto deadline = Clock::now() + 3 * kPatience;
  while (reader.pending().find(notice) == std::string::npos && Clock::now() < deadline) {
    ASSERT_TRUE(sender.send(batch));
    ++batches;
    while (line_feeds < batches * kLinesPerBatch && reader.read_some(deadline)) {
      const std::string& got = reader.pending();
      line_feeds += static_cast<std::size_t>(
          std::count(got.begin() + static_cast<long>(scanned), got.end(), '\n'));
      scanned = got.size();
    }
  }
  // Every line of the last batch too, and the notice's own line feed.
  while (line_feeds < batches * kLinesPerBatch + 1 && reader.read_some(deadline)) {
    const std::string& pending = reader.pending();
    line_feeds += static_cast<std::size_t>(
        std::count(pending.begin() + static_cast<long>(scanned), pending.end(), '\n'));
    scanned = pending.size();
  }
  std::string got = reader.take(reader.pending().size(), Clock::now());
  ASSERT_TRUE(remove_once(got, notice)) << "client 1 was never cut off";
  EXPECT_TRUE(stalled.wait_closed());
  // parlet_list may cut a batch into pieces, each with its own prefix: compare the bytes alone.
  const std::string prefix = "client 2: ";
  for (std::size_t p = got.find(prefix); p != std::string::npos; p = got.find(prefix, p)) {
    got.erase(p, prefix.size());
  }
  std::string all;
  for (std::size_t n = 0; n < batches; ++n) all += batch;
  EXPECT_TRUE(got == all) << "the reader got " << got.size() << " bytes of " << all.size();
  // Still serving: a marker reaches the reader and nothing else comes first.
  const std::string marker = relayed(2, "marker\n");
  ASSERT_TRUE(sender.send("marker\n"));
  EXPECT_EQ(reader.take(marker.size()), marker);
  std::printf("unwritable: server=%s batches=%zu bytes_before_cut_off=%zu\n",
              name_of(GetParam()).c_str(), batches, all.size());
}

INSTANTIATE_TEST_SUITE_P(Relays, Faults, testing::Values(PARLET_LIST_BIN, PARLET_TABLE_BIN),
                         [](const testing::TestParamInfo<const char*>& param) {
                           return is_table(param.param) ? "Table" : "List";
                         });

// A client half-closes (shuts down its sending side) after sending some bytes: the server reads
// the end of its stream as a departure, the others get what the framing says of the bytes and
// then the departure, and the half-closed client sees its connection end with nothing for it.
struct HalfCloseCase {
  const char* name;
  std::string_view bytes;
};
const HalfCloseCase kHalfCloseCases[] = {
    {"Nothing", ""sv},
    {"AnUnfinishedLine", "unfinished"sv},
    {"AWholeLine", "whole\n"sv},
    {"ALineAndAPiece", "whole\nand a piece"sv},
    {"AZeroByte", "a\0b\n"sv},
};

void PrintTo(const HalfCloseCase& c, std::ostream* os) { *os << c.name; }

class HalfClose : public testing::TestWithParam<std::tuple<const char*, HalfCloseCase>> {};

TEST_P(HalfClose, IsADepartureAnnouncedOnce) {
  const auto& [binary, c] = GetParam();
  auto s = Session::start(binary);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->add(), 1);
  ASSERT_EQ(s->add(), 2);
  ASSERT_TRUE((*s)[1].send(c.bytes));
  ASSERT_EQ(::shutdown((*s)[1].fd(), SHUT_WR), 0);
  const std::string want = said_then_left(binary, 1, c.bytes);
  for (const int id : {0, 2}) EXPECT_EQ((*s)[id].take(want.size()), want) << id;
  EXPECT_TRUE((*s)[1].wait_closed());
  EXPECT_EQ((*s)[1].pending(), "");
  (*s)[1].close();
  ASSERT_TRUE((*s)[0].send("marker\n"));
  EXPECT_EQ((*s)[2].take(relayed(0, "marker\n").size()), relayed(0, "marker\n"));
  EXPECT_EQ(s->add(), 3);
}

INSTANTIATE_TEST_SUITE_P(
    Relays, HalfClose,
    testing::Combine(testing::Values(PARLET_LIST_BIN, PARLET_TABLE_BIN),
                     testing::ValuesIn(kHalfCloseCases)),
    [](const testing::TestParamInfo<HalfClose::ParamType>& param) {
      return std::string(is_table(std::get<0>(param.param)) ? "Table" : "List") +
             std::get<1>(param.param).name;
    });

// 1,100 connections, one after the other, against a server whose descriptor limit is high (so
// the fd_set ceiling of 1,024 is what stops it) or was lowered to 64 while it runs. Each
// connection is either accepted, with the next id announced to client 0, or ended at once with
// no id used; the server then still relays, announces departures and accepts again.
struct StormCase {
  const char* name;
  rlim_t server_limit;  // 0: the high limit it inherited
};
const StormCase kStormCases[] = {{"HighDescriptorLimit", 0}, {"LowDescriptorLimit", 64}};

void PrintTo(const StormCase& c, std::ostream* os) { *os << c.name; }

class Storm : public testing::TestWithParam<std::tuple<const char*, StormCase>> {};

TEST_P(Storm, BeyondTheDescriptorCeilingServesTheClientsItHolds) {
  const auto& [binary, c] = GetParam();
  constexpr int kAttempts = 1100;
  if (raise_fd_limit(4096) < kAttempts + 100) {
    GTEST_SKIP() << "this process may not open " << kAttempts + 100 << " descriptors";
  }
  auto s = Session::start(binary);
  ASSERT_TRUE(s);
  if (c.server_limit != 0) {
    ASSERT_TRUE(lower_soft_limit(s->server().pid(), RLIMIT_NOFILE, c.server_limit));
  }
  Client& first = (*s)[0];
  std::vector<std::pair<int, Client>> held;  // id and connection
  int next_id = 1;
  int refused = 0;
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
      continue;
    }
    ASSERT_EQ(first.take(notice.size()), notice) << "connection " << attempt;
    held.emplace_back(next_id++, std::move(newcomer));
  }
  const int accepted = next_id - 1;
  EXPECT_GT(accepted, 0);
  EXPECT_GT(refused, 0) << "the ceiling was never reached";
  if (c.server_limit == 0) {
    EXPECT_LE(accepted, FD_SETSIZE);
  }

  // The last client held speaks: client 0 and a sample of the others get exactly the notices
  // of the later arrivals and then the line.
  auto& [last_id, last] = held.back();
  ASSERT_TRUE(last.send("still here\n"));
  EXPECT_EQ(first.take(relayed(last_id, "still here\n").size()), relayed(last_id, "still here\n"));
  for (std::size_t i = 0; i + 1 < held.size(); i += 97) {
    auto& [id, client] = held[i];
    std::string want;
    for (int later = id + 1; later <= accepted; ++later) want += arrived(later);
    want += relayed(last_id, "still here\n");
    EXPECT_TRUE(client.take(want.size()) == want) << "client " << id;
  }
  // Five leave: each is announced once; then there is room and the next id is used.
  std::string departures;
  for (std::size_t i = 0; i < 5; ++i) {
    departures += left(held[i].first);
    held[i].second.close();
  }
  EXPECT_EQ(first.take(departures.size()), departures);
  Client again(connect_once(s->port()));
  ASSERT_TRUE(again.valid());
  EXPECT_EQ(first.take(arrived(next_id).size()), arrived(next_id));
  std::printf("storm: server=%s limit=%s attempts=%d accepted=%d refused=%d ids=1..%d "
              "then %d\n",
              name_of(binary).c_str(), c.name, kAttempts, accepted, refused, accepted, next_id);
  held.clear();
}

INSTANTIATE_TEST_SUITE_P(
    Relays, Storm,
    testing::Combine(testing::Values(PARLET_LIST_BIN, PARLET_TABLE_BIN),
                     testing::ValuesIn(kStormCases)),
    [](const testing::TestParamInfo<Storm::ParamType>& param) {
      return std::string(is_table(std::get<0>(param.param)) ? "Table" : "List") +
             std::get<1>(param.param).name;
    });

// Allocation failure in the list relay at each place it allocates, made to happen by a
// preloaded allocator shim (sizes MIN-MAX fail after SKIP were served) or by lowering the
// server's address-space limit before its first read. Each ends in "Fatal error\n", status 1,
// and the end of every client's connection.
struct AllocationCase {
  const char* name;
  const char* fail_malloc;    // the shim's rule, or none
  bool limit_address_space;   // lower RLIMIT_AS just above what is mapped now
  int clients;                // clients settled before the trigger (client 0 included)
  std::string_view trigger;   // what client 1 sends, or nothing: client `clients` connects
};
const AllocationCase kAllocationCases[] = {
    // The 420,000-byte read buffer of the first read.
    {"ReadBuffer", "420001-420001/0", false, 3, "hello\n"},
    // The read buffer of the fourth read, once three were relayed.
    {"ReadBufferOfALaterRead", "420001-420001/3", false, 3, "hello\n"},
    // The record of the third client: only records are allocated while clients connect.
    {"ClientRecord", "16-64/3", false, 3, ""},
    // The read buffer again, this time because no mapping may grow: glibc serves the first
    // read buffer by mmap; after that it stays in the heap and no limit would touch it.
    {"ReadBufferPastTheAddressSpaceLimit", nullptr, true, 3, "hello\n"},
};

void PrintTo(const AllocationCase& c, std::ostream* os) { *os << c.name; }

class AllocationFailure : public testing::TestWithParam<AllocationCase> {};

TEST_P(AllocationFailure, EndsInTheFatalPathWithEveryConnectionClosed) {
#ifdef PARLET_SANITIZED
  GTEST_SKIP() << "the sanitizer's allocator comes before any preloaded one, and its shadow "
                  "memory needs more address space than any limit that could make malloc fail";
#else
  const AllocationCase& c = GetParam();
  std::optional<ScopedEnv> preload;
  std::optional<ScopedEnv> rule;
  if (c.fail_malloc != nullptr) {
    preload.emplace("LD_PRELOAD", PARLET_FAILING_MALLOC);
    rule.emplace("PARLET_FAIL_MALLOC", c.fail_malloc);
  }
  auto s = Session::start(PARLET_LIST_BIN);
  preload.reset();
  rule.reset();
  ASSERT_TRUE(s);
  for (int i = 1; i < c.clients; ++i) ASSERT_EQ(s->add(), i);
  // The later-read case: three lines go through first, each seen by client 0.
  if (std::string_view(c.name) == "ReadBufferOfALaterRead") {
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE((*s)[1].send("ok\n"));
      ASSERT_EQ((*s)[0].take(relayed(1, "ok\n").size()), relayed(1, "ok\n"));
      ASSERT_EQ((*s)[2].take(relayed(1, "ok\n").size()), relayed(1, "ok\n"));
    }
  }
  if (c.limit_address_space) {
    const long mapped = status_kib(s->server().pid(), "VmSize");
    ASSERT_GT(mapped, 0);
    // 64 KiB of room: enough for the exception, far short of a 420,000-byte buffer.
    ASSERT_TRUE(lower_soft_limit(s->server().pid(), RLIMIT_AS,
                                 static_cast<rlim_t>(mapped + 64) * 1024));
  }
  Client newcomer;
  if (c.trigger.empty()) {
    newcomer = Client(connect_once(s->port()));
  } else {
    ASSERT_TRUE((*s)[1].send(c.trigger));
  }
  for (std::size_t i = 0; i < s->size(); ++i) EXPECT_TRUE((*s)[i].wait_closed()) << "client " << i;
  if (newcomer.valid()) {
    EXPECT_TRUE(newcomer.wait_closed()) << "the newcomer";
  }
  const auto status = s->server().wait_exit(Clock::now() + kPatience);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "wait status " << *status;
  EXPECT_EQ(s->server().stderr_text(Clock::now() + kPatience), "Fatal error\n");
  // Nothing of the text whose relay failed reached anyone.
  for (std::size_t i = 0; i < s->size(); ++i) EXPECT_EQ((*s)[i].pending(), "") << "client " << i;
  std::printf("allocation: point=%s clients=%zu fatal_error=1 status=1\n", c.name,
              s->size() + (newcomer.valid() ? 1 : 0));
#endif
}

INSTANTIATE_TEST_SUITE_P(List, AllocationFailure, testing::ValuesIn(kAllocationCases),
                         [](const testing::TestParamInfo<AllocationCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace parlet::test
