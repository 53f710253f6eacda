// stall_probe: how long clients that never read hold up a relay. N such clients and two fast
// readers are connected; 80 senders hand the stopped server 60 KB each, so that one pass holds
// 4.8 MB for everyone; 0.2 s after the server goes on, a well-behaved client sends a line (and
// again every 50 ms, until both readers have one).
// SPDX-License-Identifier: MIT
//
// usage: stall_probe SERVER_BINARY NONREADERS [--senders-never-read | --staggered |
//                                              --read-then-stop | --steady]
// With --senders-never-read the clients that never read are 40 senders of 120 KB each instead,
// and the server is not stopped: NONREADERS is then ignored. With --staggered the clients that
// never read ask for receive buffers of different sizes, the i-th of N for 4 KiB + i MiB / N,
// so that their connections fill in different deliveries of the pass. With --read-then-stop
// they ask for 4 KiB receive buffers and read part of the pass before they stop, the i-th
// (from 1) i times 300,000 bytes, so that each stops in a delivery of its own choosing. With
// --steady they never stop: each asks for a 4 KiB receive buffer and reads 16 KiB every 50 ms
// (320 KiB a second) for good, so the server has to wait for them throughout the pass.
// Prints one line: the seconds from that line's send until each reader had it, and how many of
// the clients that never read the first reader saw leave.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/session.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kGiveUp = 120s;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "stall_probe: %s\n", what);
  std::exit(2);
}

// A connection to the server, tried until it listens.
int connect_to(int port, int rcvbuf = 0) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    parlet::test::Fd fd = parlet::test::connect_once(port, rcvbuf);
    if (fd.valid()) return fd.release();
    std::this_thread::sleep_for(25ms);
  }
  fail("cannot connect");
}

// A client that reads everything as it comes, and notes when a text first appears.
struct reader {
  int fd = -1;
  std::string seen;  // only the tail that a text could straddle is kept
  std::atomic<long> departures{0};
  std::atomic<bool> ended{false};
  std::atomic<std::size_t> received{0};
  std::atomic<int> last_arrival{-1};
  std::atomic<Clock::rep> marker_at{0};
  std::thread thread;

  void run() {
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ended = true;
        return;
      }
      received += static_cast<std::size_t>(n);
      seen.append(buf, static_cast<std::size_t>(n));
      for (std::size_t at; (at = seen.find(" just left\n")) != std::string::npos;) {
        ++departures;
        seen.erase(0, at + 1);
      }
      constexpr std::string_view kArrival = "server: client ";
      for (std::size_t at; (at = seen.find(kArrival)) != std::string::npos;) {
        const std::size_t end = seen.find(" just arrived\n", at);
        if (end == std::string::npos) break;
        last_arrival = std::atoi(seen.c_str() + at + kArrival.size());
        seen.erase(0, end + 1);
      }
      if (seen.find("client 2: marker ") != std::string::npos && marker_at == 0) {
        marker_at = Clock::now().time_since_epoch().count();
      }
      if (seen.size() > 256) seen.erase(0, seen.size() - 256);
    }
  }
};

// Connects one more client and waits until the first reader has seen it arrive, so that ids
// follow the order of connection.
// A receive buffer of `rcvbuf` bytes is asked for if it is not 0.
int add_client(int port, reader& watcher, int id, int rcvbuf = 0) {
  const int fd = connect_to(port, rcvbuf);
  const auto deadline = Clock::now() + 10s;
  while (watcher.last_arrival < id) {
    if (Clock::now() > deadline) fail("a client was not announced");
    std::this_thread::sleep_for(1ms);
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    fail(
        "usage: stall_probe SERVER_BINARY NONREADERS [--senders-never-read | --staggered | "
        "--read-then-stop | --steady]");
  }
  const std::string_view mode = argc == 4 ? argv[3] : "";
  if (argc == 4 && mode != "--senders-never-read" && mode != "--staggered" &&
      mode != "--read-then-stop" && mode != "--steady") {
    fail(
        "the third argument must be --senders-never-read, --staggered, --read-then-stop or "
        "--steady");
  }
  const bool senders_read = mode != "--senders-never-read";
  const bool staggered = mode == "--staggered";
  const bool read_then_stop = mode == "--read-then-stop";
  const bool steady = mode == "--steady";
  constexpr std::size_t kReadStep = 300000;
  const int kSenders = senders_read ? 80 : 40;
  const std::size_t kPerSender = senders_read ? 60000 : 120000;
  const int nonreaders = senders_read ? std::atoi(argv[2]) : kSenders;
  const int port = parlet::test::free_port();
  if (port < 0) fail("no free port");
  const pid_t server = ::fork();
  if (server == 0) {
    const std::string port_text = std::to_string(port);
    ::execl(argv[1], argv[1], port_text.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ::alarm(static_cast<unsigned>(kGiveUp.count()));

  reader readers[2];
  readers[0].fd = connect_to(port);
  readers[0].thread = std::thread([&] { readers[0].run(); });
  readers[1].fd = add_client(port, readers[0], 1);
  readers[1].thread = std::thread([&] { readers[1].run(); });
  const int polite = add_client(port, readers[0], 2);
  std::vector<int> others;
  int id = 3;
  for (int i = 0; senders_read && i < nonreaders; ++i) {
    int rcvbuf = 0;
    if (staggered) rcvbuf = 4096 + static_cast<int>((std::int64_t{1} << 20) * i / nonreaders);
    if (read_then_stop || steady) rcvbuf = 4096;
    others.push_back(add_client(port, readers[0], id++, rcvbuf));
  }
  std::vector<int> senders;
  for (int i = 0; i < kSenders; ++i) senders.push_back(add_client(port, readers[0], id++));

  // The senders read too, and throw away what they get: only the clients counted as such
  // never read.
  std::atomic<bool> done{false};
  std::thread drain([&] {
    std::vector<pollfd> fds;
    for (int fd : senders) fds.push_back(pollfd{senders_read ? fd : -1, POLLIN, 0});
    fds.push_back(pollfd{polite, POLLIN, 0});
    char buf[1 << 16];
    while (!done) {
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (pollfd& p : fds) {
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        if (::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT) == 0) p.fd = -1;
      }
    }
  });

  // Each client that reads and then stops takes its share of the pass, then reads no more; each
  // steady client takes 16 KiB every 50 ms until the probe ends.
  std::vector<std::thread> partial;
  for (std::size_t i = 0; (read_then_stop || steady) && i < others.size(); ++i) {
    partial.emplace_back([&done, fd = others[i], budget = (i + 1) * kReadStep, steady] {
      if (steady) {
        parlet::test::read_paced(fd, SIZE_MAX, 16 * 1024, 50ms, done);
      } else {
        parlet::test::read_paced(fd, budget, 64 * 1024, 0ms, done);
      }
    });
  }

  std::string lines;
  while (lines.size() + 1000 <= kPerSender) lines += std::string(999, 'x') + "\n";
  if (senders_read) ::kill(server, SIGSTOP);
  for (int fd : senders) {
    if (::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(lines.size())) {
      fail("a sender could not hand over its lines");
    }
  }
  if (senders_read) ::kill(server, SIGCONT);
  std::this_thread::sleep_for(200ms);
  // A reader that was full when the server last looked misses a line, so the line is sent
  // again every 50 ms until both readers have one; the time counts from the first.
  const auto sent = Clock::now();
  std::thread resend([&] {
    for (int k = 0; readers[0].marker_at == 0 || readers[1].marker_at == 0; ++k) {
      if (Clock::now() - sent > kGiveUp || readers[0].ended || readers[1].ended) return;
      const std::string line = "marker " + std::to_string(k) + "\n";
      if (::send(polite, line.data(), line.size(), MSG_NOSIGNAL) < 0) return;
      std::this_thread::sleep_for(50ms);
    }
  });

  double after[2];
  for (int r = 0; r < 2; ++r) {
    while (readers[r].marker_at == 0) {
      if (readers[r].ended) {
        resend.join();
        std::fprintf(stderr, "stall_probe: reader %d cut off after %zu bytes\n", r,
                     readers[r].received.load());
        std::exit(1);
      }
      if (Clock::now() - sent > kGiveUp) {
        resend.join();
        fail("the line never arrived");
      }
      std::this_thread::sleep_for(1ms);
    }
    const Clock::time_point at{Clock::duration{readers[r].marker_at.load()}};
    after[r] = std::chrono::duration<double>(at - sent).count();
  }
  resend.join();
  // The departures of the clients that never read reach the readers before or with the line,
  // or in the passes just after it.
  const auto settle = Clock::now() + 3s;
  while (readers[0].departures < nonreaders && Clock::now() < settle) {
    std::this_thread::sleep_for(5ms);
  }
  std::printf(
      "stall: server=%s nonreaders=%d senders=%d bytes_per_sender=%zu "
      "line_after_s=%.2f/%.2f nonreaders_left=%ld\n",
      argv[1], nonreaders, kSenders, lines.size(), after[0], after[1],
      readers[0].departures.load());
  done = true;
  drain.join();
  for (std::thread& t : partial) t.join();
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  for (reader& r : readers) ::shutdown(r.fd, SHUT_RDWR);
  for (reader& r : readers) r.thread.join();
  return 0;
}
