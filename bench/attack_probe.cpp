// attack_probe: what clients that never read cost the readers that keep the rule. Two modes:
// `cuts` counts, over fresh servers, how often a reader that takes the pass well within the
// second is cut off when K stuck clients share the pass with it; `sustained` runs an attacker
// that keeps one stuck client in every pass and measures what a well-behaved line then waits.
// SPDX-License-Identifier: MIT
//
// usage: attack_probe SERVER_BINARY cuts NONREADERS BYTES_PER_SENDER [RUNS]
//        attack_probe SERVER_BINARY sustained SECONDS
// cuts: per run a fresh server, a fast reader, a reader paced at 20 MB/s (1 MB every 50 ms), K
// stuck clients (a receive buffer of 1 byte and segments of 536, so that their connections are
// full at once) and 80 senders, who read too; the server is stopped while every sender writes
// BYTES_PER_SENDER in lines of 980 bytes, then continued, so that one pass holds 80 times that
// for everyone (59,780 makes 4.8 MB, 119,560 makes 9.6 MB). Prints a line per run and a summary:
// how many runs cut the paced reader off, and the fast one.
// sustained: an observer, four readers, the attacker's sender and one stuck client at a time:
// as soon as the last stuck client is gone a new one connects and the sender sends 50 KB, so that
// every pass has one stuck client in it; a well-behaved client sends a line every 100 ms. Prints
// the time each line took to reach each reader (p50, p99, max) and how many stuck clients came.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/flood.hpp"
#include "tests/support/framing_model.hpp"
#include "tests/support/process.hpp"
#include "tests/support/server_control.hpp"
#include "tests/support/session.hpp"
#include "tests/support/sockets.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace test = parlet::test;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "attack_probe: %s\n", what);
  std::exit(2);
}

// The server, started on a free port, killed and reaped when the run ends (test::Process).
struct server_run {
  int port = test::free_port();
  test::Process process;
  explicit server_run(const char* binary)
      : process(test::Process::spawn(binary, {std::to_string(port)})) {
    if (port < 0) fail("no free port");
  }
};

// A connection to the server, tried until it listens. A stuck client asks for the smallest
// receive buffer and segments before it connects.
test::Fd connect_to(int port, bool stuck = false, int receive_buffer = 0) {
  for (int attempt = 0; attempt < 400; ++attempt) {
    test::Fd fd =
        stuck ? test::connect_once(port, 1, 536) : test::connect_once(port, receive_buffer);
    if (fd.valid()) return fd;
    std::this_thread::sleep_for(10ms);
  }
  fail("cannot connect");
}

// Reads a connection as it comes on a thread of its own, counting its bytes and the notices and
// texts it is watched for; the tail a text could straddle is kept between reads.
struct reader {
  test::Fd fd;
  std::atomic<std::size_t> received{0};
  std::atomic<bool> ended{false};
  std::atomic<int> last_arrival{-1};
  std::atomic<long> departures{0};
  // For the sustained mode: when each numbered line from client `line_from` first came.
  int line_from = -1;
  std::mutex mu;
  std::vector<Clock::time_point> line_at;
  std::thread thread;

  void start() {
    thread = std::thread([this] { run(); });
  }
  void run() {
    std::vector<char> buf(1 << 16);
    std::string seen;
    const std::string line_start =
        line_from < 0 ? std::string() : "client " + std::to_string(line_from) + ": line ";
    for (;;) {
      const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
      if (n <= 0) {
        ended = true;
        return;
      }
      received += static_cast<std::size_t>(n);
      seen.append(buf.data(), static_cast<std::size_t>(n));
      std::size_t done = 0;
      for (std::size_t end; (end = seen.find('\n', done)) != std::string::npos; done = end + 1) {
        const std::string_view text(seen.data() + done, end - done);
        constexpr std::string_view kServer = "server: client ";
        if (text.starts_with(kServer) && text.ends_with(" just arrived")) {
          last_arrival = std::atoi(text.data() + kServer.size());
        } else if (text.starts_with(kServer) && text.ends_with(" just left")) {
          ++departures;
        } else if (!line_start.empty() && text.starts_with(line_start)) {
          const auto k = static_cast<std::size_t>(std::atol(text.data() + line_start.size()));
          const std::lock_guard lock(mu);
          if (line_at.size() <= k) line_at.resize(k + 1);
          if (line_at[k] == Clock::time_point{}) line_at[k] = Clock::now();
        }
      }
      seen.erase(0, done);
      // A relayed line has no bound on its length: of an unfinished one, keep only what the
      // texts watched for could need.
      if (seen.size() > 256) seen.erase(0, seen.size() - 256);
    }
  }
  ~reader() {
    if (fd.valid()) ::shutdown(fd.get(), SHUT_RDWR);
    if (thread.joinable()) thread.join();
  }
};

// Waits until `watcher` has seen client `id` arrive, so that ids follow the order of connection.
void wait_arrival(const reader& watcher, int id) {
  const auto deadline = Clock::now() + 10s;
  while (watcher.last_arrival < id) {
    if (Clock::now() > deadline) fail("a client was not announced");
    std::this_thread::sleep_for(1ms);
  }
}

// One run of the cuts mode: whether the paced reader, and the fast one, were cut off.
struct cut_result {
  bool paced_cut;
  bool fast_cut;
  std::size_t pass_bytes;
  double seconds;  // from the server's continuing until both readers had the pass or one ended
};

cut_result run_cuts(const char* binary, int stuck_count, std::size_t per_sender) {
  constexpr int kSenders = 80;
  constexpr std::size_t kLine = 980;
  server_run server(binary);
  reader fast;
  fast.fd = connect_to(server.port);
  fast.start();
  reader paced_watch;  // only its descriptor is used: the paced thread reads it
  // Its receive buffer is fixed, as a terminal's or a pipe's reader has one, so that the server
  // cannot hand it the whole pass at once and has to wait for it.
  paced_watch.fd = connect_to(server.port, false, 256 * 1024);
  wait_arrival(fast, 1);
  int id = 2;
  std::vector<test::Fd> stuck;
  for (int i = 0; i < stuck_count; ++i) {
    stuck.push_back(connect_to(server.port, true));
    wait_arrival(fast, id++);
  }
  std::vector<test::Fd> senders;
  std::vector<int> sender_fds;
  for (int i = 0; i < kSenders; ++i) {
    senders.push_back(connect_to(server.port));
    sender_fds.push_back(senders.back().get());
    wait_arrival(fast, id++);
  }
  // Every text so far is in: what the paced reader receives from here on is the pass.
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> paced_got{0};
  std::atomic<bool> paced_ended{false};
  std::thread paced([&] {
    // 1 MB every 50 ms, until its connection ends or the run stops.
    test::read_paced(paced_watch.fd.get(), SIZE_MAX, 1000000, 50ms, stop, &paced_got);
    paced_ended = !stop;
  });
  std::vector<std::thread> drainers;
  for (int t = 0; t < 4; ++t) {
    std::vector<int> share;
    for (std::size_t i = static_cast<std::size_t>(t); i < sender_fds.size(); i += 4) {
      share.push_back(sender_fds[i]);
    }
    drainers.emplace_back([share, &stop] { test::discard_until(share, stop); });
  }

  const std::string lines = test::filler_lines(per_sender, kLine);
  const std::size_t fast_before = fast.received;
  {
    const test::Paused paused(server.process.pid());
    for (const test::Fd& s : senders) {
      if (::send(s.get(), lines.data(), lines.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(lines.size())) {
        fail("a sender could not hand over its lines");
      }
    }
  }
  const auto continued = Clock::now();
  // What each of the two readers is owed: every sender's lines with the prefix.
  std::size_t pass = 0;
  for (int from = 2 + stuck_count; from < id; ++from) {
    pass += (lines.size() / kLine) * (test::relayed(from, "").size() + kLine);
  }
  const auto deadline = Clock::now() + 30s;
  while ((fast.received - fast_before < pass || paced_got < pass) && !paced_ended && !fast.ended &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  const cut_result result{paced_ended || paced_got < pass, fast.ended.load(), pass,
                          std::chrono::duration<double>(Clock::now() - continued).count()};
  stop = true;
  paced.join();
  for (std::thread& t : drainers) t.join();
  return result;
}

int cuts_mode(const char* binary, int stuck_count, std::size_t per_sender, int runs) {
  int paced_cut = 0;
  int fast_cut = 0;
  std::size_t pass = 0;
  for (int run = 0; run < runs; ++run) {
    const cut_result r = run_cuts(binary, stuck_count, per_sender);
    pass = r.pass_bytes;
    paced_cut += r.paced_cut ? 1 : 0;
    fast_cut += r.fast_cut ? 1 : 0;
    std::printf("run %d: paced_cut=%d fast_cut=%d seconds=%.2f\n", run + 1, r.paced_cut ? 1 : 0,
                r.fast_cut ? 1 : 0, r.seconds);
    std::fflush(stdout);
  }
  std::printf(
      "cuts: server=%s nonreaders=%d bytes_per_sender=%zu pass_bytes=%zu runs=%d "
      "paced_20MBps_cut=%d fast_cut=%d\n",
      binary, stuck_count, per_sender, pass, runs, paced_cut, fast_cut);
  return 0;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

int sustained_mode(const char* binary, int seconds) {
  server_run server(binary);
  reader observer;
  observer.fd = connect_to(server.port);
  observer.start();
  constexpr int kReaders = 4;
  constexpr int kPolite = 1 + kReaders;
  constexpr int kAttacker = kPolite + 1;
  std::vector<std::unique_ptr<reader>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<reader>());
    readers.back()->line_from = kPolite;
    readers.back()->fd = connect_to(server.port);
    wait_arrival(observer, i + 1);
    readers.back()->start();
  }
  test::Fd polite = connect_to(server.port);
  wait_arrival(observer, kPolite);
  test::Fd attacker = connect_to(server.port);
  wait_arrival(observer, kAttacker);
  std::atomic<bool> stop{false};
  std::thread drain_both([&] { test::discard_until({polite.get(), attacker.get()}, stop); });

  // The attacker: one stuck client at a time, each given a burst as soon as it is announced.
  std::atomic<int> stuck_clients{0};
  std::thread attack([&] {
    const std::string burst = test::filler_lines(50000, 1000, 'a');
    int id = kAttacker + 1;
    // Kept open: a stuck client leaves only when the server cuts it off.
    std::vector<test::Fd> stuck;
    while (!stop) {
      const long gone_before = observer.departures;
      stuck.push_back(connect_to(server.port, true));
      wait_arrival(observer, id++);
      ++stuck_clients;
      if (::send(attacker.get(), burst.data(), burst.size(), MSG_NOSIGNAL) < 0) return;
      // It is gone once the observer hears it leave.
      while (!stop && observer.departures == gone_before) std::this_thread::sleep_for(1ms);
    }
  });

  std::vector<Clock::time_point> sent;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  for (auto next = Clock::now(); next < end; next += 100ms) {
    std::this_thread::sleep_until(next);
    const std::string line = "line " + std::to_string(sent.size()) + "\n";
    sent.push_back(Clock::now());
    if (::send(polite.get(), line.data(), line.size(), MSG_NOSIGNAL) < 0) fail("polite send");
  }
  // The last lines have a few seconds to arrive.
  std::this_thread::sleep_for(3s);
  stop = true;
  attack.join();
  drain_both.join();
  std::vector<double> waits;
  std::size_t missed = 0;
  for (const auto& r : readers) {
    const std::lock_guard lock(r->mu);
    for (std::size_t k = 0; k < sent.size(); ++k) {
      if (k >= r->line_at.size() || r->line_at[k] == Clock::time_point{}) {
        ++missed;
        continue;
      }
      waits.push_back(std::chrono::duration<double>(r->line_at[k] - sent[k]).count());
    }
  }
  int readers_cut = 0;
  for (const auto& r : readers) readers_cut += r->ended ? 1 : 0;
  std::printf(
      "sustained: server=%s seconds=%d lines=%zu readers=%d stuck_clients=%d "
      "line_wait_p50_s=%.3f p99_s=%.3f max_s=%.3f missed=%zu readers_cut=%d\n",
      binary, seconds, sent.size(), kReaders, stuck_clients.load(), percentile(waits, 0.5),
      percentile(waits, 0.99), waits.empty() ? 0.0 : *std::max_element(waits.begin(), waits.end()),
      missed, readers_cut);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc >= 3 ? argv[2] : "";
  ::signal(SIGPIPE, SIG_IGN);
  test::raise_descriptor_limit(4096);
  if (mode == "cuts" && (argc == 5 || argc == 6)) {
    return cuts_mode(argv[1], std::atoi(argv[3]), std::strtoul(argv[4], nullptr, 10),
                     argc == 6 ? std::atoi(argv[5]) : 10);
  }
  if (mode == "sustained" && argc == 4) return sustained_mode(argv[1], std::atoi(argv[3]));
  fail(
      "usage: attack_probe SERVER_BINARY cuts NONREADERS BYTES_PER_SENDER [RUNS]\n"
      "       attack_probe SERVER_BINARY sustained SECONDS");
}
