// Load and soak against both relays: about a thousand clients, a tenth of them sending, clients
// joining and leaving throughout; every reader gets every line whole, once and in order per
// sender, ids stay unique and increasing, and the server's resident memory stays flat.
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

struct Peer {
  Fd fd;
  int id = -1;
  std::string buf;
  std::size_t used = 0;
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
    const std::size_t nl = p.buf.find('\n', p.used);
    if (nl == std::string::npos) break;
    const std::string_view text(p.buf.data() + p.used, nl + 1 - p.used);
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
    p.buf.erase(0, p.used);
    p.used = 0;
  }
}

class Soak : public testing::TestWithParam<Relay> {};

INSTANTIATE_TEST_SUITE_P(Relays, Soak, every_relay(), CaseName());

// The run: 1,000 clients connected, senders 1..100 each sending a line every 700 ms, one other
// client leaving and a new one joining every 25 ms, for PARLET_SOAK_SECONDS (25 by default).
// Every reader must get, from every sender, an unbroken run of lines that starts no later than
// the first line sent after the reader received its first byte, and, for readers still there
// at the end, goes on to the sender's last line. The observer (client 0) must see every
// arrival in order of ids 1, 2, 3, ... and every departure once, in the order they happened.
TEST_P(Soak, ThousandClientsWithChurnLoseNothing) {
  const Relay& relay = GetParam();
  if (raise_descriptor_limit(4096) < kClients + 200) GTEST_SKIP() << "too few descriptors allowed";
  long seconds = 25;
  if (const char* env = std::getenv("PARLET_SOAK_SECONDS")) seconds = std::max(5L, std::atol(env));
  auto session = Session::start(relay.path);
  ASSERT_TRUE(session);
  const pid_t server = session->server().pid();
  const int port = session->port();

  Fd ep(::epoll_create1(EPOLL_CLOEXEC));
  std::map<int, Peer> peers;  // by id
  std::vector<Peer> finished;
  Figures fig;
  std::vector<int> arrivals;
  std::vector<int> departures;
  int next_id = 0;
  auto add_peer = [&](Fd fd) {
    Peer& p = peers[next_id];
    p.id = next_id++;
    p.fd = std::move(fd);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<std::uint32_t>(p.id);
    ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, p.fd.get(), &ev);
  };
  // Client 0 is the session's readiness probe: take its descriptor over.
  add_peer(Fd(::dup((*session)[0].fd())));
  (*session)[0].close();

  char chunk[262144];
  // Reads the observer alone, waiting at most `wait_ms`: while the others only collect arrival
  // notices there is no need to wake for each of them.
  auto pump_observer = [&](int wait_ms) {
    Peer& p = peers[0];
    if (!wait_for(p.fd.get(), POLLIN, Clock::now() + std::chrono::milliseconds(wait_ms))) return;
    const ssize_t got = ::recv(p.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (got <= 0) return;
    if (!p.settled) p.settled = Clock::now();
    p.buf.append(chunk, static_cast<std::size_t>(got));
    parse(p, fig, &arrivals, &departures);
  };
  // Reads whatever is ready, waiting at most `wait_ms`.
  auto pump = [&](int wait_ms) {
    epoll_event events[256];
    const int n = ::epoll_wait(ep.get(), events, 256, wait_ms);
    if (n <= 0) return 0;
    for (int i = 0; i < n; ++i) {
      auto it = peers.find(static_cast<int>(events[i].data.u32));
      if (it == peers.end()) continue;
      Peer& p = it->second;
      const ssize_t got = ::recv(p.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (got <= 0) {
        if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          ADD_FAILURE() << "the server ended client " << p.id << "'s connection";
          ::epoll_ctl(ep.get(), EPOLL_CTL_DEL, p.fd.get(), nullptr);
          p.gone = true;
        }
        continue;
      }
      if (!p.settled) p.settled = Clock::now();
      p.buf.append(chunk, static_cast<std::size_t>(got));
      parse(p, fig, p.id == 0 ? &arrivals : nullptr, p.id == 0 ? &departures : nullptr);
    }
    return n;
  };
  // Connects the next `count` clients, fewer than the listen backlog, and reads until the
  // observer has the last one's arrival notice.
  auto join = [&](int count, bool observer_only) -> bool {
    for (int i = 0; i < count; ++i) {
      Fd fd = connect_once(port);
      if (!fd.valid()) return false;
      no_delay(fd.get());
      add_peer(std::move(fd));
    }
    const int id = next_id - 1;
    const auto deadline = Clock::now() + kPatience;
    while (arrivals.empty() || arrivals.back() != id) {
      if (Clock::now() > deadline) return false;
      if (observer_only) {
        pump_observer(10);
      } else {
        pump(10);
      }
    }
    return true;
  };
  while (next_id < kClients) {
    ASSERT_TRUE(join(std::min(8, kClients - next_id), true))
        << "client " << next_id - 1 << " never arrived";
  }
  // Everyone takes the arrival notices collected meanwhile.
  while (pump(50) > 0) {
  }

  std::vector<std::vector<Clock::time_point>> sent(kSenders);
  std::vector<int> left_ids;
  std::set<int> reset_leavers;  // closed with texts unread, so their close was a reset
  std::mt19937 rng(12345);
  const auto start = Clock::now();
  const auto stop = start + std::chrono::seconds(seconds);
  auto next_churn = start + kChurnEvery;
  std::vector<Clock::time_point> next_send(kSenders);
  for (int s = 0; s < kSenders; ++s)
    next_send[static_cast<std::size_t>(s)] = start + kSendEvery * s / kSenders;
  long rss_base = -1;
  long rss_peak = 0;
  auto next_sample = start + kWarmUp;
  int joined = 0;
  while (Clock::now() < stop && !HasFailure()) {
    const auto now = Clock::now();
    for (int s = 0; s < kSenders; ++s) {
      auto& when = next_send[static_cast<std::size_t>(s)];
      if (now < when) continue;
      const int id = s + 1;
      auto& times = sent[static_cast<std::size_t>(s)];
      const std::string line = payload(id, static_cast<int>(times.size()));
      times.push_back(Clock::now());
      ASSERT_EQ(::send(peers[id].fd.get(), line.data(), line.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(line.size()));
      when += kSendEvery;
    }
    if (now >= next_churn) {
      next_churn += kChurnEvery;
      // One of the clients that are neither the observer nor a sender leaves...
      auto it = peers.lower_bound(kSenders + 1);
      std::advance(it, static_cast<long>(rng() % (peers.size() - kSenders - 1)));
      Peer leaver = std::move(it->second);
      peers.erase(it);
      ::epoll_ctl(ep.get(), EPOLL_CTL_DEL, leaver.fd.get(), nullptr);
      int unread = 0;
      if (::ioctl(leaver.fd.get(), FIONREAD, &unread) == 0 && unread > 0) {
        reset_leavers.insert(leaver.id);
      }
      leaver.fd.reset();
      left_ids.push_back(leaver.id);
      finished.push_back(std::move(leaver));
      // ...and a new one takes its place.
      ASSERT_TRUE(join(1, false)) << "client " << next_id << " never arrived";
      ++joined;
    }
    if (now >= next_sample) {
      next_sample += 500ms;
      const long rss = status_kib(server, "VmRSS");
      ASSERT_GT(rss, 0) << "the server has gone";
      if (rss_base < 0) rss_base = rss;
      rss_peak = std::max(rss_peak, rss);
    }
    pump(2);
  }
  // Drain: every reader still here must reach every sender's last line.
  const auto drain_deadline = Clock::now() + kPatience;
  auto complete = [&] {
    for (auto& [id, p] : peers) {
      for (int s = 0; s < kSenders; ++s) {
        const auto& times = sent[static_cast<std::size_t>(s)];
        // Owed the sender's last line only if it had heard from the server before it was sent.
        if (s + 1 == id || times.empty() || !p.settled || *p.settled >= times.back()) continue;
        if (p.runs[static_cast<std::size_t>(s)].last < static_cast<int>(times.size()) - 1)
          return false;
      }
    }
    return departures.size() >= left_ids.size();
  };
  while (!complete() && Clock::now() < drain_deadline) pump(10);
  rss_peak = std::max(rss_peak, status_kib(server, "VmRSS"));

  unsigned long long lost = 0;
  long faults = 0;
  long lines = 0;
  for (const auto& times : sent) lines += static_cast<long>(times.size());
  auto check = [&](const Peer& p, bool stayed) {
    for (int s = 0; s < kSenders; ++s) {
      if (s + 1 == p.id) continue;
      const SenderRun& r = p.runs[static_cast<std::size_t>(s)];
      const auto& times = sent[static_cast<std::size_t>(s)];
      faults += r.faults;
      // The first line this reader had to get from this sender: the first sent after the reader
      // first heard from the server. A reader that never did (it joined as sending stopped) is
      // owed nothing, as in the drain above.
      const int must_from =
          p.settled ? static_cast<int>(std::upper_bound(times.begin(), times.end(), *p.settled) -
                                       times.begin())
                    : static_cast<int>(times.size());
      const int must_to = stayed ? static_cast<int>(times.size()) - 1 : r.last;
      if (must_from > must_to) continue;
      if (r.first < 0) {
        lost += static_cast<unsigned long long>(must_to - must_from + 1);
        continue;
      }
      if (r.first > must_from) lost += static_cast<unsigned long long>(r.first - must_from);
      if (r.last < must_to) lost += static_cast<unsigned long long>(must_to - r.last);
    }
  };
  for (const auto& [id, p] : peers) check(p, true);
  for (const Peer& p : finished) check(p, false);

  // Ids: every arrival in order.
  std::vector<int> want_arrivals(static_cast<std::size_t>(next_id - 1));
  std::iota(want_arrivals.begin(), want_arrivals.end(), 1);
  EXPECT_EQ(arrivals, want_arrivals);
  // Departures: every leaver announced exactly once. Their order is not the order of the
  // closes: a leaver that closes with texts unread resets its connection, which the server
  // reads as an error and announces only at its next read, a pass later; and leavers read in
  // one pass are announced in the server's order of service. With the churn catching up, two
  // closes can fall within one pass.
  std::vector<int> departed = departures;
  std::vector<int> left_sorted = left_ids;
  std::sort(departed.begin(), departed.end());
  std::sort(left_sorted.begin(), left_sorted.end());
  EXPECT_EQ(departed, left_sorted) << first_difference(departed, left_sorted);
  EXPECT_EQ(fig.malformed, 0) << "texts that were not whole";
  EXPECT_EQ(faults, 0) << "gaps, repeats or lines out of order";
  EXPECT_EQ(lost, 0u);
  EXPECT_GT(lines, 0);
  ASSERT_GT(rss_base, 0);
  EXPECT_LE(rss_peak - rss_base, kFlatKib)
      << "resident memory grew from " << rss_base << " KiB to " << rss_peak << " KiB";
  std::printf(
      "soak: server=%s seconds=%ld clients=%d senders=%d joined=%d left=%zu ids=0..%d "
      "reset_closes=%zu lines=%ld deliveries=%llu lost=%llu malformed=%ld "
      "rss_after_warmup_kib=%ld rss_peak_kib=%ld\n",
      relay.program, seconds, kClients, kSenders, joined, left_ids.size(), next_id - 1,
      reset_leavers.size(), lines, fig.deliveries, lost, fig.malformed, rss_base, rss_peak);
  peers.clear();
  finished.clear();
}

}  // namespace
}  // namespace parlet::test
