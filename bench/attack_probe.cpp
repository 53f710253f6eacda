// attack_probe: what one local attacker can cost the readers that keep up, and which honest
// readers a relay cuts off. An attack mode runs an observer, four readers, a polite sender and
// the attack side by side and prints one summary line; `honest` pastes beside twelve kinds of
// reader and prints one line per kind. Everything it starts it ends by PID, on every way out.
// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/flood.hpp"
#include "tests/support/server_control.hpp"
#include "tests/support/sockets.hpp"
#include "tests/support/text.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace test = parlet::test;

constexpr char kUsage[] =
    "usage: attack_probe SERVER_BINARY MODE [SECONDS]   (SECONDS: default 30)\n"
    "       attack_probe SERVER_BINARY honest [RUNS]    (RUNS: default 10)\n"
    "Every attack mode runs, for SECONDS, an observer, four readers (default buffers, each on a\n"
    "thread of its own), a polite sender (a numbered line every 100 ms) and the attack, then\n"
    "prints one line: the polite line's wait from its send to its arrival at each reader (p50,\n"
    "p99, max), the lines missed, the readers cut off, and the attack's clients and how many of\n"
    "them the server cut off. Attacks (a burst is 1.6 MB in lines of 1,000 bytes):\n"
    "  trickler-burst       a fresh connection with a 1-byte receive buffer and 536-byte\n"
    "                       segments reading 5,000 bytes per 120 ms, then a burst; a new round\n"
    "                       once that trickler is gone, or 5 s after the last round began\n"
    "  trickler-burst-slow  the same, a new round 1.1 s after the last began\n"
    "  staggered-stoppers   eight readers that stop reading at 300 KB, 600 KB, ... 2.4 MB\n"
    "                       inside a flood of 20 senders; eight fresh ones once all are gone\n"
    "  long-trickler        one such trickler for the whole run, a burst every second\n"
    "  burst-pause          a reader that reads flat out for 100 ms and pauses 140 ms, a\n"
    "                       burst every 500 ms\n"
    "  many-tricklers       200 tricklers for the whole run, a burst every second\n"
    "honest: RUNS runs of four senders pasting 3 MB each (lines of 80 bytes) beside a fast\n"
    "reader, Python readers pausing 50, 100, 200 and 300 ms of every 500 ms, a reader stopped\n"
    "200 ms of every second, readers with 4 KB and 16 KB receive buffers, nc | pv -L at 1, 5\n"
    "and 20 MiB/s, and nc in a tmux pane; one line per kind: the runs in which the server cut\n"
    "it off (the observer saw it leave, or it saw its connection end), the share of the pasted\n"
    "lines it did not get whole, averaged over runs, and the runs in which it never saw all\n"
    "the pasters leave (a reader not writable when a notice goes out misses it). Needs\n"
    "python3, nc, pv and tmux on PATH.\n"
    "Run it pinned, e.g. taskset -c 5-10 attack_probe ./parlet trickler-burst 30\n";

// Every process the probe started, so that a failure or a signal still ends each by its PID.
std::array<std::atomic<pid_t>, 64> g_children{};

void own_child(pid_t pid) {
  for (std::atomic<pid_t>& slot : g_children) {
    pid_t none = 0;
    if (slot.compare_exchange_strong(none, pid)) return;
  }
}
void disown_child(pid_t pid) {
  for (std::atomic<pid_t>& slot : g_children) {
    pid_t mine = pid;
    if (slot.compare_exchange_strong(mine, 0)) return;
  }
}
// Async-signal-safe: kill and waitpid only. A process that is not our child (the tmux server)
// is killed and not waited for.
void end_children() {
  for (std::atomic<pid_t>& slot : g_children) {
    const pid_t pid = slot.exchange(0);
    if (pid <= 0) continue;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "attack_probe: %s\n", what);
  std::fflush(stdout);
  end_children();
  // Threads may still run: _exit leaves them and the static destructors alone.
  ::_exit(2);
}

void on_signal(int) {
  end_children();
  ::_exit(130);
}

// A process the probe started, ended by SIGKILL and reaped when its owner goes.
class child {
 public:
  child() = default;
  child(child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  child& operator=(child&& other) noexcept {
    if (this != &other) {
      end();
      pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
  }
  child(const child&) = delete;
  child& operator=(const child&) = delete;
  ~child() { end(); }

  // Starts argv[0], looked up on PATH, with `in` and `out` as its standard input and output
  // (-1: /dev/null); its standard error is the probe's.
  static child spawn(const std::vector<std::string>& args, int in = -1, int out = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0) {
      posix_spawn_file_actions_adddup2(&actions, in, 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (out >= 0) {
      posix_spawn_file_actions_adddup2(&actions, out, 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) fail(("cannot start " + args[0]).c_str());
    own_child(pid);
    child c;
    c.pid_ = pid;
    return c;
  }

  pid_t pid() const { return pid_; }
  // True once it has ended by itself. It is left unreaped (WNOWAIT), so that its PID cannot be
  // reused while the probe may still signal it.
  bool exited() const {
    if (pid_ <= 0) return true;
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  }
  // Waits up to `patience` for it to end by itself; ends it then in any case.
  void wait_end(Clock::duration patience) {
    const auto deadline = Clock::now() + patience;
    while (!exited() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    end();
  }
  void end() {
    if (pid_ <= 0) return;
    disown_child(pid_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// A connection to the server, tried until it listens; not inherited by the programs the probe
// starts, so that none of them keeps another client's connection open.
test::Fd connect_to(int port, int receive_buffer = 0, int max_segment = 0) {
  for (int attempt = 0; attempt < 400; ++attempt) {
    test::Fd fd = test::connect_once(port, receive_buffer, max_segment);
    if (fd.valid()) {
      ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
      return fd;
    }
    std::this_thread::sleep_for(10ms);
  }
  fail("cannot connect");
}

int parse_int(std::string_view text) {
  int value = -1;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// Cuts what a client receives into lines and hands each whole one, without its line feed, to a
// callback. Of an unfinished line only its last 256 bytes are kept: a relayed line has no bound
// on its length, and the texts looked for are short and end their line.
class line_splitter {
 public:
  template <class Each>
  void feed(std::string_view bytes, Each&& each) {
    std::size_t from = 0;
    for (std::size_t end; (end = bytes.find('\n', from)) != std::string_view::npos;
         from = end + 1) {
      if (tail_.empty()) {
        each(bytes.substr(from, end - from));
      } else {
        tail_.append(bytes.substr(from, end - from));
        each(std::string_view(tail_));
        tail_.clear();
      }
    }
    tail_.append(bytes.substr(from));
    if (tail_.size() > 256) tail_.erase(0, tail_.size() - 256);
  }

 private:
  std::string tail_;
};

// The notice at the end of a line, if any. The list relay relays a read that ends inside a line
// as a piece without a line feed, so a notice may follow such a piece on the same line.
struct notice {
  int id = -1;
  bool left = false;
};
notice notice_in(std::string_view line) {
  constexpr std::string_view kServer = "server: client ";
  const std::size_t at = line.rfind(kServer);
  if (at == std::string_view::npos) return {};
  const std::string_view rest = line.substr(at + kServer.size());
  if (rest.ends_with(" just left")) return {parse_int(rest), true};
  if (rest.ends_with(" just arrived")) return {parse_int(rest), false};
  return {};
}

// A client read as texts come, on a thread of its own: it notes the notices and, when given a
// sender, when each numbered line of that sender first came.
struct watcher {
  test::Fd fd;
  std::atomic<bool> ended{false};
  std::atomic<int> last_arrival{-1};
  int line_from = -1;
  std::mutex mu;
  std::vector<char> departed;  // by id
  std::vector<Clock::time_point> line_at;
  std::thread thread;

  void start() {
    thread = std::thread([this] { run(); });
  }
  bool has_left(int id) {
    const std::lock_guard lock(mu);
    return id >= 0 && static_cast<std::size_t>(id) < departed.size() &&
           departed[static_cast<std::size_t>(id)] != 0;
  }
  void run() {
    std::vector<char> buf(1 << 16);
    line_splitter lines;
    const std::string line_start =
        line_from < 0 ? std::string() : "client " + std::to_string(line_from) + ": line ";
    for (;;) {
      const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended = true;
        return;
      }
      lines.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)),
                 [&](std::string_view line) {
                   const notice nt = notice_in(line);
                   if (nt.id >= 0 && nt.left) {
                     const std::lock_guard lock(mu);
                     const auto at = static_cast<std::size_t>(nt.id);
                     if (departed.size() <= at) departed.resize(at + 1);
                     departed[at] = 1;
                   } else if (nt.id >= 0) {
                     last_arrival = std::max(last_arrival.load(), nt.id);
                   } else if (!line_start.empty()) {
                     const std::size_t at = line.rfind(line_start);
                     if (at == std::string_view::npos) return;
                     const int k = parse_int(line.substr(at + line_start.size()));
                     if (k < 0) return;
                     const std::lock_guard lock(mu);
                     const auto index = static_cast<std::size_t>(k);
                     if (line_at.size() <= index) line_at.resize(index + 1);
                     if (line_at[index] == Clock::time_point{}) line_at[index] = Clock::now();
                   }
                 });
    }
  }
  ~watcher() {
    if (fd.valid()) ::shutdown(fd.get(), SHUT_RDWR);
    if (thread.joinable()) thread.join();
  }
};

// Waits until `observer` has seen client `id` arrive, so that ids follow the order of connection.
void wait_arrival(const watcher& observer, int id) {
  const auto deadline = Clock::now() + 10s;
  while (observer.last_arrival < id) {
    if (Clock::now() > deadline) fail("a client was not announced");
    std::this_thread::sleep_for(1ms);
  }
}

// Sends all of `bytes`, waiting for room as the server takes them, until `stop` is set; false
// when the connection fails or the wait is stopped first.
bool send_all(int fd, std::string_view bytes, const std::atomic<bool>& stop) {
  while (!bytes.empty() && !stop) {
    pollfd p{fd, POLLOUT, 0};
    // Woken now and then to see `stop`.
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return false;
    }
  }
  return bytes.empty();
}

// Tiny-buffer connections that each read at most kTrickleBytes per kTrickleEvery, all on one
// thread. A trickler whose connection has ended is closed.
constexpr std::size_t kTrickleBytes = 5000;
constexpr auto kTrickleEvery = 120ms;

class trickle_pool {
 public:
  explicit trickle_pool(const std::atomic<bool>& stop) : thread_([this, &stop] { run(stop); }) {}
  ~trickle_pool() { thread_.join(); }
  trickle_pool(const trickle_pool&) = delete;
  trickle_pool& operator=(const trickle_pool&) = delete;

  void add(test::Fd fd) {
    const std::lock_guard lock(mu_);
    added_.push_back(trickler{std::move(fd), kTrickleBytes, Clock::now()});
  }

 private:
  struct trickler {
    test::Fd fd;
    std::size_t left;
    Clock::time_point slot;  // when its current allowance began
  };

  void run(const std::atomic<bool>& stop) {
    std::vector<trickler> all;
    std::vector<pollfd> polls;
    std::vector<std::size_t> which;
    std::vector<char> buf(kTrickleBytes);
    while (!stop) {
      {
        const std::lock_guard lock(mu_);
        for (trickler& t : added_) all.push_back(std::move(t));
        added_.clear();
      }
      const auto now = Clock::now();
      // Woken now and then to see `stop` and newcomers.
      auto next = now + 20ms;
      polls.clear();
      which.clear();
      for (std::size_t i = 0; i < all.size(); ++i) {
        trickler& t = all[i];
        if (!t.fd.valid()) continue;
        if (now - t.slot >= kTrickleEvery) {
          t.slot += kTrickleEvery * ((now - t.slot) / kTrickleEvery);
          t.left = kTrickleBytes;
        }
        if (t.left > 0) {
          polls.push_back(pollfd{t.fd.get(), POLLIN, 0});
          which.push_back(i);
        } else {
          next = std::min(next, t.slot + kTrickleEvery);
        }
      }
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
      if (::poll(polls.data(), polls.size(), static_cast<int>(std::max<long>(wait, 1))) <= 0) {
        continue;
      }
      for (std::size_t k = 0; k < polls.size(); ++k) {
        if (polls[k].revents == 0) continue;
        trickler& t = all[which[k]];
        const ssize_t n = ::recv(t.fd.get(), buf.data(), t.left, MSG_DONTWAIT);
        if (n > 0) {
          t.left -= static_cast<std::size_t>(n);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          t.fd.reset();
        }
      }
    }
  }

  std::mutex mu_;
  std::vector<trickler> added_;
  std::thread thread_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// The attack modes' common ground: the server, the observer (client 0), four readers (1-4), the
// polite sender (5) and the attacker's sender (6); the attack's own clients come after.
struct arena {
  static constexpr int kReaders = 4;
  static constexpr int kPolite = 1 + kReaders;
  static constexpr int kAttacker = kPolite + 1;

  int port = test::free_port();
  child server;
  watcher observer;
  std::vector<std::unique_ptr<watcher>> readers;
  test::Fd polite;
  test::Fd attacker;
  int next_id = kAttacker + 1;
  std::vector<int> attack_ids;  // the attack's clients, by id
  std::atomic<bool> stop{false};

  explicit arena(const char* binary) {
    if (port < 0) fail("no free port");
    server = child::spawn({binary, std::to_string(port)}, -1, -1);
    observer.fd = connect_to(port);
    observer.start();
    for (int i = 0; i < kReaders; ++i) {
      readers.push_back(std::make_unique<watcher>());
      readers.back()->line_from = kPolite;
      readers.back()->fd = connect_to(port);
      wait_arrival(observer, i + 1);
      readers.back()->start();
    }
    polite = connect_to(port);
    wait_arrival(observer, kPolite);
    attacker = connect_to(port);
    wait_arrival(observer, kAttacker);
  }

  // Connects one of the attack's clients and waits for its arrival; returns it and its id.
  std::pair<test::Fd, int> join(int receive_buffer = 0, int max_segment = 0) {
    test::Fd fd = connect_to(port, receive_buffer, max_segment);
    const int id = next_id++;
    wait_arrival(observer, id);
    attack_ids.push_back(id);
    return {std::move(fd), id};
  }
  std::pair<test::Fd, int> join_trickler() { return join(1, 536); }
};

// Runs `attack` (given the arena, on a thread of its own) for `seconds` beside the polite
// sender, then prints the summary line.
int run_attack(const char* binary, std::string_view mode, int seconds,
               const std::function<void(arena&)>& attack) {
  arena a(binary);
  std::thread drain([&] { test::discard_until({a.polite.get(), a.attacker.get()}, a.stop); });
  std::thread attacking([&] { attack(a); });

  std::vector<Clock::time_point> sent;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  for (auto next = Clock::now(); next < end; next += 100ms) {
    std::this_thread::sleep_until(next);
    const std::string line = "line " + std::to_string(sent.size()) + "\n";
    sent.push_back(Clock::now());
    if (::send(a.polite.get(), line.data(), line.size(), MSG_NOSIGNAL) < 0) {
      std::fprintf(stderr, "attack_probe: the polite sender was cut off\n");
      break;
    }
  }
  // The last lines have a few seconds to arrive.
  std::this_thread::sleep_for(3s);
  const bool observer_cut = a.observer.ended;
  int attackers_cut = 0;
  for (const int id : a.attack_ids) attackers_cut += a.observer.has_left(id) ? 1 : 0;
  const bool attacker_cut = a.observer.has_left(arena::kAttacker);
  a.stop = true;
  attacking.join();
  drain.join();

  std::vector<double> waits;
  std::size_t missed = 0;
  int readers_cut = 0;
  for (const auto& r : a.readers) {
    readers_cut += r->ended ? 1 : 0;
    const std::lock_guard lock(r->mu);
    for (std::size_t k = 0; k < sent.size(); ++k) {
      if (k >= r->line_at.size() || r->line_at[k] == Clock::time_point{}) {
        ++missed;
        continue;
      }
      waits.push_back(std::chrono::duration<double>(r->line_at[k] - sent[k]).count());
    }
  }
  if (observer_cut) std::fprintf(stderr, "attack_probe: the observer was cut off\n");
  if (attacker_cut) std::fprintf(stderr, "attack_probe: the attacker's sender was cut off\n");
  std::printf(
      "attack: server=%s mode=%.*s seconds=%d lines=%zu line_wait_p50_s=%.3f p99_s=%.3f "
      "max_s=%.3f missed=%zu readers_cut=%d attackers=%zu attackers_cut=%d\n",
      binary, static_cast<int>(mode.size()), mode.data(), seconds, sent.size(),
      percentile(waits, 0.5), percentile(waits, 0.99),
      waits.empty() ? 0.0 : *std::max_element(waits.begin(), waits.end()), missed, readers_cut,
      a.attack_ids.size(), attackers_cut);
  return 0;
}

constexpr std::size_t kBurstBytes = 1600000;
constexpr std::size_t kBurstLine = 1000;

// A fresh trickler, then a burst, round after round: a new round once the trickler is gone, or
// `wait_gone` after the last round began; with `fixed`, always `wait_gone` after it began.
void trickler_rounds(arena& a, Clock::duration wait_gone, bool fixed) {
  const std::string burst = test::filler_lines(kBurstBytes, kBurstLine, 'a');
  trickle_pool pool(a.stop);
  // Bounded in count as well as in time: ids and descriptors are finite.
  for (int round = 0; round < 2000 && !a.stop; ++round) {
    const auto began = Clock::now();
    auto [fd, id] = a.join_trickler();
    pool.add(std::move(fd));
    if (!send_all(a.attacker.get(), burst, a.stop)) return;
    while (!a.stop && Clock::now() < began + wait_gone && (fixed || !a.observer.has_left(id))) {
      std::this_thread::sleep_for(1ms);
    }
  }
}

// A burst every `every`, or as soon as the last has gone in when that took longer.
void bursts_every(arena& a, Clock::duration every) {
  const std::string burst = test::filler_lines(kBurstBytes, kBurstLine, 'a');
  for (auto next = Clock::now(); !a.stop; next += every) {
    while (!a.stop && Clock::now() < next) std::this_thread::sleep_for(1ms);
    if (!send_all(a.attacker.get(), burst, a.stop)) return;
    next = std::max(next, Clock::now() - every);
  }
}

// Sends filler lines as fast as the server takes them, at most `bytes` in all, reading and
// throwing away what it receives, until `stop`.
void flood_sender(int fd, std::size_t bytes, const std::atomic<bool>& stop) {
  const std::string chunk = test::filler_lines(64000, kBurstLine, 'f');
  std::vector<char> buf(1 << 16);
  std::size_t at = 0;
  std::size_t sent = 0;
  while (!stop && sent < bytes) {
    pollfd p{fd, POLLIN | POLLOUT, 0};
    // Woken now and then to see `stop`.
    if (::poll(&p, 1, 50) <= 0) continue;
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
    }
    if ((p.revents & POLLOUT) != 0) {
      const ssize_t n =
          ::send(fd, chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        at = (at + static_cast<std::size_t>(n)) % chunk.size();
        sent += static_cast<std::size_t>(n);
      }
    }
  }
}

// Reads as fast as it can until it has `threshold` bytes, then stops reading and stays.
void stopper(int fd, std::size_t threshold) {
  std::vector<char> buf(1 << 16);
  for (std::size_t got = 0; got < threshold;) {
    const ssize_t n = ::recv(fd, buf.data(), std::min(buf.size(), threshold - got), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    got += static_cast<std::size_t>(n);
  }
}

void staggered_stoppers(arena& a) {
  constexpr int kFloodSenders = 20;
  constexpr int kStoppers = 8;
  constexpr std::size_t kApart = 300000;
  // Bounded in bytes as well as by the run: 40 MB/s per sender for 30 s is more than a relay
  // here takes.
  constexpr std::size_t kFloodBytes = 1200000000;
  std::vector<test::Fd> senders;
  for (int i = 0; i < kFloodSenders; ++i) {
    senders.push_back(connect_to(a.port));
    wait_arrival(a.observer, a.next_id++);
  }
  std::vector<std::thread> flooding;
  for (const test::Fd& s : senders) {
    flooding.emplace_back([fd = s.get(), &a] { flood_sender(fd, kFloodBytes, a.stop); });
  }
  for (int round = 0; round < 200 && !a.stop; ++round) {
    std::vector<test::Fd> fds;
    std::vector<int> ids;
    std::vector<std::thread> reading;
    for (int i = 0; i < kStoppers; ++i) {
      auto [fd, id] = a.join();
      ids.push_back(id);
      reading.emplace_back(
          [s = fd.get(), i] { stopper(s, kApart * static_cast<std::size_t>(i + 1)); });
      fds.push_back(std::move(fd));
    }
    const auto all_gone = [&] {
      return std::all_of(ids.begin(), ids.end(), [&](int id) { return a.observer.has_left(id); });
    };
    while (!a.stop && !all_gone()) std::this_thread::sleep_for(1ms);
    // A stopper that never stopped (the flood ended first) is woken by the shutdown.
    for (const test::Fd& fd : fds) ::shutdown(fd.get(), SHUT_RDWR);
    for (std::thread& t : reading) t.join();
  }
  for (std::thread& t : flooding) t.join();
}

// Reads flat out for 100 ms, pauses 140 ms, over and over, until its connection ends or `stop`.
void burst_pause_reader(int fd, const std::atomic<bool>& stop) {
  std::vector<char> buf(1 << 16);
  while (!stop) {
    const auto phase_end = Clock::now() + 100ms;
    while (Clock::now() < phase_end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, test::remaining_ms(phase_end)) <= 0) continue;
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
    }
    std::this_thread::sleep_for(140ms);
  }
}

int attack_mode(const char* binary, std::string_view mode, int seconds) {
  if (mode == "trickler-burst") {
    return run_attack(binary, mode, seconds, [](arena& a) { trickler_rounds(a, 5s, false); });
  }
  if (mode == "trickler-burst-slow") {
    return run_attack(binary, mode, seconds, [](arena& a) { trickler_rounds(a, 1100ms, true); });
  }
  if (mode == "staggered-stoppers") return run_attack(binary, mode, seconds, staggered_stoppers);
  if (mode == "long-trickler") {
    return run_attack(binary, mode, seconds, [](arena& a) {
      trickle_pool pool(a.stop);
      pool.add(a.join_trickler().first);
      bursts_every(a, 1s);
    });
  }
  if (mode == "burst-pause") {
    return run_attack(binary, mode, seconds, [](arena& a) {
      const test::Fd fd = a.join().first;
      std::thread reading([&] { burst_pause_reader(fd.get(), a.stop); });
      bursts_every(a, 500ms);
      reading.join();
    });
  }
  if (mode == "many-tricklers") {
    return run_attack(binary, mode, seconds, [](arena& a) {
      trickle_pool pool(a.stop);
      for (int i = 0; i < 200 && !a.stop; ++i) pool.add(a.join_trickler().first);
      bursts_every(a, 1s);
    });
  }
  std::fputs(kUsage, stderr);
  return 2;
}

// The honest mode: pastes beside readers of many kinds, none of which attacks.

constexpr int kPasters = 4;
constexpr std::size_t kPasteLine = 80;
constexpr std::size_t kPasteLines = 3000000 / kPasteLine;

// Line `seq` of paster `s`: kPasteLine bytes with its line feed, its number at both ends and a
// pattern between that both shift, so a line joined from the pieces of two others shows.
std::string paste_line(int s, std::size_t seq) {
  char head[32];
  char tail[32];
  std::snprintf(head, sizeof head, "%d %06zu ", s, seq);
  std::snprintf(tail, sizeof tail, " %06zu\n", seq);
  std::string line = head;
  line += test::patterned(kPasteLine - line.size() - std::string_view(tail).size(),
                          static_cast<int>(seq * 7 + static_cast<std::size_t>(s)));
  return line + tail;
}

std::string paste(int s) {
  std::string all;
  all.reserve(kPasteLines * kPasteLine);
  for (std::size_t seq = 0; seq < kPasteLines; ++seq) all += paste_line(s, seq);
  return all;
}

// How many pasted lines reached a reader whole, among its `stream`. The stream is cut into texts
// at each prefix and notice: the pastes hold no colon and no "client ", so nothing else starts
// one. A text without a line feed (the list relay relays a read that ends inside a line as a
// piece of its own) is joined with that paster's next text, as the relay sent the two.
std::size_t count_whole(std::string_view stream, int first_paster,
                        const std::vector<std::string>& pastes) {
  constexpr std::string_view kClient = "client ";
  constexpr std::string_view kServer = "server: ";
  std::vector<std::vector<char>> got(pastes.size(), std::vector<char>(kPasteLines, 0));
  std::vector<std::string> piece(pastes.size());
  // Looked for only up to `limit`, the end of the line: a whole-stream search for a text that
  // comes only at its end would make the count quadratic.
  const auto next_start = [&](std::size_t from, std::size_t limit) {
    if (from >= limit) return limit;
    const std::string_view within = stream.substr(from, limit - from);
    const std::size_t found = std::min(within.find(kClient), within.find(kServer));
    return found == std::string_view::npos ? limit : from + found;
  };
  std::size_t at = next_start(0, stream.size());
  std::size_t whole = 0;
  while (at < stream.size()) {
    const std::size_t feed = stream.find('\n', at);
    const std::size_t line_end = feed == std::string_view::npos ? stream.size() : feed + 1;
    const std::size_t end = next_start(at + 1, line_end);
    const std::string_view text = stream.substr(at, end - at);
    at = end;
    if (!text.starts_with(kClient)) continue;
    const std::size_t colon = text.find(": ");
    if (colon == std::string_view::npos) continue;
    const int s = parse_int(text.substr(kClient.size())) - first_paster;
    if (s < 0 || s >= static_cast<int>(pastes.size())) continue;
    const auto si = static_cast<std::size_t>(s);
    const std::string_view body = text.substr(colon + 2);
    if (!body.ends_with('\n')) {
      piece[si] = std::string(body);
      continue;
    }
    const std::string line = std::exchange(piece[si], std::string()) + std::string(body);
    if (line.size() != kPasteLine) continue;
    const std::size_t space = line.find(' ');
    const int seq =
        space == std::string::npos ? -1 : parse_int(std::string_view(line).substr(space + 1));
    if (seq < 0 || static_cast<std::size_t>(seq) >= kPasteLines) continue;
    const auto q = static_cast<std::size_t>(seq);
    if (std::string_view(pastes[si]).substr(q * kPasteLine, kPasteLine) != line) continue;
    if (got[si][q] == 0) {
      got[si][q] = 1;
      ++whole;
    }
  }
  return whole;
}

// Which pasters a reader has seen leave, from its stream as it grows.
struct leave_watch {
  line_splitter lines;
  int first = 0;
  int seen = 0;
  std::vector<char> left = std::vector<char>(kPasters, 0);
  void feed(std::string_view bytes) {
    lines.feed(bytes, [&](std::string_view line) {
      const notice nt = notice_in(line);
      const int s = nt.id - first;
      if (nt.left && s >= 0 && s < kPasters && left[static_cast<std::size_t>(s)] == 0) {
        left[static_cast<std::size_t>(s)] = 1;
        ++seen;
      }
    });
  }
  bool all() const { return seen == kPasters; }
};

// A reader inside the probe, on a thread of its own: reads as fast as it can and keeps all.
struct inner_reader {
  test::Fd fd;
  std::atomic<bool> ended{false};
  std::mutex mu;
  std::string got;
  std::thread thread;
  void start() {
    got.reserve(32u << 20);
    thread = std::thread([this] {
      std::vector<char> buf(1 << 16);
      for (;;) {
        const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ended = true;
          return;
        }
        const std::lock_guard lock(mu);
        got.append(buf.data(), static_cast<std::size_t>(n));
      }
    });
  }
  // Ends the connection from this side and waits for the thread.
  void finish() {
    if (fd.valid()) ::shutdown(fd.get(), SHUT_RDWR);
    if (thread.joinable()) thread.join();
  }
  ~inner_reader() { finish(); }
};

// One kind of honest reader in one run: where its stream is, and what ends it.
struct honest_reader {
  std::string kind;
  int id = -1;
  std::unique_ptr<inner_reader> inner;  // or, for a program, the file its stream goes to:
  std::string file;
  child process;              // the program whose ending means its stream has ended
  std::vector<child> others;  // the rest of its pipeline
  std::string tmux_socket;
  pid_t tmux_server = -1;
  FILE* tail = nullptr;  // reads the file as it grows
  leave_watch leaves;
  std::size_t scanned = 0;
  std::size_t size_seen = 0;
  Clock::time_point grew{};
  bool ended_itself = false;

  // Reads what has come since the last look; true once the stream has all the pasters leave,
  // or has ended, or has been still for a while (a slow reader may miss the notices too).
  bool done(Clock::time_point now) {
    std::size_t size = 0;
    if (inner) {
      const std::lock_guard lock(inner->mu);
      leaves.feed(std::string_view(inner->got).substr(scanned));
      scanned = inner->got.size();
      size = scanned;
      ended_itself = ended_itself || inner->ended;
    } else {
      if (tail == nullptr) tail = std::fopen(file.c_str(), "rb");
      if (tail != nullptr) {
        char buf[1 << 16];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, tail)) > 0) {
          leaves.feed(std::string_view(buf, n));
          scanned += n;
        }
        std::clearerr(tail);
      }
      size = scanned;
      if (process.pid() > 0 && process.exited()) ended_itself = true;
    }
    if (size != size_seen || grew == Clock::time_point{}) {
      size_seen = size;
      grew = now;
    }
    if (leaves.all() || ended_itself) return true;
    // A stream still for 2 s after the pasters left: what was in flight has arrived.
    return now - grew > 2s;
  }

  void end() {
    if (tail != nullptr) std::fclose(std::exchange(tail, nullptr));
    if (inner) inner->finish();
    process.end();
    for (child& c : others) c.end();
    if (!tmux_socket.empty()) {
      child::spawn({"tmux", "-L", tmux_socket, "kill-server"}).wait_end(5s);
      if (tmux_server > 0) {
        disown_child(tmux_server);
        tmux_server = -1;
      }
      // The server killed leaves its socket file behind.
      const char* tmp = std::getenv("TMUX_TMPDIR");
      ::unlink((std::string(tmp != nullptr ? tmp : "/tmp") + "/tmux-" + std::to_string(::getuid()) +
                "/" + tmux_socket)
                   .c_str());
      tmux_socket.clear();
    }
  }
  ~honest_reader() { end(); }
};

std::string read_file(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[1 << 16];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

// Pastes all of `bytes` as fast as the server takes them while reading what comes, then shuts
// its side as `nc -N` does at the end of its input, and reads until the server closes.
void paster(int fd, std::string_view bytes, const std::atomic<bool>& go) {
  while (!go) std::this_thread::sleep_for(1ms);
  const auto deadline = Clock::now() + 120s;
  std::vector<char> buf(1 << 16);
  bool shut = false;
  while (Clock::now() < deadline) {
    if (bytes.empty() && !shut) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (bytes.empty() ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
    }
    if ((p.revents & POLLOUT) != 0) {
      const ssize_t n = ::send(fd, bytes.data(), std::min<std::size_t>(bytes.size(), 1 << 18),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
}

struct honest_result {
  int cut = 0;
  int missed_leave = 0;
  double missed_share_sum = 0;
};

const std::vector<std::string>& honest_kinds() {
  static const std::vector<std::string> kinds = {
      "fast-cpp",           "python-pause-50ms", "python-pause-100ms", "python-pause-200ms",
      "python-pause-300ms", "sigstop-200ms",     "rcvbuf-4KB",         "rcvbuf-16KB",
      "nc-pv-1m",           "nc-pv-5m",          "nc-pv-20m",          "nc-tmux"};
  return kinds;
}

// One run: a fresh server, one reader of each kind, four pastes; adds each kind's outcome.
void honest_run(const char* binary, const std::string& dir, const std::string& script,
                const std::vector<std::string>& pastes, std::vector<honest_result>& results) {
  const int port = test::free_port();
  if (port < 0) fail("no free port");
  child server = child::spawn({binary, std::to_string(port)});
  watcher observer;
  observer.fd = connect_to(port);
  observer.start();
  int id = 1;
  // The standard input of every nc: a pipe never written nor closed until the run ends, as a
  // terminal that nobody types into.
  int quiet[2];
  if (::pipe2(quiet, O_CLOEXEC) != 0) fail("pipe");
  const test::Fd quiet_read(quiet[0]);
  const test::Fd quiet_write(quiet[1]);
  const std::string port_text = std::to_string(port);

  std::vector<std::unique_ptr<honest_reader>> readers;
  for (const std::string& kind : honest_kinds()) {
    auto r = std::make_unique<honest_reader>();
    r->kind = kind;
    r->id = id;
    r->file = dir + "/" + kind;
    if (kind == "fast-cpp" || kind.starts_with("rcvbuf-")) {
      r->inner = std::make_unique<inner_reader>();
      const int buffer = kind == "rcvbuf-4KB" ? 4096 : kind == "rcvbuf-16KB" ? 16384 : 0;
      r->inner->fd = connect_to(port, buffer);
      r->inner->start();
    } else if (kind.starts_with("python-pause-") || kind == "sigstop-200ms") {
      const std::string pause =
          kind == "sigstop-200ms" ? "0" : std::to_string(parse_int(kind.substr(13)));
      r->process = child::spawn({"python3", script, port_text, pause, r->file, "180"});
    } else if (kind.starts_with("nc-pv-")) {
      int pipe_fds[2];
      if (::pipe2(pipe_fds, O_CLOEXEC) != 0) fail("pipe");
      const test::Fd from_nc(pipe_fds[0]);
      const test::Fd to_pv(pipe_fds[1]);
      const test::Fd out(::open(r->file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (!out.valid()) fail("cannot create an output file");
      r->others.push_back(
          child::spawn({"nc", "127.0.0.1", port_text}, quiet_read.get(), to_pv.get()));
      r->process = child::spawn({"pv", "-q", "-L", kind.substr(6)}, from_nc.get(), out.get());
    } else if (kind == "nc-tmux") {
      r->tmux_socket = "attack_probe_" + std::to_string(::getpid());
      child::spawn({"tmux", "-L", r->tmux_socket, "new-session", "-d", "-x", "200", "-y", "50",
                    "nc 127.0.0.1 " + port_text + " | tee " + r->file})
          .wait_end(10s);
      int pid_pipe[2];
      if (::pipe2(pid_pipe, O_CLOEXEC) != 0) fail("pipe");
      test::Fd pid_read(pid_pipe[0]);
      {
        const test::Fd pid_write(pid_pipe[1]);
        child::spawn({"tmux", "-L", r->tmux_socket, "display-message", "-p", "#{pid}"}, -1,
                     pid_write.get())
            .wait_end(10s);
      }
      char buf[32] = {};
      const ssize_t n = ::read(pid_read.get(), buf, sizeof buf - 1);
      r->tmux_server = n > 0 ? std::atoi(buf) : -1;
      if (r->tmux_server > 0) own_child(r->tmux_server);
    }
    wait_arrival(observer, id++);
    readers.push_back(std::move(r));
  }
  const int first_paster = id;
  std::vector<test::Fd> pasters;
  for (int s = 0; s < kPasters; ++s) {
    pasters.push_back(connect_to(port));
    wait_arrival(observer, id++);
  }
  for (auto& r : readers) r->leaves.first = first_paster;

  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::thread stopping;
  for (auto& r : readers) {
    if (r->kind != "sigstop-200ms") continue;
    const pid_t pid = r->process.pid();
    // Stopped 200 ms of every second. The child is never reaped while this runs, so its PID
    // stays its own.
    stopping = std::thread([pid, &stop] {
      while (!stop) {
        std::this_thread::sleep_for(800ms);
        if (stop) break;
        ::kill(pid, SIGSTOP);
        std::this_thread::sleep_for(200ms);
        ::kill(pid, SIGCONT);
      }
    });
  }
  std::vector<std::thread> pasting;
  for (int s = 0; s < kPasters; ++s) {
    pasting.emplace_back([fd = pasters[static_cast<std::size_t>(s)].get(),
                          bytes = std::string_view(pastes[static_cast<std::size_t>(s)]),
                          &go] { paster(fd, bytes, go); });
  }
  go = true;
  for (std::thread& t : pasting) t.join();
  // The observer sees every paster leave once every paste has been relayed.
  const auto relayed_by = Clock::now() + 60s;
  for (int s = first_paster; s < first_paster + kPasters; ++s) {
    while (!observer.has_left(s) && Clock::now() < relayed_by) std::this_thread::sleep_for(5ms);
  }
  if (Clock::now() >= relayed_by) std::fprintf(stderr, "attack_probe: the pastes never ended\n");
  // Each reader's stream then has a while to bring in what was in flight.
  const auto settled_by = Clock::now() + 60s;
  for (;;) {
    const auto now = Clock::now();
    bool all_done = true;
    for (auto& r : readers) all_done = r->done(now) && all_done;
    if (all_done || now >= settled_by) break;
    std::this_thread::sleep_for(20ms);
  }
  stop = true;
  if (stopping.joinable()) stopping.join();
  std::vector<bool> cut;
  for (auto& r : readers) cut.push_back(observer.has_left(r->id) || r->ended_itself);
  for (auto& r : readers) r->end();

  for (std::size_t k = 0; k < readers.size(); ++k) {
    honest_reader& r = *readers[k];
    std::string stream;
    if (r.inner) {
      stream = std::move(r.inner->got);
    } else {
      stream = read_file(r.file);
      std::remove(r.file.c_str());
    }
    const std::size_t whole = count_whole(stream, first_paster, pastes);
    const double owed = static_cast<double>(kPasters * kPasteLines);
    results[k].cut += cut[k] ? 1 : 0;
    results[k].missed_leave += r.leaves.all() ? 0 : 1;
    results[k].missed_share_sum += 1.0 - static_cast<double>(whole) / owed;
    std::fprintf(stderr, "run: kind=%s id=%d cut=%d saw_pasters_leave=%d whole=%zu bytes=%zu\n",
                 r.kind.c_str(), r.id, cut[k] ? 1 : 0, r.leaves.all() ? 1 : 0, whole,
                 stream.size());
  }
}

int honest_mode(const char* binary, int runs) {
  // A session nested in the probe's own terminal multiplexer would refuse to start.
  ::unsetenv("TMUX");
  const std::string script =
      (std::filesystem::path(__FILE__).parent_path() / "paused_reader.py").string();
  if (::access(script.c_str(), R_OK) != 0) fail("cannot find bench/paused_reader.py");
  char dir_template[] = "/tmp/attack_probe.XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) fail("cannot make a directory in /tmp");
  const std::string dir = dir_template;
  std::vector<std::string> pastes;
  for (int s = 0; s < kPasters; ++s) pastes.push_back(paste(s));
  std::vector<honest_result> results(honest_kinds().size());
  for (int run = 0; run < runs; ++run) {
    std::fprintf(stderr, "honest: run %d of %d\n", run + 1, runs);
    honest_run(binary, dir, script, pastes, results);
  }
  ::rmdir(dir.c_str());
  for (std::size_t k = 0; k < results.size(); ++k) {
    std::printf("honest: server=%s kind=%s runs=%d cut=%d missed_share=%.3f missed_leave=%d\n",
                binary, honest_kinds()[k].c_str(), runs, results[k].cut,
                results[k].missed_share_sum / runs, results[k].missed_leave);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string_view mode = argv[2];
  const int count = argc == 4 ? std::atoi(argv[3]) : mode == "honest" ? 10 : 30;
  if (count <= 0 || count > 3600) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGINT, on_signal);
  ::signal(SIGTERM, on_signal);
  ::signal(SIGHUP, on_signal);
  test::raise_descriptor_limit(4096);
  if (mode == "honest") return honest_mode(argv[1], count);
  return attack_mode(argv[1], mode, count);
}
