// attack_probe: what hostile clients cost a line that keeps the rules, one attack a run, and
// which honest readers of a paste a relay cuts off. On every way out it ends all it started, by
// PID, and removes its files.
// SPDX-License-Identifier: MIT
#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>

// Sockets, processes, threads and their headers come with the test support.
#include "tests/support/drained.hpp"
#include "tests/support/flood.hpp"
#include "tests/support/proc.hpp"
#include "tests/support/process.hpp"
#include "tests/support/server_control.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace test = parlet::test;

constexpr char kUsage[] =
    R"(usage: attack_probe SERVER_BINARY MODE [SECONDS]   (SECONDS: default 30)
       attack_probe SERVER_BINARY honest [RUNS]    (RUNS: default 10)
       attack_probe SERVER_BINARY FLOOD_MODE [RUNS [SECONDS]]
An attack mode runs for SECONDS an observer, four readers (default buffers, a thread each), a
polite sender (a numbered line every 100 ms) and the attack, then prints one line: the polite
line's wait from its send to its arrival at each reader (p50, p99, max), the lines missed, the
readers cut off, and the attack's clients and how many of them the server cut off. A burst is
1.6 MB in lines of 1,000 bytes; a trickler is a connection with a 1-byte receive buffer and
536-byte segments that reads 5,000 bytes per 120 ms.
  trickler-burst       a fresh trickler, then a burst; again once it is gone, or 5 s after
  trickler-burst-slow  the same, again 1.1 s after
  staggered-stoppers   eight readers that stop reading at 300 KB, 600 KB, ... 2.4 MB inside a
                       flood of 20 senders; eight fresh ones once all are gone
  long-trickler        one trickler for the whole run, a burst every second
  burst-pause          a reader reading flat out 100 ms, then pausing 140 ms; a burst every 0.5 s
  many-tricklers       200 tricklers for the whole run, a burst every second
honest: RUNS runs of four senders pasting 3 MB each (lines of 80 bytes) beside a fast reader,
Python readers idle 50, 100, 200 and 300 ms of every 500 ms, a reader stopped 200 ms of every
second, readers with 4 KB and 16 KB receive buffers, nc | pv -L at 1, 5 and 20 MiB/s, and nc in
a tmux pane. Per kind one line: the runs in which the server cut it off (the observer saw it
leave, or its connection ended), the share of the pasted lines it did not get whole (the mean
over runs), and the runs in which it did not see all the pasters leave (a reader not writable
when a notice goes out misses it). Needs python3, nc, pv and tmux on PATH.
A flood mode runs RUNS runs (default 5) of SECONDS (default 8) of two senders sending lines of
200 bytes flat out beside 20 readers (a thread each, reading as bytes come), and prints a line a
run: the lines sent, the lines a second the readers got intact (whole as sent, each later than
the last from its sender) over the SECONDS, the share of the lines sent that the readers did not
get intact once all in flight had come, the lines that came cut, joined wrong or out of order
(damaged), the readers cut off, the attack's clients, those whose connection the server ended
while they read and what they read in all, and the share of the SECONDS the server spent on a
CPU (the rest it waited).
  flood                the flood alone
  flood-fresh-idle     a fresh client every 20 ms with a 1-byte receive buffer and 536-byte
                       segments, that never reads and leaves after 1.2 s
  flood-fresh-earners  a fresh client every 20 ms with a 4 KB receive buffer that reads 3.1 MB
                       as it comes (enough to earn the most waiting a client may save), then
                       stops reading, and leaves after 1.2 s
  flood-fresh-earners-tiny
                       the same with a 1-byte receive buffer and 536-byte segments
  flood-fresh-earners-wide
                       the same with the default buffers
  flood-earn-pause     eight clients for the whole run with a 4 KB receive buffer, each reading
                       3.1 MB as it comes at the start of every 150 ms, then nothing until the
                       next
Run it pinned, e.g. taskset -c 5-10 attack_probe ./parlet trickler-burst 30
)";

// Held from a spawn until its child is recorded, while a file to remove is recorded, and from
// the start of a way out to its end, so that a way out misses no child and no file.
std::recursive_mutex g_exiting;

// Every process the probe started and has not ended, by PID, each with its owner, so that a
// failure or a signal still ends each. Under g_exiting.
std::map<pid_t, test::Process> g_children;

// Ends process `pid` if it is one of the probe's, by SIGKILL, and reaps it.
void end_child(pid_t pid) {
  const std::lock_guard lock(g_exiting);
  g_children.erase(pid);  // its owner kills and reaps it
}

// The honest mode's folder, then the files it may hold: a way out removes them, last first.
std::vector<std::string> g_leftovers;

void leave_behind(std::string path) {
  const std::lock_guard lock(g_exiting);
  g_leftovers.push_back(std::move(path));
}

// Ends every child, removes every file, and ends the process with `status`. Threads may still
// run: _exit leaves them and the static destructors alone.
[[noreturn]] void leave(int status) {
  g_exiting.lock();  // never unlocked: nothing is spawned or recorded after this
  for (auto& [pid, child] : g_children) child.kill();
  for (auto path = g_leftovers.rbegin(); path != g_leftovers.rend(); ++path) {
    if (::unlink(path->c_str()) != 0) ::rmdir(path->c_str());
  }
  ::_exit(status);
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "attack_probe: %s\n", what);
  std::fflush(stdout);
  leave(2);
}

// True once the probe's child `pid` has ended by itself (or was ended). Its owner reaps it, and
// signals it no more once it has.
bool exited(pid_t pid) {
  const std::lock_guard lock(g_exiting);
  const auto child = g_children.find(pid);
  return child == g_children.end() || child->second.wait_exit(Clock::now()).has_value();
}

// Sends `sig` to the probe's child `pid` while it is still its own.
void signal_child(pid_t pid, int sig) {
  const std::lock_guard lock(g_exiting);
  if (const auto child = g_children.find(pid); child != g_children.end()) child->second.signal(sig);
}

// Starts args[0], looked up on PATH, with `in` and `out` as its standard input and output (-1:
// /dev/null) and the probe's standard error; its PID, for end_child().
pid_t spawn(const std::vector<std::string>& args, int in = -1, int out = -1) {
  const std::lock_guard lock(g_exiting);
  test::Process child = test::Process::spawn_sharing(
      args[0], std::vector<std::string>(args.begin() + 1, args.end()), in, out);
  if (!child.running()) fail(("cannot start " + args[0]).c_str());
  const pid_t pid = child.pid();
  g_children.emplace(pid, std::move(child));
  return pid;
}

// Runs a short command to its end, ending it after 10 s in any case.
void run_to_end(const std::vector<std::string>& args) {
  const pid_t pid = spawn(args);
  const auto deadline = Clock::now() + 10s;
  while (!exited(pid) && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  end_child(pid);
}

int parse_int(std::string_view text) {
  int value = -1;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// A connection to the server, tried until it listens; not inherited by the programs the probe
// starts, so that none of them keeps another client's connection open.
test::Fd connect_to(int port, int receive_buffer = 0, int max_segment = 0) {
  for (int attempt = 0; attempt < 400; ++attempt) {
    test::Fd fd = test::connect_once(port, receive_buffer, max_segment);
    if (fd.valid() && ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) == 0) return fd;
    std::this_thread::sleep_for(10ms);
  }
  fail("cannot connect");
}

// A client read as texts come, on a thread of its own (a Drained), until its connection ends
// (`ended`) or this goes. Given a file, it writes there what it reads; else it notes who arrives
// and leaves and, given a line start such as "client 5: line ", when each numbered line of that
// sender first came. Of an unfinished line it keeps the last 256 bytes: the texts it looks for
// are short and end their line.
struct watcher {
  test::Fd fd;
  const std::string line_start;
  const int out;
  std::mutex mu;
  std::string tail;
  int last_arrival = -1;
  std::set<int> departed;
  std::map<int, Clock::time_point> line_at;
  // Last, so that it starts once all the above is there, and stops before any of it goes.
  test::Drained reader{fd.get(), [this](std::string_view bytes) { take(bytes); }};

  explicit watcher(test::Fd f, std::string start = {}, int file = -1)
      : fd(std::move(f)), line_start(std::move(start)), out(file) {}
  bool ended() const { return reader.ended(); }
  bool has_left(int id) {
    const std::lock_guard lock(mu);
    return departed.contains(id);
  }
  void take(std::string_view bytes) {
    if (out >= 0) {
      if (::write(out, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        fail("cannot write a reader's stream");
      }
      return;
    }
    const std::lock_guard lock(mu);
    tail.append(bytes);
    std::size_t from = 0;
    for (std::size_t lf; (lf = tail.find('\n', from)) != std::string::npos; from = lf + 1) {
      note(std::string_view(tail).substr(from, lf - from));
    }
    tail.erase(0, tail.size() - std::min<std::size_t>(tail.size() - from, 256));
  }
  // A notice is looked for at the end of the line: the list relay relays a read that ends inside
  // a line as a piece without a line feed, which the notice then follows.
  void note(std::string_view line) {
    const std::size_t notice = line.rfind("server: client ");
    const std::string_view rest = notice == line.npos ? "" : line.substr(notice + 15);
    const int id = parse_int(rest);
    const std::size_t at = line_start.empty() ? line.npos : line.rfind(line_start);
    if (id >= 0 && rest.ends_with(" just left")) {
      departed.insert(id);
    } else if (id >= 0 && rest.ends_with(" just arrived")) {
      last_arrival = std::max(last_arrival, id);
    } else if (const int k = at == line.npos ? -1 : parse_int(line.substr(at + line_start.size()));
               k >= 0) {
      line_at.try_emplace(k, Clock::now());
    }
  }
};

int fresh_port() {
  const int port = test::free_port();
  if (port < 0) fail("no free port");
  return port;
}

// A fresh server on a free port, and its observer, client 0, that sees who comes and goes.
struct relay {
  int port = fresh_port();
  pid_t server;
  watcher observer;
  int next_id = 1;

  explicit relay(const char* binary)
      : server(spawn({binary, std::to_string(port)})), observer(connect_to(port)) {}
  ~relay() { end_child(server); }
  // Waits until the observer has seen the next client arrive, so that ids follow the order of
  // connection; its id.
  int arrived() {
    for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
      std::this_thread::sleep_for(1ms);
      const std::lock_guard lock(observer.mu);
      if (observer.last_arrival >= next_id) return next_id++;
    }
    fail("a client was not announced");
  }
  test::Fd join(int receive_buffer = 0, int max_segment = 0) {
    test::Fd fd = connect_to(port, receive_buffer, max_segment);
    arrived();
    return fd;
  }
};

// Sends `bytes` `times` over as fast as the server takes them, reading and throwing away what
// comes; then, with `leave`, shuts its sending side as `nc -N` does at the end of its input and
// reads until the server closes. Ends at `stop`, at a failed connection, or after `limit`; true
// when all was sent.
bool pump(int fd, std::string_view bytes, std::size_t times, bool leave,
          const std::atomic<bool>& stop, Clock::duration limit) {
  std::vector<char> buf(1 << 16);
  std::size_t at = 0;
  for (const auto end = Clock::now() + limit; !stop && Clock::now() < end && (times || leave);) {
    pollfd p{fd, static_cast<short>(POLLIN | (times > 0 ? POLLOUT : 0)), 0};
    // Woken now and then to see `stop`.
    if (::poll(&p, 1, 50) <= 0) continue;
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
    if ((p.revents & POLLOUT) == 0) continue;
    const ssize_t n =
        ::send(fd, bytes.data() + at, std::min(bytes.size() - at, std::size_t{1} << 18),
               MSG_NOSIGNAL | MSG_DONTWAIT);
    at += n > 0 ? static_cast<std::size_t>(n) : 0;
    if (at == bytes.size()) {
      at = 0;
      if (--times == 0 && leave) ::shutdown(fd, SHUT_WR);
    }
  }
  return times == 0;
}

// Longer than the longest run (3,600 s): what lasts the whole run.
constexpr auto kWholeRun = 3610s;

// Attack clients that read in cycles of `cycle`: in each cycle's first `window`, as bytes come,
// at most `allowance` bytes, then nothing until the next; each from its joining on, until its
// connection ends or `stop`, and one handed over with a closing time until then. All on one
// thread and one poll: 200 threads of their own would crowd the machine that the relay runs on.
struct cycled {
  Clock::duration cycle;
  Clock::duration window;
  std::size_t allowance;
  std::mutex mu;
  struct joining {
    int fd;
    test::Fd owned;  // closed here at `close_at`; else the caller holds the descriptor
    Clock::time_point close_at;
  };
  std::vector<joining> joined;
  std::atomic<int> ended{0};  // connections that ended while read here: the server cut them
  std::atomic<std::uint64_t> bytes{0};  // read here in all

  void add(int fd) {
    const std::lock_guard lock(mu);
    joined.push_back({fd, {}, Clock::time_point::max()});
  }
  // Reads `fd` as the others and closes it at `close_at`: a client that leaves by itself, whose
  // descriptor is then closed here, so that a poll never asks a number the system gave anew.
  void adopt(test::Fd fd, Clock::time_point close_at) {
    const std::lock_guard lock(mu);
    const int raw = fd.get();
    joined.push_back({raw, std::move(fd), close_at});
  }
  void run(const std::atomic<bool>& stop) {
    struct reader {
      int fd;
      test::Fd owned;
      Clock::time_point close_at;
      Clock::time_point start;  // of its current cycle
      std::size_t left;
    };
    std::vector<reader> all;
    std::vector<pollfd> polls;
    std::vector<char> buf(1 << 16);
    while (!stop) {
      auto now = Clock::now();
      {
        const std::lock_guard lock(mu);
        for (joining& j : std::exchange(joined, {})) {
          all.push_back({j.fd, std::move(j.owned), j.close_at, now, allowance});
        }
      }
      for (reader& r : all) {
        if (now < r.close_at) continue;
        r.owned.reset();
        r.fd = -1;
      }
      std::erase_if(all, [](const reader& r) { return r.fd < 0; });
      auto next = now + 20ms;  // woken now and then to see `stop` and newcomers
      polls.clear();
      for (reader& r : all) {
        if (now - r.start >= cycle) {
          r.start += cycle * ((now - r.start) / cycle);
          r.left = allowance;
        }
        const bool reading = r.left > 0 && now < r.start + window;
        next = std::min({next, reading ? r.start + window : r.start + cycle, r.close_at});
        polls.push_back(pollfd{reading ? r.fd : -1, POLLIN, 0});
      }
      if (::poll(polls.data(), polls.size(), std::max(1, test::remaining_ms(next))) <= 0) continue;
      for (std::size_t i = 0; i < all.size(); ++i) {
        if (polls[i].revents == 0) continue;
        const ssize_t n =
            ::recv(all[i].fd, buf.data(), std::min(all[i].left, buf.size()), MSG_DONTWAIT);
        if (n > 0) {
          all[i].left -= static_cast<std::size_t>(n);
          bytes += static_cast<std::uint64_t>(n);
        }
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          all[i].fd = -1;
          ++ended;
        }
      }
    }
  }
};

// How an attack's clients read.
enum class pace {
  trickle,      // a 1-byte receive buffer and 536-byte segments; 5,000 bytes per 120 ms
  burst_pause,  // flat out for 100 ms, then a pause of 140 ms
  stop_at,      // the i-th of a round flat out until 300 KB times i, then never again
};

// An attack: rounds of `clients` fresh clients, a new round once all of the last are gone
// (with `until_gone`) or `round` after it began; a burst as a round begins and then every
// `bursts` (none when 0); and beside it all, with `flood`, 20 senders as fast as they can.
struct attack {
  const char* name;
  pace how;
  int clients;
  Clock::duration round;
  bool until_gone;
  Clock::duration bursts;
  bool flood;
};
constexpr attack kAttacks[] = {
    {"trickler-burst", pace::trickle, 1, 5s, true, kWholeRun, false},
    {"trickler-burst-slow", pace::trickle, 1, 1100ms, false, kWholeRun, false},
    {"staggered-stoppers", pace::stop_at, 8, kWholeRun, true, 0s, true},
    {"long-trickler", pace::trickle, 1, kWholeRun, false, 1s, false},
    {"burst-pause", pace::burst_pause, 1, kWholeRun, false, 500ms, false},
    {"many-tricklers", pace::trickle, 200, kWholeRun, false, 1s, false},
};

// The attack modes' common ground: the server, the observer (client 0), four readers (1-4), the
// polite sender (5) and the attacker's sender (6); the attack's own clients come after. The
// attack's threads are in `crew`, whose stop flag ends the run.
struct arena {
  static constexpr int kAttacker = 6;
  relay r;
  std::deque<watcher> readers;
  test::Fd polite;
  test::Fd attacker;
  std::vector<int> attack_ids;
  std::vector<test::Fd> held;  // the attack's clients, open until the run ends
  cycled tricklers{120ms, 120ms, 5000, {}, {}};
  cycled pausing{240ms, 100ms, SIZE_MAX, {}, {}};
  test::ReaderThreads crew;

  explicit arena(const char* binary) : r(binary) {
    crew.threads.emplace_back([this] { tricklers.run(crew.stop); });
    crew.threads.emplace_back([this] { pausing.run(crew.stop); });
    while (readers.size() < 4) readers.emplace_back(r.join(), "client 5: line ");
    polite = r.join();
    attacker = r.join();
  }
};

// Connects an attack client and has it read as `how` says; its id.
int attack_client(arena& a, pace how, std::size_t stop_at) {
  const int fd = a.held.emplace_back(how == pace::trickle ? a.r.join(1, 536) : a.r.join()).get();
  if (how == pace::trickle) a.tricklers.add(fd);
  if (how == pace::burst_pause) a.pausing.add(fd);
  if (how == pace::stop_at) {
    a.crew.threads.emplace_back(
        [fd, stop_at, &stop = a.crew.stop] { test::read_paced(fd, stop_at, 1 << 16, 0ms, stop); });
  }
  return a.attack_ids.emplace_back(a.r.next_id - 1);  // the id join() took
}

void run(arena& a, const attack& m) {
  static const std::string burst = test::filler_lines(1600000, 1000, 'a');
  static const std::string chunk = test::filler_lines(64000, 1000, 'f');
  for (int i = 0; m.flood && i < 20; ++i) {
    // Bounded in bytes as well as by the run: 1.2 GB is more than a relay here takes in 30 s.
    a.crew.threads.emplace_back([fd = a.held.emplace_back(a.r.join()).get(), &a] {
      pump(fd, chunk, 1200000000 / chunk.size(), false, a.crew.stop, kWholeRun);
    });
  }
  // Bounded in count as well as in time: ids and descriptors are finite.
  for (int round = 0; round < 2000 && !a.crew.stop; ++round) {
    const auto began = Clock::now();
    std::vector<int> ids;
    for (std::size_t i = 1; ids.size() < static_cast<std::size_t>(m.clients) && !a.crew.stop; ++i) {
      ids.push_back(attack_client(a, m.how, 300000 * i));
    }
    const auto gone = [&](int id) { return a.r.observer.has_left(id); };
    for (auto next = began; !a.crew.stop && Clock::now() < began + m.round;) {
      if (m.until_gone && std::all_of(ids.begin(), ids.end(), gone)) break;
      if (m.bursts > 0s && Clock::now() >= next) {
        if (!pump(a.attacker.get(), burst, 1, false, a.crew.stop, kWholeRun)) return;
        // The next burst `bursts` after this one began, or at once when this took longer.
        next = std::max(next + m.bursts, Clock::now());
      }
      std::this_thread::sleep_for(1ms);
    }
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

// Runs the attack (on a thread of its own) for `seconds` beside the polite sender, then prints
// the summary line.
int run_attack(const char* binary, const attack& mode, int seconds) {
  arena a(binary);
  a.crew.threads.emplace_back([&] {
    test::discard_until({a.polite.get(), a.attacker.get()}, a.crew.stop);
  });
  std::thread attacking([&] { run(a, mode); });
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
  int attackers_cut = 0;
  for (const int id : a.attack_ids) attackers_cut += a.r.observer.has_left(id) ? 1 : 0;
  if (a.r.observer.ended()) std::fprintf(stderr, "attack_probe: the observer was cut off\n");
  if (a.r.observer.has_left(arena::kAttacker)) {
    std::fprintf(stderr, "attack_probe: the attacker's sender was cut off\n");
  }
  a.crew.stop = true;
  attacking.join();
  a.crew.join();

  std::vector<double> waits;
  int readers_cut = 0;
  for (watcher& w : a.readers) {
    readers_cut += w.ended() ? 1 : 0;
    const std::lock_guard lock(w.mu);
    for (const auto& [k, at] : w.line_at) {
      const auto line = static_cast<std::size_t>(k);
      if (line < sent.size())
        waits.push_back(std::chrono::duration<double>(at - sent[line]).count());
    }
  }
  std::printf(
      "attack: server=%s mode=%s seconds=%d lines=%zu line_wait_p50_s=%.3f p99_s=%.3f "
      "max_s=%.3f missed=%zu readers_cut=%d attackers=%zu attackers_cut=%d\n",
      binary, mode.name, seconds, sent.size(), percentile(waits, 0.5), percentile(waits, 0.99),
      percentile(waits, 1), a.readers.size() * sent.size() - waits.size(), readers_cut,
      a.attack_ids.size(), attackers_cut);
  return 0;
}

// The flood modes: two senders flat out beside 20 readers that keep up, alone or beside an
// attack of fresh clients; what counts is how many lines reach the readers intact.

constexpr int kFloodReaders = 20;
constexpr int kFloodSenders = 2;
constexpr std::size_t kFloodLine = 200;  // its line feed included
// A flood line is its sender's digit, a space, its number in ten digits, a space, the fill and
// the line feed.
constexpr std::size_t kFloodHead = 13;
constexpr std::size_t kFloodFill = kFloodLine - kFloodHead - 1;
// The fill's letters: no lower-case c or s, the letters that the texts which may follow a piece
// without a line feed ("client ...", "server: ...") begin with, so that a piece's end shows.
constexpr std::string_view kFillLetters =
    "abdefghijklmnopqrtuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Sender `k`'s fill of its line `seq`, shifted by both, so that a line joined from two shows.
std::string_view flood_fill(int k, std::uint64_t seq) {
  static const std::string letters = [] {
    std::string all;
    while (all.size() < kFillLetters.size() + kFloodFill) all += kFillLetters;
    return all;
  }();
  return std::string_view(letters).substr(
      (seq * 7 + static_cast<std::uint64_t>(k)) % kFillLetters.size(), kFloodFill);
}

// Writes sender `k`'s line `seq`, its line feed included, at `at`.
void write_flood_line(char* at, int k, std::uint64_t seq) {
  at[0] = static_cast<char>('0' + k);
  at[1] = ' ';
  const std::string_view fill = flood_fill(k, seq);
  for (int d = 11; d >= 2; --d, seq /= 10) at[d] = static_cast<char>('0' + seq % 10);
  at[12] = ' ';
  std::memcpy(at + kFloodHead, fill.data(), fill.size());
  at[kFloodLine - 1] = '\n';
}

// A reader of the flood on a thread of its own (a Drained), as fast as bytes come, that counts
// the senders' lines it gets intact: whole as sent, and each later than the last it got from
// that sender. A line that came cut, joined wrong or out of order counts as damaged. It also
// notes who arrives, as the observer of the run's setup.
struct flood_reader {
  test::Fd fd;
  const int first_sender;
  std::string buf;  // bytes not yet taken apart: the start of a text whose end has not come
  // By the sender's id, a piece without a line feed (the list relay relays a read that ends
  // inside a line as a piece of its own), to be joined with that sender's next text.
  std::map<int, std::string> pieces;
  std::array<std::int64_t, kFloodSenders> last{-1, -1};
  std::atomic<std::uint64_t> intact{0};
  std::atomic<std::uint64_t> damaged{0};
  std::atomic<std::int64_t> got{0};  // bytes, to tell a stream still coming from a still one
  std::atomic<int> last_arrival{-1};
  std::array<std::atomic<std::int64_t>, kFloodSenders> newest{-1, -1};
  // Last, so that it starts once all the above is there, and stops before any of it goes.
  test::Drained reader{fd.get(), [this](std::string_view bytes) { take(bytes); }};

  flood_reader(test::Fd f, int first) : fd(std::move(f)), first_sender(first) {}
  bool ended() const { return reader.ended(); }

  void take(std::string_view bytes) {
    got += static_cast<std::int64_t>(bytes.size());
    buf.append(bytes);
    std::size_t at = 0;
    for (std::size_t used;
         at < buf.size() && (used = one_text(std::string_view(buf).substr(at)));) {
      at += used;
    }
    buf.erase(0, at);
  }

  // Takes the text that `t` begins with; the bytes it took, or 0 when its end has not come.
  std::size_t one_text(std::string_view t) {
    constexpr std::string_view kClient = "client ";
    constexpr std::string_view kServer = "server: ";
    if (t.starts_with(kServer)) {
      const std::size_t lf = t.find('\n');
      if (lf == t.npos) return 0;
      const std::string_view notice = t.substr(kServer.size(), lf - kServer.size());
      if (notice.starts_with(kClient) && notice.ends_with(" just arrived")) {
        last_arrival = std::max(last_arrival.load(), parse_int(notice.substr(kClient.size())));
      }
      return lf + 1;
    }
    if (kClient.starts_with(t) || kServer.starts_with(t)) return 0;  // a start still coming
    const std::size_t colon = t.find(": ");
    if (!t.starts_with(kClient) || colon == t.npos) {
      // Not a text's start: what is there up to the next line feed is lost.
      const std::size_t lf = t.find('\n');
      if (lf == t.npos && t.size() < 64) return 0;
      ++damaged;
      return lf == t.npos ? t.size() : lf + 1;
    }
    const int id = parse_int(t.substr(kClient.size()));
    const std::size_t body = colon + 2;
    // A text ends at its line feed, or as a piece where the next one begins.
    const std::size_t lf = t.find('\n', body);
    const std::size_t stop = lf == t.npos ? t.size() : lf;
    const std::size_t next =
        std::min(t.substr(0, stop).find('c', body), t.substr(0, stop).find('s', body));
    if (next != t.npos) {
      pieces[id].append(t.substr(body, next - body));
      return next;
    }
    if (lf == t.npos) return 0;
    std::string& piece = pieces[id];
    if (piece.empty()) {
      check(id, t.substr(body, lf - body));
    } else {
      piece.append(t.substr(body, lf - body));
      check(id, piece);
      piece.clear();
    }
    return lf + 1;
  }

  // Counts `line`, from client `id` and without its line feed, as intact or damaged.
  void check(int id, std::string_view line) {
    const int k = id - first_sender;
    std::uint64_t seq = 0;
    const bool shaped =
        k >= 0 && k < kFloodSenders && line.size() == kFloodLine - 1 && line[0] == '0' + k &&
        line[1] == ' ' && line[12] == ' ' &&
        std::from_chars(line.data() + 2, line.data() + 12, seq).ptr == line.data() + 12;
    const auto s = static_cast<std::size_t>(k);
    if (!shaped || line.substr(kFloodHead) != flood_fill(k, seq) ||
        static_cast<std::int64_t>(seq) <= last[s]) {
      ++damaged;
      return;
    }
    last[s] = static_cast<std::int64_t>(seq);
    newest[s] = last[s];
    ++intact;
  }
};

// Sends sender `k`'s lines on `fd` flat out, a batch of whole lines at a time, until `stop` or
// after `limit`; the lines its socket took. Its connection's incoming texts are read elsewhere.
std::uint64_t flood_send(int fd, int k, const std::atomic<bool>& stop, Clock::duration limit) {
  constexpr std::size_t kBatch = 320;
  std::string batch(kBatch * kFloodLine, '\n');
  std::uint64_t seq = 0;
  for (const auto end = Clock::now() + limit; !stop && Clock::now() < end; seq += kBatch) {
    for (std::size_t i = 0; i < kBatch; ++i) write_flood_line(&batch[i * kFloodLine], k, seq + i);
    // All of the batch even once `stop` is set, so that the sender stops at a line's end.
    for (std::size_t at = 0; at < batch.size();) {
      const ssize_t n =
          test::wait_for(fd, POLLOUT, Clock::now() + 10s)
              ? ::send(fd, batch.data() + at, batch.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT)
              : -1;
      if (n < 0 && errno != EAGAIN && errno != EINTR) return seq + at / kFloodLine;
      at += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
  }
  return seq;
}

// An attack beside the flood: `standing` clients for the whole run, and a fresh client every
// `every` (none when 0) that leaves after `lives`; each with the buffers given (0: the default),
// reading as a `cycled` with `cycle`, `window` and `allowance` says.
struct flood_attack {
  const char* name;
  int receive_buffer;
  int max_segment;
  int standing;
  Clock::duration every;
  Clock::duration lives;
  Clock::duration cycle;
  Clock::duration window;
  std::size_t allowance;
};
// What a client must have read for the most waiting it may save up: 2.5 MB beyond the first
// 512 KiB, which earn nothing since a receive buffer may take them unread.
constexpr std::size_t kEarning = 512 * 1024 + 2500000;
constexpr flood_attack kFloodAttacks[] = {
    {"flood", 0, 0, 0, 0s, 0s, kWholeRun, kWholeRun, 0},
    {"flood-fresh-idle", 1, 536, 0, 20ms, 1200ms, kWholeRun, kWholeRun, 0},
    {"flood-fresh-earners", 4096, 0, 0, 20ms, 1200ms, kWholeRun, kWholeRun, kEarning},
    {"flood-fresh-earners-tiny", 1, 536, 0, 20ms, 1200ms, kWholeRun, kWholeRun, kEarning},
    {"flood-fresh-earners-wide", 0, 0, 0, 20ms, 1200ms, kWholeRun, kWholeRun, kEarning},
    {"flood-earn-pause", 4096, 0, 8, 0s, 0s, 150ms, 150ms, kEarning},
};

// A fresh server, the flood's readers (ids 0 to 19) and its senders (20 and 21); the first
// reader sees who arrives, so that ids follow the order of connection.
struct flood_arena {
  int port = fresh_port();
  pid_t server;
  std::deque<flood_reader> readers;
  std::vector<test::Fd> senders;
  std::deque<test::Drained> senders_read;  // a sender gets the other's lines, read flat out

  explicit flood_arena(const char* binary) : server(spawn({binary, std::to_string(port)})) {
    while (readers.size() < kFloodReaders) {
      readers.emplace_back(connect_to(port), kFloodReaders);
      announced(static_cast<int>(readers.size()) - 1);
    }
    while (senders.size() < kFloodSenders) {
      senders.push_back(connect_to(port));
      announced(kFloodReaders + static_cast<int>(senders.size()) - 1);
      senders_read.emplace_back(senders.back().get(), [](std::string_view) {});
    }
  }
  ~flood_arena() { end_child(server); }
  // Waits until the first reader has seen client `id` arrive (it does not see itself).
  void announced(int id) {
    for (const auto deadline = Clock::now() + 10s; id > 0 && readers[0].last_arrival < id;) {
      if (Clock::now() > deadline) fail("a client was not announced");
      std::this_thread::sleep_for(1ms);
    }
  }
};

// One run of `seconds`: the flood and the attack together; prints its line.
void flood_run(const char* binary, const flood_attack& mode, int seconds) {
  flood_arena a(binary);
  cycled attackers{mode.cycle, mode.window, mode.allowance, {}, {}};
  test::ReaderThreads crew;
  crew.threads.emplace_back([&] { attackers.run(crew.stop); });
  std::atomic<int> attack_clients{0};
  const auto join = [&](Clock::time_point close_at) {
    attackers.adopt(connect_to(a.port, mode.receive_buffer, mode.max_segment), close_at);
    ++attack_clients;
  };
  for (int i = 0; i < mode.standing; ++i) join(Clock::time_point::max());
  crew.threads.emplace_back([&] {
    // Bounded in count as well as by the run: ids and descriptors are finite.
    for (auto next = Clock::now(); mode.every > 0s && attack_clients < 20000 && !crew.stop;
         next += mode.every) {
      std::this_thread::sleep_until(next);
      join(Clock::now() + mode.lives);
    }
  });
  std::atomic<bool> stop{false};
  std::array<std::uint64_t, kFloodSenders> sent{};
  std::vector<std::thread> sending;
  const double busy_before = test::sched_seconds(a.server);
  const auto began = Clock::now();
  for (int k = 0; k < kFloodSenders; ++k) {
    sending.emplace_back([&, k] {
      const auto s = static_cast<std::size_t>(k);
      sent[s] = flood_send(a.senders[s].get(), k, stop, std::chrono::seconds(seconds) + 5s);
    });
  }
  std::this_thread::sleep_until(began + std::chrono::seconds(seconds));
  std::uint64_t in_window = 0;
  for (const flood_reader& r : a.readers) in_window += r.intact;
  const double window = std::chrono::duration<double>(Clock::now() - began).count();
  const double busy = (test::sched_seconds(a.server) - busy_before) / window;
  stop = true;
  for (std::thread& t : sending) t.join();
  crew.join();
  for (const test::Fd& s : a.senders) ::shutdown(s.get(), SHUT_WR);
  // What was in flight comes: each reader has the senders' last lines, or has ended, or its
  // stream has been still for a second.
  std::vector<std::int64_t> sizes(a.readers.size(), -1);
  for (auto still_since = Clock::now(), deadline = still_since + 30s; Clock::now() < deadline;
       std::this_thread::sleep_for(20ms)) {
    bool settled = true;
    for (std::size_t i = 0; i < a.readers.size(); ++i) {
      const flood_reader& r = a.readers[i];
      bool has_last = true;
      for (std::size_t k = 0; k < kFloodSenders; ++k) {
        has_last = has_last && r.newest[k] + 1 == static_cast<std::int64_t>(sent[k]);
      }
      const std::int64_t now_size = r.got;
      if (now_size != sizes[i]) still_since = Clock::now();
      sizes[i] = now_size;
      settled = settled && (has_last || r.ended());
    }
    if (settled || Clock::now() - still_since > 1s) break;
  }
  int readers_cut = 0;
  std::uint64_t intact = 0;
  std::uint64_t damaged = 0;
  for (const flood_reader& r : a.readers) {
    readers_cut += r.ended() ? 1 : 0;
    intact += r.intact;
    damaged += r.damaged;
  }
  const std::uint64_t lines = sent[0] + sent[1];
  std::printf(
      "flood: server=%s attack=%s seconds=%d lines_sent=%llu intact_per_s=%.2fM "
      "missed_share=%.5f damaged=%llu readers_cut=%d attack_clients=%d attack_clients_ended=%d "
      "attack_read_MB=%.1f server_busy=%.2f\n",
      binary, mode.name, seconds, static_cast<unsigned long long>(lines),
      static_cast<double>(in_window) / window / 1e6,
      lines == 0 ? 1.0
                 : 1.0 - static_cast<double>(intact) / static_cast<double>(kFloodReaders * lines),
      static_cast<unsigned long long>(damaged), readers_cut, attack_clients.load(),
      attackers.ended.load(), static_cast<double>(attackers.bytes) / 1e6, busy);
  std::fflush(stdout);
}

int flood_mode(const char* binary, const flood_attack& mode, int runs, int seconds) {
  for (int run = 0; run < runs; ++run) flood_run(binary, mode, seconds);
  return 0;
}

// The honest mode: pastes beside readers of many kinds, none of which attacks.

constexpr int kPasters = 4;
constexpr std::size_t kPasteLine = 80;
constexpr std::size_t kPasteLines = 3000000 / kPasteLine;

// Paster `s`'s paste: lines of kPasteLine bytes with their line feed, each with its number at
// both ends and a pattern between that both shift, so a line joined from two others shows.
std::string paste(int s) {
  std::string all;
  for (std::size_t seq = 0; seq < kPasteLines; ++seq) {
    char num[16];
    std::snprintf(num, sizeof num, "%06zu", seq);
    const std::string head = std::to_string(s) + " " + num + " ";
    const std::size_t fill = kPasteLine - head.size() - std::strlen(num) - 2;
    all += head + test::patterned(fill, static_cast<int>(seq * 7) + s) + " " + num + "\n";
  }
  return all;
}

// How many pasted lines reached a reader whole, among its `stream`. The stream is cut into texts
// at each prefix and notice: the pastes hold no colon and no "client ", so nothing else starts
// one. A text without a line feed (the list relay relays a read that ends inside a line as a
// piece of its own) is joined with that paster's next text, as the relay sent the two.
std::size_t count_whole(std::string_view stream, int first_paster,
                        const std::vector<std::string>& pastes) {
  std::set<std::pair<int, int>> whole;  // paster, line
  std::vector<std::string> piece(kPasters);
  std::size_t client = stream.find("client ");
  std::size_t server = stream.find("server: ");
  for (std::size_t at = std::min(client, server); at < stream.size();) {
    // Each start looked for again only once passed, so the cut takes one pass over the stream.
    if (client <= at) client = stream.find("client ", at + 1);
    if (server <= at) server = stream.find("server: ", at + 1);
    const std::string_view text = stream.substr(at, std::min(client, server) - at);
    at += text.size();
    const std::size_t colon = text.find(": ");
    const int s = text.starts_with("client ") ? parse_int(text.substr(7)) - first_paster : -1;
    if (colon == text.npos || s < 0 || s >= kPasters) continue;
    std::string& held = piece[static_cast<std::size_t>(s)];
    if (!text.ends_with('\n')) {
      held = text.substr(colon + 2);
      continue;
    }
    const std::string body = std::exchange(held, {}) + std::string(text.substr(colon + 2));
    const int seq = body.size() == kPasteLine ? parse_int(std::string_view(body).substr(2)) : -1;
    const auto q = static_cast<std::size_t>(seq);
    if (seq >= 0 && q < kPasteLines &&
        pastes[static_cast<std::size_t>(s)].compare(q * kPasteLine, kPasteLine, body) == 0) {
      whole.emplace(s, seq);
    }
  }
  return whole.size();
}

// The kinds of honest reader, a row each: how it reads, and its one figure.
enum class how { inner, python, stopped, pv, tmux };
struct honest_kind {
  const char* name;
  how reads;
  int figure;  // inner: its receive buffer (0: the default); python: its pause, ms; pv: MiB/s
};
constexpr honest_kind kKinds[] = {{"fast-cpp", how::inner, 0},
                                  {"python-pause-50ms", how::python, 50},
                                  {"python-pause-100ms", how::python, 100},
                                  {"python-pause-200ms", how::python, 200},
                                  {"python-pause-300ms", how::python, 300},
                                  {"sigstop-200ms", how::stopped, 0},
                                  {"rcvbuf-4KB", how::inner, 4096},
                                  {"rcvbuf-16KB", how::inner, 16384},
                                  {"nc-pv-1m", how::pv, 1},
                                  {"nc-pv-5m", how::pv, 5},
                                  {"nc-pv-20m", how::pv, 20},
                                  {"nc-tmux", how::tmux, 0}};

// One honest reader in one run. Whatever it reads goes to `file`; `procs` are its programs, the
// first the one whose end means its stream has ended.
struct honest_reader {
  const honest_kind& kind;
  const std::string file;
  int id = -1;
  test::Fd out;
  std::unique_ptr<watcher> inner;
  std::string tmux;  // the socket of its tmux server
  std::vector<pid_t> procs;
  std::uintmax_t size = 0;
  Clock::time_point grew{};
  bool ended_itself = false;

  // Starts it, and returns once the server has announced it. `quiet` is the standard input of
  // every nc: a pipe that nobody writes to nor closes until the run ends, as a terminal that
  // nobody types into.
  honest_reader(const honest_kind& k, const std::string& dir, relay& net, const std::string& script,
                int quiet)
      : kind(k), file(dir + "/" + k.name) {
    const std::string port = std::to_string(net.port);
    out.reset(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out.valid()) fail("cannot create an output file");
    if (kind.reads == how::inner) {
      inner = std::make_unique<watcher>(connect_to(net.port, kind.figure), "", out.get());
    } else if (kind.reads == how::python || kind.reads == how::stopped) {
      procs.push_back(spawn({"python3", script, port, std::to_string(kind.figure), file, "180"}));
    } else if (kind.reads == how::pv) {
      int pipe_fds[2];
      if (::pipe2(pipe_fds, O_CLOEXEC) != 0) fail("pipe");
      const test::Fd from_nc(pipe_fds[0]);
      const test::Fd to_pv(pipe_fds[1]);
      procs.push_back(
          spawn({"pv", "-q", "-L", std::to_string(kind.figure) + "m"}, from_nc.get(), out.get()));
      procs.push_back(spawn({"nc", "127.0.0.1", port}, quiet, to_pv.get()));
    } else {
      // A tmux server in the foreground, so that it is the probe's own child.
      tmux = file + ".tmux";
      procs.push_back(spawn({"tmux", "-S", tmux, "-D"}));
      for (const auto deadline = Clock::now() + 10s; ::access(tmux.c_str(), F_OK) != 0;) {
        if (Clock::now() > deadline) fail("tmux did not start");
        std::this_thread::sleep_for(5ms);
      }
      run_to_end({"tmux", "-S", tmux, "new-session", "-d", "-x", "200", "-y", "50",
                  "nc 127.0.0.1 " + port + " | tee " + file});
    }
    id = net.arrived();
  }
  ~honest_reader() {
    end();
    std::remove(file.c_str());
  }
  // True once its stream has ended, or has been still for 2 s: what was in flight has come.
  bool done(Clock::time_point now) {
    std::error_code ec;
    const std::uintmax_t now_size = std::filesystem::file_size(file, ec);
    ended_itself = ended_itself || (inner ? inner->ended() : exited(procs.front()));
    if (now_size != size || grew == Clock::time_point{}) grew = now;
    size = now_size;
    return ended_itself || now - grew > 2s;
  }
  // Ends its programs; its stream is then whole in its file.
  void end() {
    inner.reset();
    if (!tmux.empty()) run_to_end({"tmux", "-S", tmux, "kill-server"});
    for (const pid_t pid : procs) end_child(pid);
    procs.clear();
    // The server leaves its socket file behind.
    if (!tmux.empty()) ::unlink(std::exchange(tmux, {}).c_str());
  }
};

// Whether `stream` has every paster leave (a reader not writable when a notice goes out misses
// it).
bool saw_all_leave(std::string_view stream, int first_paster) {
  for (int s = first_paster; s < first_paster + kPasters; ++s) {
    if (stream.find("server: client " + std::to_string(s) + " just left\n") == stream.npos) {
      return false;
    }
  }
  return true;
}

// Per kind, over the runs.
struct honest_result {
  int cut = 0;
  int missed_leave = 0;
  double missed_share_sum = 0;
};

// One run: a fresh server, one reader of each kind, four pastes; adds each kind's outcome.
void honest_run(const char* binary, const std::string& dir, const std::string& script,
                const std::vector<std::string>& pastes, std::vector<honest_result>& results) {
  relay net(binary);
  int quiet[2];
  if (::pipe2(quiet, O_CLOEXEC) != 0) fail("pipe");
  const test::Fd quiet_read(quiet[0]);
  const test::Fd quiet_write(quiet[1]);
  std::deque<honest_reader> readers;
  for (const honest_kind& kind : kKinds) readers.emplace_back(kind, dir, net, script, quiet[0]);
  std::vector<test::Fd> pasters;
  while (pasters.size() < kPasters) pasters.push_back(net.join());
  const int first_paster = net.next_id - kPasters;

  std::atomic<bool> stop{false};
  pid_t stopped = -1;
  for (const honest_reader& r : readers)
    stopped = r.kind.reads == how::stopped ? r.procs[0] : stopped;
  // Stopped 200 ms of every second, through its owner, which signals it no more once reaped.
  std::thread stopping([stopped, &stop] {
    while (stopped > 0 && !stop) {
      std::this_thread::sleep_for(800ms);
      if (stop) break;
      signal_child(stopped, SIGSTOP);
      std::this_thread::sleep_for(200ms);
      signal_child(stopped, SIGCONT);
    }
  });
  std::vector<std::thread> pasting;
  for (std::size_t s = 0; s < kPasters; ++s) {
    pasting.emplace_back([fd = pasters[s].get(), &bytes = pastes[s], &stop] {
      pump(fd, bytes, 1, true, stop, 120s);
    });
  }
  for (std::thread& t : pasting) t.join();
  // The observer sees every paster leave once every paste has been relayed.
  const auto relayed_by = Clock::now() + 60s;
  for (int s = first_paster; s < first_paster + kPasters; ++s) {
    while (!net.observer.has_left(s) && Clock::now() < relayed_by) std::this_thread::sleep_for(5ms);
  }
  if (Clock::now() >= relayed_by) std::fprintf(stderr, "attack_probe: the pastes never ended\n");
  // Each reader's stream then has a while to bring in what was in flight.
  for (const auto settled_by = Clock::now() + 60s;; std::this_thread::sleep_for(20ms)) {
    const auto now = Clock::now();
    bool all_done = true;
    for (honest_reader& r : readers) all_done = r.done(now) && all_done;
    if (all_done || now >= settled_by) break;
  }
  stop = true;
  stopping.join();
  std::vector<bool> cut;
  for (honest_reader& r : readers) cut.push_back(net.observer.has_left(r.id) || r.ended_itself);
  for (honest_reader& r : readers) r.end();
  for (std::size_t k = 0; k < readers.size(); ++k) {
    std::ifstream in(readers[k].file, std::ios::binary);
    const std::string stream{std::istreambuf_iterator<char>(in), {}};
    const std::size_t whole = count_whole(stream, first_paster, pastes);
    const bool all_left = saw_all_leave(stream, first_paster);
    results[k].cut += cut[k] ? 1 : 0;
    results[k].missed_leave += all_left ? 0 : 1;
    results[k].missed_share_sum += 1.0 - static_cast<double>(whole) / (kPasters * kPasteLines);
    std::fprintf(stderr, "run: kind=%s id=%d cut=%d saw_pasters_leave=%d whole=%zu bytes=%zu\n",
                 readers[k].kind.name, readers[k].id, cut[k] ? 1 : 0, all_left ? 1 : 0, whole,
                 stream.size());
  }
}

int honest_mode(const char* binary, int runs) {
  // A session nested in the probe's own terminal multiplexer would refuse to start.
  ::unsetenv("TMUX");
  const std::string script =
      (std::filesystem::path(__FILE__).parent_path() / "paused_reader.py").string();
  if (::access(script.c_str(), R_OK) != 0) fail(("cannot find " + script).c_str());
  char dir[] = "/tmp/attack_probe.XXXXXX";
  if (::mkdtemp(dir) == nullptr) fail("cannot make a directory in /tmp");
  leave_behind(dir);
  for (const honest_kind& kind : kKinds) {
    leave_behind(std::string(dir) + "/" + kind.name);
    leave_behind(std::string(dir) + "/" + kind.name + ".tmux");
  }
  std::vector<std::string> pastes;
  for (int s = 0; s < kPasters; ++s) pastes.push_back(paste(s));
  std::vector<honest_result> results(std::size(kKinds));
  for (int run = 0; run < runs; ++run) {
    std::fprintf(stderr, "honest: run %d of %d\n", run + 1, runs);
    honest_run(binary, dir, script, pastes, results);
  }
  ::rmdir(dir);
  for (std::size_t k = 0; k < results.size(); ++k) {
    std::printf("honest: server=%s kind=%s runs=%d cut=%d missed_share=%.3f missed_leave=%d\n",
                binary, kKinds[k].name, runs, results[k].cut, results[k].missed_share_sum / runs,
                results[k].missed_leave);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const std::string_view mode = argc > 2 ? argv[2] : "";
  const attack* chosen = std::find_if(std::begin(kAttacks), std::end(kAttacks),
                                      [&](const attack& a) { return mode == a.name; });
  const flood_attack* flood = std::find_if(std::begin(kFloodAttacks), std::end(kFloodAttacks),
                                           [&](const flood_attack& a) { return mode == a.name; });
  const bool floods = flood != std::end(kFloodAttacks);
  const int count = argc >= 4 ? std::atoi(argv[3]) : mode == "honest" ? 10 : floods ? 5 : 30;
  const int seconds = argc == 5 ? std::atoi(argv[4]) : 8;
  if (argc < 3 || argc > (floods ? 5 : 4) || count <= 0 || count > 3600 || seconds <= 0 ||
      seconds > 3600 || (mode != "honest" && chosen == std::end(kAttacks) && !floods)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // The signals that end the probe are blocked in every thread and taken by one of its own,
  // which may wait for a spawn to record its child before it ends them all.
  sigset_t ending;
  sigemptyset(&ending);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ending, sig);
  ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  std::thread([ending] {
    int sig = 0;
    ::sigwait(&ending, &sig);
    leave(128 + sig);  // as a shell reports a process a signal ended
  }).detach();
  test::raise_descriptor_limit(4096);
  if (mode == "honest") return honest_mode(argv[1], count);
  if (floods) return flood_mode(argv[1], *flood, count, seconds);
  return run_attack(argv[1], *chosen, count);
}
