// Load and soak against both relays, in phases (connect, churn, drain, check): about a thousand
// clients, a tenth sending, others joining and leaving throughout; nothing lost, memory flat.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/relay_suite.hpp"
#include "tests/support/server_control.hpp"
#include "tests/support/session.hpp"

namespace parlet::test {
namespace {

constexpr int kClients = 1000;      // connected at any time, the observer included
constexpr int kSenders = 100;       // ids 1..100; they never leave
constexpr auto kSendEvery = 700ms;  // per sender: about 143 lines a second in all
constexpr auto kChurnEvery = 25ms;  // one client leaves and a new one joins
constexpr auto kWarmUp = 3s;        // before the memory baseline is taken
// Growth of resident memory allowed after the warm-up. The list relay allocates a 420,001-byte
// read buffer per read and a record per client: one leaked read buffer exceeds this at once;
// a leak of records, a few dozen bytes each, is left to the memcheck run to find.
constexpr long kFlatKib = 192;

// Where two id sequences part: the sizes, the first index that differs and a few ids around it
// in each, since a long sequence is printed only in part.
std::string first_difference(const std::vector<int>& seen, const std::vector<int>& want) {
  std::size_t at = 0;
  while (at < seen.size() && at < want.size() && seen[at] == want[at]) ++at;
  auto around = [at](const std::vector<int>& v) {
    std::string out;
    for (std::size_t i = at >= 3 ? at - 3 : 0; i < v.size() && i < at + 4; ++i) {
      if (i == at) out.append("[");
      out.append(std::to_string(v[i]));
      out.append(i == at ? "] " : " ");
    }
    return out;
  };
  std::string text("seen ");
  text.append(std::to_string(seen.size())).append(" ids, wanted ");
  text.append(std::to_string(want.size())).append("; they part at index ");
  text.append(std::to_string(at)).append(": seen ...").append(around(seen));
  text.append("wanted ...").append(around(want));
  return text;
}

std::string payload(int id, int seq) {
  return std::to_string(seq) + " " +
         std::string(static_cast<std::size_t>(10 + id % 20), 'a' + static_cast<char>(seq % 26)) +
         "\n";
}

// What one receiver got from one sender: a run of sequence numbers that must have no gap.
struct SenderRun {
  int first = -1;
  int last = -1;
  long faults = 0;  // gaps, repeats and lines out of order
};

// One client of the run: its connection and what it has received (the support's Client), and
// what it got from each sender.
struct Peer {
  Client client;
  int id = -1;
  std::size_t used = 0;                      // how much of client.pending() is parsed
  std::optional<Clock::time_point> settled;  // when it received its first byte
  bool gone = false;
  std::vector<SenderRun> runs = std::vector<SenderRun>(kSenders);
};

struct Figures {
  long texts = 0;
  long malformed = 0;
  unsigned long long deliveries = 0;
};

// Takes every complete text out of the peer's buffer and checks it.
void parse(Peer& p, Figures& fig, std::vector<int>* arrivals, std::vector<int>* departures) {
  for (;;) {
    const std::string& buf = p.client.pending();
    const std::size_t nl = buf.find('\n', p.used);
    if (nl == std::string::npos) break;
    const std::string_view text(buf.data() + p.used, nl + 1 - p.used);
    p.used = nl + 1;
    ++fig.texts;
    int id = 0;
    int seq = 0;
    int consumed = 0;
    if (text.starts_with("client ") &&
        std::sscanf(text.data(), "client %d: %d%n", &id, &seq, &consumed) == 2 && id >= 1 &&
        id <= kSenders && text.substr(relayed(id, "").size()) == payload(id, seq)) {
      SenderRun& r = p.runs[static_cast<std::size_t>(id - 1)];
      if (r.first < 0) {
        r.first = seq;
      } else if (seq != r.last + 1) {
        ++r.faults;
      }
      r.last = seq;
      ++fig.deliveries;
    } else if (std::sscanf(text.data(), "server: client %d just arrived\n%n", &id, &consumed) ==
                   1 &&
               text == arrived(id)) {
      if (arrivals) arrivals->push_back(id);
    } else if (std::sscanf(text.data(), "server: client %d just left\n%n", &id, &consumed) == 1 &&
               text == left(id)) {
      if (departures) departures->push_back(id);
    } else {
      ++fig.malformed;
    }
  }
  if (p.used > 65536) {
    p.client.take(p.used);
    p.used = 0;
  }
}

// Everything the run keeps: the server, the clients by id and those that have left, and what
// has been sent and seen.
struct SoakRun {
  Session& session;
  // An epoll set rather than the support's poll-based read_any: with a thousand clients, poll
  // would scan every one of them at each of the run's thousands of wakes a second.
  Fd ep{::epoll_create1(EPOLL_CLOEXEC)};
  std::map<int, Peer> peers{};  // by id
  std::vector<Peer> finished{};
  Figures fig{};
  std::vector<int> arrivals{};  // as the observer (client 0) heard them
  std::vector<int> departures{};
  int next_id = 0;
  std::vector<std::vector<Clock::time_point>> sent{
      std::vector<std::vector<Clock::time_point>>(kSenders)};  // by sender, when each line went
  std::vector<int> left_ids{};
  std::set<int> reset_leavers{};  // closed with texts unread, so their close was a reset
  int joined = 0;
  long rss_base = -1;
  long rss_peak = 0;
};

void add_peer(SoakRun& run, Fd fd) {
  Peer& p = run.peers[run.next_id];
  p.id = run.next_id++;
  p.client = Client(std::move(fd));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u32 = static_cast<std::uint32_t>(p.id);
  ::epoll_ctl(run.ep.get(), EPOLL_CTL_ADD, p.client.fd(), &ev);
}

// Reads what `p` has and parses it; the observer's notices are kept as it heard them.
void read_peer(SoakRun& run, Peer& p) {
  if (!p.client.read_some(Clock::now())) {
    if (p.client.eof()) {
      ADD_FAILURE() << "the server ended client " << p.id << "'s connection";
      ::epoll_ctl(run.ep.get(), EPOLL_CTL_DEL, p.client.fd(), nullptr);
      p.gone = true;
    }
    return;
  }
  if (!p.settled) p.settled = Clock::now();
  const bool observer = p.id == 0;
  parse(p, run.fig, observer ? &run.arrivals : nullptr, observer ? &run.departures : nullptr);
}

// Reads whatever is ready, waiting at most `wait_ms`; how many clients had something.
int pump(SoakRun& run, int wait_ms) {
  epoll_event events[256];
  const int n = ::epoll_wait(run.ep.get(), events, 256, wait_ms);
  for (int i = 0; i < n; ++i) {
    const auto it = run.peers.find(static_cast<int>(events[i].data.u32));
    if (it != run.peers.end()) read_peer(run, it->second);
  }
  return std::max(n, 0);
}

// Connects the next `count` clients, all before any is waited for (the listen queue holds them
// all), and reads until the observer has the last one's arrival notice: the observer alone while
// the others only collect arrival notices, so as not to wake for each of them.
bool join(SoakRun& run, int count, bool observer_only) {
  for (int i = 0; i < count; ++i) {
    Fd fd = connect_once(run.session.port());
    if (!fd.valid()) return false;
    no_delay(fd.get());
    add_peer(run, std::move(fd));
  }
  const int id = run.next_id - 1;
  const auto deadline = Clock::now() + kPatience;
  while (run.arrivals.empty() || run.arrivals.back() != id) {
    if (Clock::now() > deadline) return false;
    if (!observer_only) {
      pump(run, 10);
    } else if (wait_for(run.peers[0].client.fd(), POLLIN, Clock::now() + 10ms)) {
      read_peer(run, run.peers[0]);
    }
  }
  return true;
}

// Connect: the session's client 0 becomes the observer, then the rest join eight at a time, and
// everyone takes the arrival notices collected meanwhile.
void connect_all(SoakRun& run) {
  add_peer(run, Fd(::dup(run.session[0].fd())));
  run.session[0].close();
  while (run.next_id < kClients) {
    ASSERT_TRUE(join(run, std::min(8, kClients - run.next_id), true))
        << "client " << run.next_id - 1 << " never arrived";
  }
  while (pump(run, 50) > 0) {
  }
}

// One of the clients that are neither the observer nor a sender leaves, and a new one joins.
void churn_once(SoakRun& run, std::mt19937& rng) {
  auto it = run.peers.lower_bound(kSenders + 1);
  std::advance(it, static_cast<long>(rng() % (run.peers.size() - kSenders - 1)));
  Peer leaver = std::move(it->second);
  run.peers.erase(it);
  ::epoll_ctl(run.ep.get(), EPOLL_CTL_DEL, leaver.client.fd(), nullptr);
  int unread = 0;
  if (::ioctl(leaver.client.fd(), FIONREAD, &unread) == 0 && unread > 0) {
    run.reset_leavers.insert(leaver.id);
  }
  leaver.client.close();
  run.left_ids.push_back(leaver.id);
  run.finished.push_back(std::move(leaver));
  ASSERT_TRUE(join(run, 1, false)) << "client " << run.next_id << " never arrived";
  ++run.joined;
}

// Churn: for `seconds`, every sender sends a line every kSendEvery, staggered, a client leaves
// and another joins every kChurnEvery, and the server's resident memory is sampled after the
// warm-up, while everyone reads.
void churn(SoakRun& run, long seconds) {
  std::mt19937 rng(12345);
  const auto start = Clock::now();
  const auto stop = start + std::chrono::seconds(seconds);
  auto next_churn = start + kChurnEvery;
  std::vector<Clock::time_point> next_send(kSenders);
  for (int s = 0; s < kSenders; ++s) {
    next_send[static_cast<std::size_t>(s)] = start + kSendEvery * s / kSenders;
  }
  auto next_sample = start + kWarmUp;
  const pid_t server = run.session.server().pid();
  while (Clock::now() < stop && !testing::Test::HasFailure()) {
    const auto now = Clock::now();
    for (int s = 0; s < kSenders; ++s) {
      auto& when = next_send[static_cast<std::size_t>(s)];
      if (now < when) continue;
      const int id = s + 1;
      auto& times = run.sent[static_cast<std::size_t>(s)];
      const std::string line = payload(id, static_cast<int>(times.size()));
      times.push_back(Clock::now());
      ASSERT_TRUE(run.peers[id].client.send(line)) << "sender " << id;
      when += kSendEvery;
    }
    if (now >= next_churn) {
      next_churn += kChurnEvery;
      ASSERT_NO_FATAL_FAILURE(churn_once(run, rng));
    }
    if (now >= next_sample) {
      next_sample += 500ms;
      const long rss = status_kib(server, "VmRSS");
      ASSERT_GT(rss, 0) << "the server has gone";
      if (run.rss_base < 0) run.rss_base = rss;
      run.rss_peak = std::max(run.rss_peak, rss);
    }
    pump(run, 2);
  }
}

// Drain: every reader still here must reach every sender's last line, and the observer every
// departure.
void drain(SoakRun& run) {
  const auto complete = [&] {
    for (auto& [id, p] : run.peers) {
      for (int s = 0; s < kSenders; ++s) {
        const auto& times = run.sent[static_cast<std::size_t>(s)];
        // Owed the sender's last line only if it had heard from the server before it was sent.
        if (s + 1 == id || times.empty() || !p.settled || *p.settled >= times.back()) continue;
        if (p.runs[static_cast<std::size_t>(s)].last < static_cast<int>(times.size()) - 1)
          return false;
      }
    }
    return run.departures.size() >= run.left_ids.size();
  };
  const auto deadline = Clock::now() + kPatience;
  while (!complete() && Clock::now() < deadline) pump(run, 10);
  run.rss_peak = std::max(run.rss_peak, status_kib(run.session.server().pid(), "VmRSS"));
}

// What the readers missed or got out of order, and how many lines went out.
struct Tally {
  unsigned long long lost = 0;
  long faults = 0;
  long lines = 0;
};

// Check: each reader, from each sender, must have an unbroken run from the first line sent after
// it first heard from the server, to the sender's last line if it stayed, else to its last.
Tally tally(const SoakRun& run) {
  Tally t;
  for (const auto& times : run.sent) t.lines += static_cast<long>(times.size());
  const auto check = [&](const Peer& p, bool stayed) {
    for (int s = 0; s < kSenders; ++s) {
      if (s + 1 == p.id) continue;
      const SenderRun& r = p.runs[static_cast<std::size_t>(s)];
      const auto& times = run.sent[static_cast<std::size_t>(s)];
      t.faults += r.faults;
      // A reader that never heard from the server (it joined as sending stopped) is owed
      // nothing, as in the drain.
      const int must_from =
          p.settled ? static_cast<int>(std::upper_bound(times.begin(), times.end(), *p.settled) -
                                       times.begin())
                    : static_cast<int>(times.size());
      const int must_to = stayed ? static_cast<int>(times.size()) - 1 : r.last;
      if (must_from > must_to) continue;
      if (r.first < 0) {
        t.lost += static_cast<unsigned long long>(must_to - must_from + 1);
        continue;
      }
      if (r.first > must_from) t.lost += static_cast<unsigned long long>(r.first - must_from);
      if (r.last < must_to) t.lost += static_cast<unsigned long long>(must_to - r.last);
    }
  };
  for (const auto& [id, p] : run.peers) check(p, true);
  for (const Peer& p : run.finished) check(p, false);
  return t;
}

class Soak : public testing::TestWithParam<Relay> {};

INSTANTIATE_TEST_SUITE_P(Relays, Soak, every_relay(), CaseName());

// Under churn, every reader gets every sender's lines from its first byte on, unbroken, the
// observer hears each arrival in id order and each departure once, and memory stays flat.
TEST_P(Soak, ThousandClientsWithChurnLoseNothing) {
  const Relay& relay = GetParam();
  if (raise_descriptor_limit(4096) < kClients + 200) GTEST_SKIP() << "too few descriptors allowed";
  long seconds = 25;
  if (const char* env = std::getenv("PARLET_SOAK_SECONDS")) seconds = std::max(5L, std::atol(env));
  auto session = Session::start(relay.path);
  ASSERT_TRUE(session);
  SoakRun run{.session = *session};
  ASSERT_NO_FATAL_FAILURE(connect_all(run));
  ASSERT_NO_FATAL_FAILURE(churn(run, seconds));
  drain(run);
  const Tally t = tally(run);

  std::vector<int> want_arrivals(static_cast<std::size_t>(run.next_id - 1));
  std::iota(want_arrivals.begin(), want_arrivals.end(), 1);
  EXPECT_EQ(run.arrivals, want_arrivals);
  // Every leaver announced exactly once. Their order is not the order of the closes: a leaver
  // that closes with texts unread resets its connection, which the server reads as an error and
  // announces only at its next read, a pass later; and leavers read in one pass are announced in
  // the server's order of service. With the churn catching up, two closes can fall in one pass.
  std::vector<int> departed = run.departures;
  std::vector<int> left_sorted = run.left_ids;
  std::sort(departed.begin(), departed.end());
  std::sort(left_sorted.begin(), left_sorted.end());
  EXPECT_EQ(departed, left_sorted) << first_difference(departed, left_sorted);
  EXPECT_EQ(run.fig.malformed, 0) << "texts that were not whole";
  EXPECT_EQ(t.faults, 0) << "gaps, repeats or lines out of order";
  EXPECT_EQ(t.lost, 0u);
  EXPECT_GT(t.lines, 0);
  ASSERT_GT(run.rss_base, 0);
  EXPECT_LE(run.rss_peak - run.rss_base, kFlatKib)
      << "resident memory grew from " << run.rss_base << " KiB to " << run.rss_peak << " KiB";
  std::printf(
      "soak: server=%s seconds=%ld clients=%d senders=%d joined=%d left=%zu ids=0..%d "
      "reset_closes=%zu lines=%ld deliveries=%llu lost=%llu malformed=%ld "
      "rss_after_warmup_kib=%ld rss_peak_kib=%ld\n",
      relay.program, seconds, kClients, kSenders, run.joined, run.left_ids.size(), run.next_id - 1,
      run.reset_leavers.size(), t.lines, run.fig.deliveries, t.lost, run.fig.malformed,
      run.rss_base, run.rss_peak);
  run.peers.clear();
  run.finished.clear();
}

}  // namespace
}  // namespace parlet::test
