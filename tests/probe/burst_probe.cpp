// burst_probe: what a relay makes of many connections at once. Clients connect together (or in
// a tight loop), and the probe tells how many were numbered, how many ended at once and how
// many were left connected with neither, and how long until every one was one or the other.
// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/server_control.hpp"
#include "tests/support/session.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace test = parlet::test;

constexpr char kUsage[] =
    R"(usage: burst_probe SERVER_BINARY burst|stopped-burst|loop [CLIENTS] [SECONDS] [GREETING]
Starts the server on a free loopback port with an observer as client 0, then connects CLIENTS
more (default 1100, at most 4000): "burst" starts every connect at once, non-blocking, and
waits for them together; "stopped-burst" does so while the server is stopped (SIGSTOP), as
on a machine too busy to run it, and lets it go on once every connect has finished or SECONDS
have passed; "loop" connects them one after another, each connect blocking. Then
it reads every connection for at most SECONDS (default 20) until each connected client is
numbered (the observer saw its arrival) or ended (end of stream); prints one line: connected,
refused, numbered, ended, stranded (neither, at the end), the time from the first connect to
the last connect's end, to settled (every connected client numbered or ended; "never" when
some were stranded), and, for "loop", the longest connect and how many took over 0.5 s (a SYN
sent again waits about 1 s). With GREETING, for a server that tells each newcomer a text of
its own rather than the others of it, a client is numbered once it has read that text itself.
The probe raises its own descriptor limit to 2 * CLIENTS + 100;
the server inherits it, and closes at once what is beyond its own ceiling of 1024.
)";

// Set by the signals that end the probe, so that every wait returns and the server is ended
// by its owner on the way out.
volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One connection of the burst and what has become of it.
struct Arrival {
  test::Fd fd;
  bool connected = false;
  bool ended = false;
  // With a greeting: what it has read so far, and whether the greeting was among it.
  std::string got{};
  bool greeted = false;
};

// Starts a non-blocking connect of every arrival at once and waits until each has finished or
// `deadline`; the arrivals left unfinished count as refused.
void connect_together(std::vector<Arrival>& arrivals, int port, Clock::time_point deadline) {
  const sockaddr_in addr = test::loopback(port);
  std::vector<pollfd> waiting;
  std::vector<Arrival*> owners;
  for (Arrival& a : arrivals) {
    a.fd = test::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    if (!a.fd.valid()) continue;
    const int rc = ::connect(a.fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (rc == 0) {
      a.connected = true;
    } else if (errno == EINPROGRESS) {
      waiting.push_back(pollfd{a.fd.get(), POLLOUT, 0});
      owners.push_back(&a);
    }
  }
  while (!waiting.empty() && !g_stop && Clock::now() < deadline) {
    if (::poll(waiting.data(), waiting.size(), test::remaining_ms(deadline)) <= 0) continue;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      if (waiting[i].revents == 0) {
        waiting[kept] = waiting[i];
        owners[kept++] = owners[i];
        continue;
      }
      int error = 0;
      socklen_t len = sizeof error;
      ::getsockopt(waiting[i].fd, SOL_SOCKET, SO_ERROR, &error, &len);
      owners[i]->connected = error == 0;
    }
    waiting.resize(kept);
    owners.resize(kept);
  }
}

// What the loop mode saw of its connects.
struct LoopTimes {
  Clock::duration longest{};
  int slow = 0;  // over half a second
};

// Connects every arrival in turn, each connect blocking until it has finished.
LoopTimes connect_in_turn(std::vector<Arrival>& arrivals, int port) {
  LoopTimes times;
  for (Arrival& a : arrivals) {
    if (g_stop) break;
    const auto start = Clock::now();
    a.fd = test::connect_once(port);
    const auto took = Clock::now() - start;
    a.connected = a.fd.valid();
    times.longest = std::max(times.longest, took);
    if (took > 500ms) ++times.slow;
  }
  return times;
}

// Takes every arrival notice at the front of what the observer holds, in order of id from
// `next`; returns the id after the last taken.
int take_arrivals(test::Client& observer, int next) {
  for (;;) {
    const std::string notice = test::arrived(next);
    if (!observer.pending().starts_with(notice)) return next;
    observer.take(notice.size(), Clock::now());
    ++next;
  }
}

// Reads the observer and every connected arrival until each arrival is numbered or ended, or
// `deadline`. Returns how many were numbered, and sets `settled` when all were.
int settle(test::Client& observer, std::vector<Arrival>& arrivals, Clock::time_point deadline,
           std::optional<Clock::time_point>& settled, std::string_view greeting) {
  int connected = 0;
  for (const Arrival& a : arrivals) connected += a.connected ? 1 : 0;
  int next_id = 1;
  std::vector<char> buf(1 << 16);
  while (!g_stop) {
    int ended = 0;
    std::vector<pollfd> waiting{pollfd{observer.fd(), POLLIN, 0}};
    std::vector<Arrival*> owners{nullptr};
    for (Arrival& a : arrivals) {
      if (!a.connected) continue;
      if (a.ended) {
        ++ended;
        continue;
      }
      waiting.push_back(pollfd{a.fd.get(), POLLIN, 0});
      owners.push_back(&a);
    }
    int greeted = 0;
    for (const Arrival& a : arrivals) greeted += a.greeted && !a.ended ? 1 : 0;
    const int numbered = greeting.empty() ? next_id - 1 : greeted;
    if (numbered + ended >= connected) {
      settled = Clock::now();
      break;
    }
    if (Clock::now() >= deadline) break;
    if (::poll(waiting.data(), waiting.size(), std::min(test::remaining_ms(deadline), 100)) <= 0)
      continue;
    if (waiting[0].revents != 0) {
      observer.read_some(Clock::now());
      next_id = take_arrivals(observer, next_id);
    }
    for (std::size_t i = 1; i < waiting.size(); ++i) {
      if (waiting[i].revents == 0) continue;
      // The notices of later arrivals are read and thrown away; only the end counts, or, with a
      // greeting, the greeting.
      const ssize_t n = ::recv(waiting[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) owners[i]->ended = true;
      if (n > 0 && !greeting.empty() && !owners[i]->greeted) {
        owners[i]->got.append(buf.data(), static_cast<std::size_t>(n));
        owners[i]->greeted = owners[i]->got.find(greeting) != std::string::npos;
      }
    }
  }
  if (!greeting.empty()) {
    int greeted = 0;
    for (const Arrival& a : arrivals) greeted += a.greeted && !a.ended ? 1 : 0;
    return greeted;
  }
  return next_id - 1;
}

int parse_count(const char* text, int fallback) {
  if (text == nullptr) return fallback;
  int n = 0;
  const auto [end, error] = std::from_chars(text, text + std::strlen(text), n);
  return error == std::errc() && *end == '\0' && n > 0 ? n : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 6) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string_view mode = argv[2];
  const int clients = parse_count(argc > 3 ? argv[3] : nullptr, 1100);
  const int wait_s = parse_count(argc > 4 ? argv[4] : nullptr, 20);
  const std::string_view greeting = argc > 5 ? argv[5] : "";
  if ((mode != "burst" && mode != "stopped-burst" && mode != "loop") || clients < 0 ||
      clients > 4000 || wait_s < 0 || wait_s > 300) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
  const auto want = static_cast<rlim_t>(2 * clients + 100);
  if (test::raise_descriptor_limit(want) < want) {
    std::fprintf(stderr, "burst_probe: this process may not open %d descriptors\n", 2 * clients);
    return 2;
  }
  auto session = test::Session::start(argv[1]);
  if (!session) {
    std::fputs("burst_probe: the server did not start listening\n", stderr);
    return 2;
  }
  std::vector<Arrival> arrivals(static_cast<std::size_t>(clients));
  const auto start = Clock::now();
  LoopTimes loop;
  if (mode == "burst") {
    connect_together(arrivals, session->port(), start + std::chrono::seconds(wait_s));
  } else if (mode == "stopped-burst") {
    const test::Paused stopped(session->server().pid());
    connect_together(arrivals, session->port(), start + std::chrono::seconds(wait_s));
  } else {
    loop = connect_in_turn(arrivals, session->port());
  }
  const auto connects_done = Clock::now();
  std::optional<Clock::time_point> settled;
  const int numbered = settle((*session)[0], arrivals, connects_done + std::chrono::seconds(wait_s),
                              settled, greeting);
  int connected = 0;
  int ended = 0;
  for (const Arrival& a : arrivals) {
    connected += a.connected ? 1 : 0;
    ended += a.ended ? 1 : 0;
  }
  char settled_text[32] = "never";
  if (settled)
    std::snprintf(settled_text, sizeof settled_text, "%.3f s", seconds(*settled - start));
  std::printf(
      "burst_probe: server=%s mode=%s clients=%d connected=%d refused=%d numbered=%d ended=%d "
      "stranded=%d connects=%.3f s settled=%s",
      argv[1], argv[2], clients, connected, clients - connected, numbered, ended,
      connected - numbered - ended, seconds(connects_done - start), settled_text);
  if (mode == "loop") {
    std::printf(" longest_connect=%.3f s over_0.5s=%d", seconds(loop.longest), loop.slow);
  }
  std::printf("\n");
  // The clients first, then the server, by its owner.
  arrivals.clear();
  return 0;
}
