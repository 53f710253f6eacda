// bench/load: the load generator. Connects N clients to a relay one at a time, lets S of them
// send numbered, time-stamped lines, flat out or at a total rate, reads every client with
// epoll in a few threads and counts exactly what arrived. One summary line per measured run.
// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/wire.hpp"
#include "tests/harness.hpp"

namespace {

using parlet::bench::Format;
using parlet::bench::LineFields;
using parlet::bench::Parser;
using parlet::bench::Tally;
using parlet::bench::cat;
using parlet::test::Fd;
using Clock = std::chrono::steady_clock;

const Clock::time_point g_epoch = Clock::now();

std::uint64_t now_us() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - g_epoch).count());
}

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
  double idle = 0;      // seconds of silence to measure the server's CPU over
  int threads = 0;      // reader threads; 0: from the CPUs this process may use
  double quiet = 1.0;   // a run ends this long after the last delivery once all is sent
  double deadline = 0;  // the whole process ends after this many seconds, whatever happens
  bool quickack = false;  // readers acknowledge every read at once instead of delaying it
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: load --port P [--pid PID] [--format ours|chat|broker] [--label NAME]\n"
               "            [--clients N] [--senders S] [--bytes B] [--lines L]\n"
               "            [--duration SECS] [--rate LINES_PER_S] [--repeat R] [--idle SECS]\n"
               "            [--threads T] [--quiet SECS] [--deadline SECS] [--quickack 0|1]\n"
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
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--free-port") {
      std::printf("%d\n", parlet::test::free_port());
      std::exit(0);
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
      continue;
    }
    if (!numeric || num < 0) usage();
    if (a == "--port") o.port = static_cast<int>(num);
    else if (a == "--pid") o.pid = static_cast<pid_t>(num);
    else if (a == "--clients") o.clients = static_cast<int>(num);
    else if (a == "--senders") o.senders = static_cast<int>(num);
    else if (a == "--bytes") o.bytes = static_cast<std::size_t>(num);
    else if (a == "--lines") o.lines = static_cast<std::uint64_t>(num);
    else if (a == "--duration") o.duration = num;
    else if (a == "--rate") o.rate = num;
    else if (a == "--repeat") o.repeat = static_cast<int>(num);
    else if (a == "--idle") o.idle = num;
    else if (a == "--threads") o.threads = static_cast<int>(num);
    else if (a == "--quiet") o.quiet = num;
    else if (a == "--deadline") o.deadline = num;
    else if (a == "--quickack") o.quickack = num != 0;
    else usage();
  }
  if (o.port <= 0 || o.clients < 2 || o.senders >= o.clients || o.repeat < 1 ||
      o.bytes < parlet::bench::kMinLineSize || o.clients > 100000) {
    usage();
  }
  return o;
}

// What the kernel says of the server: CPU time (user + system) and peak resident size.
struct ServerUsage {
  double cpu_s = -1;
  double sched_s = -1;  // time on a CPU in nanoseconds from the scheduler, finer than ticks
  long rss_kb = -1;
};

ServerUsage server_usage(pid_t pid) {
  ServerUsage u;
  if (pid <= 0) return u;
  const std::string dir = cat("/proc/", std::to_string(pid));
  std::ifstream stat(cat(dir, "/stat"));
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t paren = all.rfind(')');
  if (paren != std::string::npos) {
    std::istringstream rest(all.substr(paren + 2));
    std::string field;
    // Fields 3 to 13 come before utime (14) and stime (15).
    for (int k = 3; k <= 13 && rest >> field; ++k) {
    }
    unsigned long long ut = 0, st = 0;
    if (rest >> ut >> st) {
      u.cpu_s = static_cast<double>(ut + st) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
  }
  std::ifstream sched(cat(dir, "/schedstat"));
  unsigned long long ns = 0;
  if (sched >> ns) u.sched_s = static_cast<double>(ns) / 1e9;
  std::ifstream status(cat(dir, "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) u.rss_kb = std::atol(line.c_str() + 6);
  }
  return u;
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
  std::uint64_t window = 0;   // flat out: lines a sender may have beyond client 0's view
};

// How many lines the sender should have started by `t` at its share of the rate; senders are
// spread over the period so they do not all write at the same instant.
std::uint64_t due_lines(const SendPlan& p, const Sender& s, std::uint64_t t) {
  const double elapsed = static_cast<double>(t - p.start_us) / 1e6;
  const double phase = static_cast<double>(s.index) / static_cast<double>(p.senders);
  return std::min<std::uint64_t>(p.lines, static_cast<std::uint64_t>(elapsed * p.rate_each + phase) + (phase == 0 ? 1 : 0));
}

void send_loop(std::vector<Sender*> mine, const SendPlan& plan) {
  std::uint64_t lines_per_batch = std::max<std::uint64_t>(1, 32768 / plan.bytes);
  if (plan.window > 0) lines_per_batch = std::max<std::uint64_t>(1, std::min(lines_per_batch, plan.window / 4));
  // A batch begun before the stop is finished, so no line is left half-written on the wire;
  // a server that takes nothing for this long is a failure.
  const std::uint64_t give_up_us = plan.stop_us + 5'000'000;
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
            const double next = (static_cast<double>(s->seq + 1) -
                                 static_cast<double>(s->index) / plan.senders) / plan.rate_each;
            next_due_us = std::min(next_due_us, plan.start_us + static_cast<std::uint64_t>(std::max(0.0, next) * 1e6));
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
      const ssize_t n = ::send(s->conn->fd.get(), s->batch.data() + s->off, s->batch.size() - s->off,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        s->off += static_cast<std::size_t>(n);
        progressed = true;
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        s->failed = true;
      }
    }
    if (!active) return;
    if (t > give_up_us) {
      for (Sender* s : mine) s->failed = s->failed || s->off != s->batch.size();
      return;
    }
    if (progressed) continue;
    if (std::all_of(mine.begin(), mine.end(), [](const Sender* s) {
          return s->failed || s->off == s->batch.size();
        })) {
      // Nothing to write until a line falls due or the window opens.
      const std::uint64_t wake = plan.rate_each > 0 ? std::max(next_due_us, t + 50) : t + 20;
      std::this_thread::sleep_for(std::chrono::microseconds(std::min<std::uint64_t>(wake - t, 1000)));
      continue;
    }
    std::vector<pollfd> room;
    for (Sender* s : mine) {
      if (!s->failed && s->off < s->batch.size()) room.push_back({s->conn->fd.get(), POLLOUT, 0});
    }
    ::poll(room.data(), room.size(), 10);
  }
}

// The generator's own CPU time, to tell whether it, rather than the server, set the pace.
double own_cpu_s() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

void raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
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

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  g_quickack = o.quickack;
  raise_descriptor_limit();

  const int cpus = usable_cpus();
  const int readers_n = o.threads > 0 ? o.threads : std::clamp(cpus - 2, 1, 12);
  const int sender_threads = std::min(std::max(o.senders, 1), cpus >= 8 ? 2 : 1);
  const double per_run = o.duration > 0 ? o.duration
                         : o.rate > 0   ? static_cast<double>(o.lines) / (o.rate / std::max(o.senders, 1))
                                        : 30.0;
  const double deadline = o.deadline > 0 ? o.deadline
                                         : 60 + o.clients * 0.05 + o.idle +
                                               o.repeat * (per_run + o.quiet + 15);
  // The hard deadline: whatever hangs, the process ends by itself.
  std::thread([deadline] {
    std::this_thread::sleep_for(std::chrono::duration<double>(deadline));
    std::printf("error: hard deadline of %.0f s reached\n", deadline);
    std::fflush(stdout);
    std::_Exit(3);
  }).detach();

  std::vector<std::unique_ptr<Reader>> readers;
  for (int t = 0; t < readers_n; ++t) {
    auto r = std::make_unique<Reader>();
    r->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!r->epoll.valid()) fail("epoll_create1 failed");
    readers.push_back(std::move(r));
  }
  for (auto& r : readers) r->thread = std::thread(read_loop, std::ref(*r));
  auto stop_readers = [&] {
    g_stop = true;
    for (auto& r : readers) {
      if (r->thread.joinable()) r->thread.join();
    }
  };

  // Senders are the last S clients, so client 0, which watches the arrivals, never sends.
  std::vector<std::unique_ptr<Conn>> conns;
  const std::uint64_t connect_start = now_us();
  for (int k = 0; k < o.clients; ++k) {
    auto c = std::make_unique<Conn>(o.bytes);
    c->index = k;
    if (k >= o.clients - o.senders) c->sender = k - (o.clients - o.senders);
    c->fd = connect_client(o.port, now_us() + (k == 0 ? 5'000'000 : 1'000'000));
    if (!c->fd.valid()) fail(cat("client ", std::to_string(k), " could not connect"));
    Reader& r = *readers[static_cast<std::size_t>(k % readers_n)];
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
    conns.push_back(std::move(c));
    const std::uint64_t need = static_cast<std::uint64_t>(k) + (o.format == Format::chat ? 1 : 0);
    Conn& first = *conns.front();
    if (!wait_until([&] { return first.arrivals.load(std::memory_order_relaxed) >= need; },
                    now_us() + 20'000'000)) {
      fail(cat("client 0 never saw client ", std::to_string(k), " arrive"));
    }
  }
  // Everyone has read the arrivals of everyone after them: the connection traffic is over.
  for (int i = 0; i < o.clients; ++i) {
    Conn& c = *conns[static_cast<std::size_t>(i)];
    const std::uint64_t need = settled_arrivals(o.format, i, o.clients);
    if (!wait_until([&] { return c.arrivals.load(std::memory_order_relaxed) >= need; },
                    now_us() + 30'000'000)) {
      fail(cat("client ", std::to_string(i), " never saw every later arrival"));
    }
  }
  const double connect_s = static_cast<double>(now_us() - connect_start) / 1e6;
  std::uint64_t cut_before = 0;
  for (auto& r : readers) cut_before += r->cut_off.load();
  if (cut_before) fail("the server closed a client while they were connecting");

  g_seen_n = static_cast<std::size_t>(o.senders);
  g_seen = std::make_unique<std::atomic<std::uint64_t>[]>(g_seen_n);
  std::vector<Sender> senders(static_cast<std::size_t>(o.senders));
  for (int s = 0; s < o.senders; ++s) {
    senders[static_cast<std::size_t>(s)].conn =
        conns[static_cast<std::size_t>(o.clients - o.senders + s)].get();
    senders[static_cast<std::size_t>(s)].index = static_cast<std::uint32_t>(s);
  }

  bool errors = false;
  for (int rep = 1; rep <= o.repeat && o.senders > 0; ++rep) {
    for (auto& r : readers) {
      const std::lock_guard lock(r->mu);
      r->delivered = 0;
    }
    for (auto& c : conns) {
      Reader& r = *readers[static_cast<std::size_t>(c->index % readers_n)];
      const std::lock_guard lock(r.mu);
      c->tally.reset(static_cast<std::uint32_t>(rep), o.senders, c->sender);
      c->parser.drop_partials();
    }
    for (Sender& s : senders) {
      s.seq = 0;
      s.batch.clear();
      s.off = 0;
    }
    std::uint64_t cut0 = 0;
    for (auto& r : readers) cut0 += r->cut_off.load();

    const ServerUsage u0 = server_usage(o.pid);
    const double self0 = own_cpu_s();
    SendPlan plan;
    plan.rep = static_cast<std::uint32_t>(rep);
    plan.bytes = o.bytes;
    plan.lines = o.lines;
    plan.senders = o.senders;
    plan.rate_each = o.rate > 0 ? o.rate / o.senders : 0;
    // Each sender keeps up to 256 KiB of lines beyond what client 0 has seen (as if its socket
    // buffers held that much), and all together at most forty million deliveries (about a
    // second of relay work), so that the relay always has whole reads to take without seconds
    // of lines queueing in the kernel in front of it.
    plan.window = std::clamp<std::uint64_t>(
        40'000'000 / static_cast<std::uint64_t>(o.clients - 1) / static_cast<std::uint64_t>(o.senders),
        16, std::max<std::uint64_t>(16, 262144 / o.bytes));
    for (std::size_t k = 0; k < g_seen_n; ++k) g_seen[k] = 0;
    plan.start_us = now_us();
    plan.stop_us = o.duration > 0 ? plan.start_us + static_cast<std::uint64_t>(o.duration * 1e6)
                                  : UINT64_MAX / 2;
    std::vector<std::thread> threads;
    for (int t = 0; t < sender_threads; ++t) {
      std::vector<Sender*> mine;
      for (int s = t; s < o.senders; s += sender_threads) mine.push_back(&senders[static_cast<std::size_t>(s)]);
      threads.emplace_back(send_loop, std::move(mine), std::cref(plan));
    }
    for (auto& t : threads) t.join();
    const std::uint64_t sent_done_us = now_us();

    std::uint64_t sent = 0;
    bool send_failed = false;
    for (const Sender& s : senders) {
      sent += s.seq;
      send_failed = send_failed || s.failed;
    }
    const std::uint64_t expected = sent * static_cast<std::uint64_t>(o.clients - 1);
    // Drain: every expected line, or nothing new for the quiet time, or a bound on the wait.
    auto delivered = [&] {
      std::uint64_t d = 0;
      for (auto& r : readers) d += r->delivered.load(std::memory_order_relaxed);
      return d;
    };
    std::uint64_t last = delivered(), last_change = now_us();
    const std::uint64_t drain_until = sent_done_us + 10'000'000;
    while (last < expected && now_us() < drain_until &&
           now_us() - last_change < static_cast<std::uint64_t>(o.quiet * 1e6)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      const std::uint64_t d = delivered();
      if (d != last) {
        last = d;
        last_change = now_us();
      }
    }
    const ServerUsage u1 = server_usage(o.pid);
    const double self1 = own_cpu_s();

    Tally sum;
    for (auto& c : conns) {
      Reader& r = *readers[static_cast<std::size_t>(c->index % readers_n)];
      const std::lock_guard lock(r.mu);
      sum.merge_counts(c->tally);
    }
    std::uint64_t cut1 = 0;
    for (auto& r : readers) cut1 += r->cut_off.load();
    const std::uint64_t lost = expected > sum.unique ? expected - sum.unique : 0;
    const double secs = sum.last_us > plan.start_us
                            ? static_cast<double>(sum.last_us - plan.start_us) / 1e6 : 0;
    const double cpu = u0.cpu_s >= 0 && u1.cpu_s >= 0 ? u1.cpu_s - u0.cpu_s : -1;
    std::printf(
        "run server=%s rep=%d clients=%d senders=%d bytes=%zu rate=%s quickack=%d lines=%" PRIu64
        " expected=%" PRIu64 " delivered=%" PRIu64 " lost=%" PRIu64 " lost_pct=%.4f dup=%" PRIu64
        " ooo=%" PRIu64 " corrupt=%" PRIu64 " stale=%" PRIu64 " misrouted=%" PRIu64
        " cutoff=%" PRIu64 " secs=%.3f deliveries_per_s=%.0f p50_ms=%.3f p99_ms=%.3f"
        " max_ms=%.3f server_cpu_s=%.2f server_sched_s=%.4f cpu_s_per_M=%.4f rss_kb=%ld"
        " load_cpu_s=%.2f readers=%d connect_s=%.2f\n",
        o.label.c_str(), rep, o.clients, o.senders, o.bytes, rate_text(o.rate).c_str(),
        o.quickack ? 1 : 0, sent,
        expected, sum.unique, lost, expected ? 100.0 * static_cast<double>(lost) / static_cast<double>(expected) : 0.0,
        sum.duplicated, sum.out_of_order, sum.corrupt, sum.stale, sum.misrouted, cut1 - cut0,
        secs, secs > 0 ? static_cast<double>(sum.unique) / secs : 0.0,
        static_cast<double>(sum.latency.quantile(0.50)) / 1e3,
        static_cast<double>(sum.latency.quantile(0.99)) / 1e3,
        static_cast<double>(sum.latency.max) / 1e3, cpu,
        u0.sched_s >= 0 ? u1.sched_s - u0.sched_s : -1.0,
        cpu >= 0 && sum.unique ? cpu / (static_cast<double>(sum.unique) / 1e6) : -1.0,
        u1.rss_kb, self1 - self0, readers_n, connect_s);
    std::fflush(stdout);
    if (send_failed) {
      std::printf("error: a sender could not write its lines\n");
      errors = true;
    }
  }

  if (o.idle > 0) {
    const ServerUsage u0 = server_usage(o.pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(o.idle));
    const ServerUsage u1 = server_usage(o.pid);
    std::printf("idle server=%s clients=%d secs=%.1f server_cpu_s=%.2f server_sched_s=%.6f"
                " rss_kb=%ld connect_s=%.2f\n",
                o.label.c_str(), o.clients, o.idle, u1.cpu_s - u0.cpu_s, u1.sched_s - u0.sched_s,
                u1.rss_kb, connect_s);
    std::fflush(stdout);
  }

  stop_readers();
  conns.clear();
  return errors ? 1 : 0;
}
