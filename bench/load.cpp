// bench/load: the load generator. Connects N clients to a relay one at a time, lets S of them
// send numbered, time-stamped lines, flat out or at a total rate, reads every client with
// epoll in a few threads and counts exactly what arrived. One summary line per measured run.
// SPDX-License-Identifier: MIT
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/wire.hpp"
#include "tests/support/proc.hpp"
#include "tests/support/server_control.hpp"
#include "tests/support/session.hpp"

namespace {

using parlet::bench::cat;
using parlet::bench::Format;
using parlet::bench::LineFields;
using parlet::bench::Parser;
using parlet::bench::Tally;
using parlet::test::Fd;
using Clock = std::chrono::steady_clock;

const Clock::time_point g_epoch = Clock::now();

std::uint64_t now_us() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - g_epoch).count());
}

// The most a relay gathers for one send (its outbox): the ceiling's batches are this size.
constexpr std::size_t kRelayBatch = 256 * 1024;

struct Options {
  int port = 0;
  pid_t pid = 0;
  Format format = Format::ours;
  std::string label = "server";
  int clients = 10;
  int senders = 1;
  std::size_t bytes = 50;
  std::uint64_t lines = 1000;
  double duration = 0;  // seconds of sending per run; 0: until the lines are sent
  double rate = 0;      // lines per second in total; 0: flat out
  int repeat = 1;
  int first_rep = 1;      // the number of the first measured run, in its lines and its summary
  double idle = 0;        // seconds of silence to measure the server's CPU over
  int threads = 0;        // reader threads; 0: from the CPUs this process may use
  double quiet = 1.0;     // a run ends this long after the last delivery once all is sent
  double deadline = 0;    // the whole process ends after this many seconds, whatever happens
  bool quickack = false;  // readers acknowledge every read at once instead of delaying it
  bool ceiling = false;   // no server: one thread of ours fans the lines out itself
  int fanout_cpu = -1;    // the CPU that thread runs on; -1: any
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: load --port P [--pid PID] [--format ours|chat|broker] [--label NAME]\n"
               "            [--clients N] [--senders S] [--bytes B] [--lines L]\n"
               "            [--duration SECS] [--rate LINES_PER_S] [--repeat R] [--rep FIRST]\n"
               "            [--idle SECS] [--threads T] [--quiet SECS] [--deadline SECS]\n"
               "            [--quickack 0|1]\n"
               "       load --ceiling [--fanout-cpu C] [--clients N] [--bytes B] [--lines L]\n"
               "            [--duration SECS] [--repeat R] [--rep FIRST] [--label NAME] ...\n"
               "       load --free-port\n");
  std::exit(2);
}

[[noreturn]] void fail(const std::string& why) {
  std::printf("error: %s\n", why.c_str());
  std::fflush(stdout);
  std::_Exit(2);
}

Options parse_options(int argc, char** argv) {
  Options o;
  bool labelled = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--free-port") {
      std::printf("%d\n", parlet::test::free_port());
      std::exit(0);
    }
    if (a == "--ceiling") {
      o.ceiling = true;
      continue;
    }
    if (i + 1 >= argc) usage();
    const std::string v = argv[++i];
    char* end = nullptr;
    const double num = std::strtod(v.c_str(), &end);
    const bool numeric = end && *end == '\0';
    if (a == "--format") {
      if (!parlet::bench::parse_format(v, o.format)) usage();
      continue;
    }
    if (a == "--label") {
      o.label = v;
      labelled = true;
      continue;
    }
    if (!numeric || num < 0) usage();
    if (a == "--port")
      o.port = static_cast<int>(num);
    else if (a == "--pid")
      o.pid = static_cast<pid_t>(num);
    else if (a == "--clients")
      o.clients = static_cast<int>(num);
    else if (a == "--senders")
      o.senders = static_cast<int>(num);
    else if (a == "--bytes")
      o.bytes = static_cast<std::size_t>(num);
    else if (a == "--lines")
      o.lines = static_cast<std::uint64_t>(num);
    else if (a == "--duration")
      o.duration = num;
    else if (a == "--rate")
      o.rate = num;
    else if (a == "--repeat")
      o.repeat = static_cast<int>(num);
    else if (a == "--rep")
      o.first_rep = static_cast<int>(num);
    else if (a == "--idle")
      o.idle = num;
    else if (a == "--threads")
      o.threads = static_cast<int>(num);
    else if (a == "--quiet")
      o.quiet = num;
    else if (a == "--deadline")
      o.deadline = num;
    else if (a == "--quickack")
      o.quickack = num != 0;
    else if (a == "--fanout-cpu")
      o.fanout_cpu = static_cast<int>(num);
    else
      usage();
  }
  if (o.ceiling) {
    // One source fanned out to the others, in the list relay's form, flat out.
    if (o.senders != 1 || o.rate > 0 || o.idle > 0 || o.format != Format::ours) usage();
    if (!labelled) o.label = "ceiling";
  } else if (o.port <= 0) {
    usage();
  }
  if (o.clients < 2 || o.senders >= o.clients || o.repeat < 1 || o.first_rep < 1 ||
      o.bytes < parlet::bench::kMinLineSize || o.clients > 100000) {
    usage();
  }
  return o;
}

// What the kernel says of the server (or, for the ceiling, of the thread that stands in for
// it): CPU time in ticks, time on a CPU from the scheduler, and peak resident size.
struct ServerUsage {
  double cpu_s = -1;
  double sched_s = -1;
  long rss_kb = -1;
};

ServerUsage server_usage(pid_t pid) {
  if (pid <= 0) return ServerUsage{};
  return ServerUsage{parlet::test::cpu_seconds(pid), parlet::test::sched_seconds(pid),
                     parlet::test::status_kib(pid, "VmHWM")};
}

// One client connection and everything counted about what it received.
struct Conn {
  Fd fd;
  int index = 0;
  int sender = -1;  // sender index, or -1
  Parser parser;
  Tally tally;
  std::atomic<std::uint64_t> arrivals{0};
  bool closed = false;
  explicit Conn(std::size_t line_size) : parser(line_size) {}
};

// A reader thread: its own epoll set over a share of the clients.
struct Reader {
  Fd epoll;
  std::mutex mu;  // held while it parses; the main thread takes it between runs
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<std::uint64_t> cut_off{0};
  std::thread thread;
};

std::atomic<bool> g_stop{false};
bool g_quickack = false;

// How far each sender's lines have reached client 0, which never sends: one past the highest
// seq it has seen. A flat-out sender keeps at most a window of lines beyond that, so that what
// is measured is the relay's pace and not how much the kernel can buffer in front of it.
std::unique_ptr<std::atomic<std::uint64_t>[]> g_seen;
std::size_t g_seen_n = 0;

void read_loop(Reader& r) {
  constexpr std::size_t kBuf = 256 * 1024;
  const std::unique_ptr<char[]> buf(new char[kBuf]);
  epoll_event events[128];
  while (!g_stop.load(std::memory_order_relaxed)) {
    const int n = ::epoll_wait(r.epoll.get(), events, 128, 50);
    if (n <= 0) continue;
    const std::lock_guard lock(r.mu);
    std::uint64_t gained = 0;
    for (int k = 0; k < n; ++k) {
      Conn& c = *static_cast<Conn*>(events[k].data.ptr);
      if (c.closed) continue;
      const ssize_t got = ::recv(c.fd.get(), buf.get(), kBuf, MSG_DONTWAIT);
      if (g_quickack) {
        // The kernel falls back to delayed acknowledgements after each read; a sender whose
        // small texts wait for an acknowledgement (Nagle) then waits for that delay.
        const int one = 1;
        ::setsockopt(c.fd.get(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
      }
      if (got > 0) {
        const std::uint64_t before = c.tally.unique;
        c.parser.feed(buf.get(), static_cast<std::size_t>(got), c.tally, now_us());
        gained += c.tally.unique - before;
        if (c.index == 0) {
          for (std::size_t s = 0; s < g_seen_n && s < c.tally.from.size(); ++s) {
            g_seen[s].store(c.tally.from[s].next, std::memory_order_relaxed);
          }
        }
        c.arrivals.store(c.parser.notices.arrivals, std::memory_order_relaxed);
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        // The server ended this connection: for a relay that cuts off slow readers, a cut-off.
        c.closed = true;
        ::epoll_ctl(r.epoll.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
        r.cut_off.fetch_add(1, std::memory_order_relaxed);
      }
    }
    if (gained) r.delivered.fetch_add(gained, std::memory_order_relaxed);
  }
}

// One sending client and the batch it is writing.
struct Sender {
  Conn* conn = nullptr;
  std::uint32_t index = 0;
  std::uint64_t seq = 0;  // lines handed to the kernel in whole batches, and the next seq
  std::string batch;
  std::size_t off = 0;
  bool failed = false;
};

struct SendPlan {
  std::uint32_t rep = 0;
  std::size_t bytes = 50;
  std::uint64_t lines = 0;
  std::uint64_t start_us = 0;
  std::uint64_t stop_us = 0;  // no new batch after this
  double rate_each = 0;       // lines per second per sender; 0: flat out
  int senders = 1;
  std::uint64_t window = 0;  // flat out: lines a sender may have beyond client 0's view
};

// A batch begun before the stop is finished, so no line is left half-written on the wire; a
// server (or reader) that takes nothing for this long after the stop is a failure.
std::uint64_t give_up_us(const SendPlan& plan) { return plan.stop_us + 5'000'000; }

// How many lines the sender should have started by `t` at its share of the rate; senders are
// spread over the period so they do not all write at the same instant.
std::uint64_t due_lines(const SendPlan& p, const Sender& s, std::uint64_t t) {
  const double elapsed = static_cast<double>(t - p.start_us) / 1e6;
  const double phase = static_cast<double>(s.index) / static_cast<double>(p.senders);
  return std::min<std::uint64_t>(
      p.lines, static_cast<std::uint64_t>(elapsed * p.rate_each + phase) + (phase == 0 ? 1 : 0));
}

void send_loop(std::vector<Sender*> mine, const SendPlan& plan) {
  std::uint64_t lines_per_batch = std::max<std::uint64_t>(1, 32768 / plan.bytes);
  if (plan.window > 0) {
    lines_per_batch = std::max<std::uint64_t>(1, std::min(lines_per_batch, plan.window / 4));
  }
  for (;;) {
    const std::uint64_t t = now_us();
    bool active = false, progressed = false;
    std::uint64_t next_due_us = t + 1000;
    for (Sender* s : mine) {
      if (s->failed) continue;
      if (s->off == s->batch.size()) {
        s->batch.clear();
        s->off = 0;
        if (s->seq >= plan.lines || t >= plan.stop_us) continue;
        std::uint64_t k = std::min(lines_per_batch, plan.lines - s->seq);
        if (plan.rate_each == 0 && plan.window > 0) {
          const std::uint64_t seen = g_seen[s->index].load(std::memory_order_relaxed);
          const std::uint64_t ahead = s->seq > seen ? s->seq - seen : 0;
          k = std::min(k, ahead < plan.window ? plan.window - ahead : 0);
          if (k == 0) {
            active = true;
            continue;
          }
        }
        if (plan.rate_each > 0) {
          const std::uint64_t due = due_lines(plan, *s, t);
          k = std::min(k, due > s->seq ? due - s->seq : 0);
          if (k == 0) {
            active = true;
            const double next =
                (static_cast<double>(s->seq + 1) - static_cast<double>(s->index) / plan.senders) /
                plan.rate_each;
            next_due_us = std::min(
                next_due_us, plan.start_us + static_cast<std::uint64_t>(std::max(0.0, next) * 1e6));
            continue;
          }
        }
        s->batch.resize(k * plan.bytes);
        for (std::uint64_t j = 0; j < k; ++j) {
          parlet::bench::format_line(s->batch.data() + j * plan.bytes, plan.bytes,
                                     LineFields{plan.rep, s->index, s->seq + j, t});
        }
        s->seq += k;
      }
      active = true;
      const ssize_t n = ::send(s->conn->fd.get(), s->batch.data() + s->off,
                               s->batch.size() - s->off, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        s->off += static_cast<std::size_t>(n);
        progressed = true;
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        s->failed = true;
      }
    }
    if (!active) return;
    if (t > give_up_us(plan)) {
      for (Sender* s : mine) s->failed = s->failed || s->off != s->batch.size();
      return;
    }
    if (progressed) continue;
    if (std::all_of(mine.begin(), mine.end(),
                    [](const Sender* s) { return s->failed || s->off == s->batch.size(); })) {
      // Nothing to write until a line falls due or the window opens.
      const std::uint64_t wake = plan.rate_each > 0 ? std::max(next_due_us, t + 50) : t + 20;
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::min<std::uint64_t>(wake - t, 1000)));
      continue;
    }
    std::vector<pollfd> room;
    for (Sender* s : mine) {
      if (!s->failed && s->off < s->batch.size()) room.push_back({s->conn->fd.get(), POLLOUT, 0});
    }
    ::poll(room.data(), room.size(), 10);
  }
}

// The ceiling's batches, formatted ahead by a thread of the generator as a sending client
// formats its lines, so that the fan-out thread does only what a relay's send path does.
struct BatchRing {
  static constexpr std::size_t kSlots = 4;
  struct Slot {
    std::string bytes;
    std::uint64_t lines = 0;
  };
  std::array<Slot, kSlots> slots;
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t made = 0;   // batches formatted so far
  std::uint64_t taken = 0;  // batches fanned out so far
  bool done = false;        // no batch comes after `made`
  bool abandoned = false;   // the fan-out has failed: make no more
};

// Formats batches of the relay's size in its form until the run's time or lines are used up.
void make_batches(BatchRing& ring, const SendPlan& plan, const std::string& prefix) {
  const std::uint64_t per_batch = kRelayBatch / (prefix.size() + plan.bytes);
  std::uint64_t seq = 0;
  for (;;) {
    {
      std::unique_lock lock(ring.mu);
      ring.cv.wait(lock, [&] { return ring.abandoned || ring.made - ring.taken < ring.kSlots; });
      if (ring.abandoned || seq >= plan.lines || now_us() >= plan.stop_us) {
        ring.done = true;
        ring.cv.notify_all();
        return;
      }
    }
    // The slot is free until `made` counts it, so it is filled without the lock.
    BatchRing::Slot& slot = ring.slots[ring.made % ring.kSlots];
    slot.lines = std::min(per_batch, plan.lines - seq);
    parlet::bench::fill_batch(slot.bytes, prefix, plan.bytes,
                              LineFields{plan.rep, 0, seq, now_us()},
                              static_cast<std::size_t>(slot.lines));
    seq += slot.lines;
    const std::lock_guard lock(ring.mu);
    ++ring.made;
    ring.cv.notify_all();
  }
}

// The ceiling's stand-in for a relay: one thread and the accepted ends of the clients' sockets.
struct Fanout {
  std::vector<Fd> ends;  // every client's but the sender's
  Fd source_end;         // the sender's, open and silent, as a relay keeps its sender's
  int cpu = -1;
  std::uint64_t seq = 0;  // lines handed whole to every recipient
  bool failed = false;
  ServerUsage before, after;
};

// The CPU time of the calling thread, user and system, and the scheduler's count of it: what
// the kernel counts for a single-threaded server, here for the thread that stands in for one.
ServerUsage thread_usage() {
  rusage ru{};
  ::getrusage(RUSAGE_THREAD, &ru);
  auto s = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return ServerUsage{s(ru.ru_utime) + s(ru.ru_stime), parlet::test::sched_seconds(::gettid()), -1};
}

// What one thread can hand N loopback sockets at best, with the readers of a relay run on the
// far side: every batch goes whole to every recipient in turn, by one blocking send each, as a
// relay hands a pass's texts to each recipient by one send. It has nothing to read first and
// skips nobody, so nothing is lost; a send that takes nothing for 5 s fails the run.
void fan_out(Fanout& f, BatchRing& ring) {
  if (f.cpu >= 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(f.cpu, &one);
    // Pid 0 is this thread only: the readers stay where the process was put.
    if (::sched_setaffinity(0, sizeof one, &one) != 0) {
      fail(cat("the fan-out thread could not be put on CPU ", std::to_string(f.cpu)));
    }
  }
  f.before = thread_usage();
  for (;;) {
    {
      std::unique_lock lock(ring.mu);
      ring.cv.wait(lock, [&] { return ring.done || ring.made > ring.taken; });
      if (ring.made == ring.taken) break;
    }
    const BatchRing::Slot& slot = ring.slots[ring.taken % ring.kSlots];
    for (const Fd& end : f.ends) {
      const ssize_t n = ::send(end.get(), slot.bytes.data(), slot.bytes.size(), MSG_NOSIGNAL);
      if (n != static_cast<ssize_t>(slot.bytes.size())) f.failed = true;
    }
    const std::lock_guard lock(ring.mu);
    if (f.failed) {
      ring.abandoned = true;
      ring.cv.notify_all();
      break;
    }
    f.seq += slot.lines;
    ++ring.taken;
    ring.cv.notify_all();
  }
  f.after = thread_usage();
}

// The generator's own CPU time, to tell whether it, rather than the server, set the pace.
double own_cpu_s() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// Connects one client, retrying a refused connection while the server may still be starting.
Fd connect_client(int port, std::uint64_t until_us) {
  for (;;) {
    Fd fd = parlet::test::connect_once(port);
    if (fd.valid()) {
      const int one = 1;
      // The generator's own writes go out at once; what the server does with its sends is its
      // own business.
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    if (now_us() >= until_us) return Fd();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the server is not listening yet
  }
}

// A listening socket of our own on 127.0.0.1, for the ceiling's clients to connect to.
Fd listen_loopback(int& port) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!s.valid() || ::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.get(), 128) != 0) {
    fail("the ceiling's listening socket could not be set up");
  }
  socklen_t len = sizeof addr;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return s;
}

// Waits until `done` holds, checking every 20 microseconds; false at the deadline.
template <typename Pred>
bool wait_until(Pred done, std::uint64_t until_us) {
  while (!done()) {
    if (now_us() >= until_us) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  return true;
}

// How many arrival signals client `i` of `n` has seen once every later client is in.
std::uint64_t settled_arrivals(Format f, int i, int n) {
  return static_cast<std::uint64_t>(f == Format::chat ? n - i : n - 1 - i);
}

std::string rate_text(double rate) {
  if (rate <= 0) return "max";
  char b[32];
  std::snprintf(b, sizeof b, "%g", rate);
  return b;
}

// The generator's side from connect to exit: the reader threads, the clients, the
// senders among them, and for the ceiling the far ends its own thread writes to. The readers
// stop before the clients go, since they hold pointers to them.
struct Crowd {
  std::vector<std::unique_ptr<Reader>> readers;
  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<Sender> senders;
  Fanout fanout;
  double connect_s = 0;

  Reader& reader_of(const Conn& c) {
    return *readers[static_cast<std::size_t>(c.index) % readers.size()];
  }
  std::uint64_t cut_off() const {
    std::uint64_t n = 0;
    for (const auto& r : readers) n += r->cut_off.load();
    return n;
  }
  std::uint64_t delivered() const {
    std::uint64_t n = 0;
    for (const auto& r : readers) n += r->delivered.load(std::memory_order_relaxed);
    return n;
  }
  ~Crowd() {
    g_stop = true;
    for (auto& r : readers) {
      if (r->thread.joinable()) r->thread.join();
    }
  }
};

// Whatever hangs, the process ends by itself after its hard deadline.
void arm_deadline(const Options& o) {
  const double per_run = o.duration > 0 ? o.duration
                         : o.rate > 0
                             ? static_cast<double>(o.lines) / (o.rate / std::max(o.senders, 1))
                             : 30.0;
  const double deadline =
      o.deadline > 0 ? o.deadline
                     : 60 + o.clients * 0.05 + o.idle + o.repeat * (per_run + o.quiet + 15);
  std::thread([deadline] {
    std::this_thread::sleep_for(std::chrono::duration<double>(deadline));
    std::printf("error: hard deadline of %.0f s reached\n", deadline);
    std::fflush(stdout);
    std::_Exit(3);
  }).detach();
}

// Step 1. Starts the readers and connects the clients one at a time, each seen by the server
// before the next (for the ceiling, each accepted by our own listener), then waits until every
// client has read all arrival traffic. Senders are the last S clients, so client 0, which
// watches the arrivals, never sends.
void connect(const Options& o, Crowd& s) {
  const int readers_n = o.threads > 0 ? o.threads : std::clamp(usable_cpus() - 2, 1, 12);
  for (int t = 0; t < readers_n; ++t) {
    auto r = std::make_unique<Reader>();
    r->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!r->epoll.valid()) fail("epoll_create1 failed");
    s.readers.push_back(std::move(r));
  }
  for (auto& r : s.readers) r->thread = std::thread(read_loop, std::ref(*r));

  int port = o.port;
  Fd listener;
  if (o.ceiling) listener = listen_loopback(port);
  const std::uint64_t connect_start = now_us();
  for (int k = 0; k < o.clients; ++k) {
    auto c = std::make_unique<Conn>(o.bytes);
    c->index = k;
    if (k >= o.clients - o.senders) c->sender = k - (o.clients - o.senders);
    c->fd = connect_client(port, now_us() + (k == 0 ? 5'000'000 : 1'000'000));
    if (!c->fd.valid()) fail(cat("client ", std::to_string(k), " could not connect"));
    if (o.ceiling) {
      Fd end(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!end.valid()) fail(cat("client ", std::to_string(k), " was not accepted"));
      // Bounds each blocking send of the fan-out: a reader that stalls fails the run.
      const timeval patience{5, 0};
      ::setsockopt(end.get(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
      if (c->sender < 0) {
        s.fanout.ends.push_back(std::move(end));
      } else {
        s.fanout.source_end = std::move(end);
      }
    }
    Reader& r = s.reader_of(*c);
    {
      const std::lock_guard lock(r.mu);
      c->tally.reset(0, o.senders, c->sender);
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c.get();
    if (::epoll_ctl(r.epoll.get(), EPOLL_CTL_ADD, c->fd.get(), &ev) != 0) fail("epoll_ctl failed");
    if (o.format == Format::broker && k > 0) {
      // The broker says nothing of newcomers: the newcomer's own line, relayed to client 0,
      // shows that the broker has it.
      const std::string mark = cat("#", std::to_string(k), "\n");
      if (::send(c->fd.get(), mark.data(), mark.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(mark.size())) {
        fail(cat("client ", std::to_string(k), " could not send its mark"));
      }
    }
    s.conns.push_back(std::move(c));
    if (o.ceiling) continue;  // no server, so no arrival notices
    const std::uint64_t need = static_cast<std::uint64_t>(k) + (o.format == Format::chat ? 1 : 0);
    Conn& first = *s.conns.front();
    if (!wait_until([&] { return first.arrivals.load(std::memory_order_relaxed) >= need; },
                    now_us() + 20'000'000)) {
      fail(cat("client 0 never saw client ", std::to_string(k), " arrive"));
    }
  }
  // Everyone has read the arrivals of everyone after them: the connection traffic is over.
  for (int i = 0; i < o.clients && !o.ceiling; ++i) {
    Conn& c = *s.conns[static_cast<std::size_t>(i)];
    const std::uint64_t need = settled_arrivals(o.format, i, o.clients);
    if (!wait_until([&] { return c.arrivals.load(std::memory_order_relaxed) >= need; },
                    now_us() + 30'000'000)) {
      fail(cat("client ", std::to_string(i), " never saw every later arrival"));
    }
  }
  s.connect_s = static_cast<double>(now_us() - connect_start) / 1e6;
  if (s.cut_off()) fail("the server closed a client while they were connecting");

  g_seen_n = static_cast<std::size_t>(o.senders);
  g_seen = std::make_unique<std::atomic<std::uint64_t>[]>(g_seen_n);
  s.senders.resize(static_cast<std::size_t>(o.senders));
  for (int k = 0; k < o.senders; ++k) {
    Sender& sender = s.senders[static_cast<std::size_t>(k)];
    sender.conn = s.conns[static_cast<std::size_t>(o.clients - o.senders + k)].get();
    sender.index = static_cast<std::uint32_t>(k);
  }
  s.fanout.cpu = o.fanout_cpu;
}

// What one measured run sent, and the counts taken as it began.
struct Sent {
  int rep = 0;
  SendPlan plan;
  std::uint64_t lines = 0;
  std::uint64_t done_us = 0;
  bool failed = false;
  std::uint64_t cut_before = 0;
  ServerUsage server_before;
  double self_before = 0;
  double fanout_cpu_s = 0;  // the ceiling thread's CPU, not the readers'
};

// Step 2. One measured run: every client's count starts afresh for run `rep`, then the senders
// (or the ceiling's thread) write their lines until the run's time or lines are used up.
Sent run(const Options& o, Crowd& s, int rep) {
  for (auto& r : s.readers) {
    const std::lock_guard lock(r->mu);
    r->delivered = 0;
  }
  for (auto& c : s.conns) {
    const std::lock_guard lock(s.reader_of(*c).mu);
    c->tally.reset(static_cast<std::uint32_t>(rep), o.senders, c->sender);
    c->parser.drop_partials();
  }
  for (Sender& sender : s.senders) {
    sender.seq = 0;
    sender.batch.clear();
    sender.off = 0;
  }
  s.fanout.seq = 0;
  Sent out;
  out.rep = rep;
  out.cut_before = s.cut_off();
  out.server_before = server_usage(o.pid);
  out.self_before = own_cpu_s();

  SendPlan& plan = out.plan;
  plan.rep = static_cast<std::uint32_t>(rep);
  plan.bytes = o.bytes;
  plan.lines = o.lines;
  plan.senders = o.senders;
  plan.rate_each = o.rate > 0 ? o.rate / o.senders : 0;
  // Each sender keeps up to 256 KiB of lines beyond what client 0 has seen (as if its socket
  // buffers held that much), and all together at most forty million deliveries (about a
  // second of relay work), so that the relay always has whole reads to take without seconds
  // of lines queueing in the kernel in front of it.
  plan.window = std::clamp<std::uint64_t>(40'000'000 / static_cast<std::uint64_t>(o.clients - 1) /
                                              static_cast<std::uint64_t>(o.senders),
                                          16, std::max<std::uint64_t>(16, 262144 / o.bytes));
  for (std::size_t k = 0; k < g_seen_n; ++k) g_seen[k] = 0;
  plan.start_us = now_us();
  plan.stop_us = o.duration > 0 ? plan.start_us + static_cast<std::uint64_t>(o.duration * 1e6)
                                : UINT64_MAX / 2;

  if (o.ceiling) {
    // The sender's id is the one a relay would have given it, so the bytes per delivery match.
    BatchRing ring;
    const std::string prefix = parlet::bench::relay_prefix(o.clients - 1);
    std::thread maker(make_batches, std::ref(ring), std::cref(plan), std::cref(prefix));
    std::thread(fan_out, std::ref(s.fanout), std::ref(ring)).join();
    maker.join();
    out.lines = s.fanout.seq;
    out.failed = s.fanout.failed;
    out.server_before = s.fanout.before;
    out.fanout_cpu_s = s.fanout.after.cpu_s - s.fanout.before.cpu_s;
  } else {
    const int threads_n = std::min(std::max(o.senders, 1), usable_cpus() >= 8 ? 2 : 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_n; ++t) {
      std::vector<Sender*> mine;
      for (int k = t; k < o.senders; k += threads_n) {
        mine.push_back(&s.senders[static_cast<std::size_t>(k)]);
      }
      threads.emplace_back(send_loop, std::move(mine), std::cref(plan));
    }
    for (auto& t : threads) t.join();
    for (const Sender& sender : s.senders) {
      out.lines += sender.seq;
      out.failed = out.failed || sender.failed;
    }
  }
  out.done_us = now_us();
  return out;
}

// What the readers counted of one run once its queue has drained.
struct Counted {
  Tally sum;
  std::uint64_t expected = 0;
  std::uint64_t cut = 0;
  ServerUsage server_after;
  double self_after = 0;
};

// Step 3. Waits for every expected delivery, or for nothing new over the quiet time, or for a
// bound of 10 s, then takes the counts of every client and of the server.
Counted drain(const Options& o, Crowd& s, const Sent& sent) {
  Counted out;
  out.expected = sent.lines * static_cast<std::uint64_t>(o.clients - 1);
  std::uint64_t last = s.delivered(), last_change = now_us();
  const std::uint64_t drain_until = sent.done_us + 10'000'000;
  while (last < out.expected && now_us() < drain_until &&
         now_us() - last_change < static_cast<std::uint64_t>(o.quiet * 1e6)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const std::uint64_t d = s.delivered();
    if (d != last) {
      last = d;
      last_change = now_us();
    }
  }
  out.server_after = o.ceiling ? s.fanout.after : server_usage(o.pid);
  out.self_after = own_cpu_s();
  for (auto& c : s.conns) {
    const std::lock_guard lock(s.reader_of(*c).mu);
    out.sum.merge_counts(c->tally);
  }
  out.cut = s.cut_off() - sent.cut_before;
  return out;
}

// Step 4. The run's summary line; false when a sender could not write its lines.
bool report(const Options& o, const Crowd& s, const Sent& sent, const Counted& got) {
  const Tally& sum = got.sum;
  const ServerUsage& u0 = sent.server_before;
  const ServerUsage& u1 = got.server_after;
  const std::uint64_t lost = got.expected > sum.unique ? got.expected - sum.unique : 0;
  const double secs = sum.last_us > sent.plan.start_us
                          ? static_cast<double>(sum.last_us - sent.plan.start_us) / 1e6
                          : 0;
  const double cpu = u0.cpu_s >= 0 && u1.cpu_s >= 0 ? u1.cpu_s - u0.cpu_s : -1;
  const double per_m = cpu >= 0 && sum.unique ? cpu / (static_cast<double>(sum.unique) / 1e6) : -1;
  const double lost_pct =
      got.expected ? 100.0 * static_cast<double>(lost) / static_cast<double>(got.expected) : 0.0;
  // The ceiling's thread stands in for the server: its CPU is not the readers'.
  const double load_cpu = got.self_after - sent.self_before - sent.fanout_cpu_s;
  std::printf(
      "run server=%s rep=%d clients=%d senders=%d bytes=%zu rate=%s quickack=%d lines=%" PRIu64
      " expected=%" PRIu64 " delivered=%" PRIu64 " lost=%" PRIu64 " lost_pct=%.4f dup=%" PRIu64
      " ooo=%" PRIu64 " corrupt=%" PRIu64 " stale=%" PRIu64 " misrouted=%" PRIu64 " cutoff=%" PRIu64
      " secs=%.3f deliveries_per_s=%.0f p50_ms=%.3f p99_ms=%.3f"
      " max_ms=%.3f server_cpu_s=%.2f server_sched_s=%.4f cpu_s_per_M=%.4f rss_kb=%ld"
      " load_cpu_s=%.2f readers=%zu connect_s=%.2f\n",
      o.label.c_str(), sent.rep, o.clients, o.senders, o.bytes, rate_text(o.rate).c_str(),
      o.quickack ? 1 : 0, sent.lines, got.expected, sum.unique, lost, lost_pct, sum.duplicated,
      sum.out_of_order, sum.corrupt, sum.stale, sum.misrouted, got.cut, secs,
      secs > 0 ? static_cast<double>(sum.unique) / secs : 0.0,
      static_cast<double>(sum.latency.quantile(0.50)) / 1e3,
      static_cast<double>(sum.latency.quantile(0.99)) / 1e3,
      static_cast<double>(sum.latency.max) / 1e3, cpu,
      u0.sched_s >= 0 && u1.sched_s >= 0 ? u1.sched_s - u0.sched_s : -1.0, per_m,
      o.ceiling ? -1L : u1.rss_kb, load_cpu, s.readers.size(), s.connect_s);
  std::fflush(stdout);
  if (sent.failed) {
    std::printf("error: a sender could not write its lines\n");
    return false;
  }
  return true;
}

// With the clients connected and silent, what the server spends doing nothing.
void report_idle(const Options& o, const Crowd& s) {
  const ServerUsage u0 = server_usage(o.pid);
  std::this_thread::sleep_for(std::chrono::duration<double>(o.idle));
  const ServerUsage u1 = server_usage(o.pid);
  std::printf(
      "idle server=%s clients=%d secs=%.1f server_cpu_s=%.2f server_sched_s=%.6f"
      " rss_kb=%ld connect_s=%.2f\n",
      o.label.c_str(), o.clients, o.idle, u1.cpu_s - u0.cpu_s, u1.sched_s - u0.sched_s, u1.rss_kb,
      s.connect_s);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  g_quickack = o.quickack;
  // As many descriptors as the hard limit allows: a thousand clients, and the server inherits it.
  parlet::test::raise_descriptor_limit(RLIM_INFINITY);
  arm_deadline(o);

  Crowd crowd;
  connect(o, crowd);
  bool ok = true;
  for (int rep = o.first_rep; rep < o.first_rep + o.repeat && o.senders > 0; ++rep) {
    const Sent sent = run(o, crowd, rep);
    const Counted got = drain(o, crowd, sent);
    ok = report(o, crowd, sent, got) && ok;
  }
  if (o.idle > 0) report_idle(o, crowd);
  return ok ? 0 : 1;
}
