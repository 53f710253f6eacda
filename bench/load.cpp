// bench/load, the load generator (`load --help`): connects N clients to a relay one at a time,
// lets S of them send numbered, time-stamped lines, counts exactly what every client receives
// in reader threads, and prints one summary line of the run. With --ceiling a thread of its own
// stands in for the relay (ceiling.hpp).
// SPDX-License-Identifier: MIT
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/ceiling.hpp"
#include "bench/measure.hpp"
#include "bench/options.hpp"
#include "bench/wire.hpp"
#include "protocol/protocol.hpp"
#include "tests/support/server_control.hpp"
#include "tests/support/sockets.hpp"

namespace parlet::bench {
namespace {

using parlet::test::Fd;

[[noreturn]] void fail(const std::string& why) {
  std::printf("error: %s\n", why.c_str());
  std::fflush(stdout);
  std::_Exit(2);
}

// Flat out, the senders together keep at most this much beyond the slowest client, so that a
// reader the machine holds up for a moment stalls them rather than missing what the relay sends
// while its socket is full. Paced by client 0 alone, readers slower than it miss texts.
constexpr std::uint64_t kSlowestBytes = 1024 * 1024;
// Flat out, each sender keeps up to this many bytes of lines beyond what client 0 has seen (as if
// its socket buffers held that much), and all together at most so many deliveries (about a second
// of relay work), so that the relay always has whole reads to take without seconds of lines
// queueing in the kernel in front of it.
constexpr std::uint64_t kWindowBytes = 256 * 1024;
constexpr std::uint64_t kWindowDeliveries = 40'000'000;

// What the readers and the senders share: when to stop, and how far each sender's lines have
// reached each client (one past the highest seq it has seen).
struct Progress {
  std::atomic<bool> stop{false};
  bool quickack = false;  // readers acknowledge every read at once
  std::size_t senders = 0, clients = 0;
  // A client's entries, one per sender, fill a cache line at least, so that readers of
  // different clients do not write to one line.
  std::size_t stride = 0;
  std::unique_ptr<std::atomic<std::uint64_t>[]> seen;  // [client * stride + sender], all 0

  void size_for(std::size_t clients_n, std::size_t senders_n) {
    clients = clients_n;
    senders = senders_n;
    stride = std::max<std::size_t>(senders_n, 8);
    seen = std::make_unique<std::atomic<std::uint64_t>[]>(clients * stride);
  }
  std::atomic<std::uint64_t>& at(std::size_t client, std::size_t sender) const {
    return seen[client * stride + sender];
  }
};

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
  std::mutex mu;  // held while it parses; the main thread takes it to read the counts
  std::atomic<std::uint64_t> delivered{0}, cut_off{0};
  std::thread thread;
};

struct Sender {
  Conn* conn = nullptr;
  std::uint32_t index = 0;
  std::uint64_t seq = 0;      // lines handed to the kernel in whole batches, and the next seq
  std::uint64_t slowest = 0;  // how far its lines had reached every client when last looked at
  std::string batch;
  std::size_t off = 0;
  bool failed = false;
};

// What the senders write, and until when.
struct SendPlan {
  std::uint32_t rep = 0;
  std::size_t bytes = 50;
  std::uint64_t lines = 0, start_us = 0;
  std::uint64_t stop_us = 0;  // no new batch after this
  double rate_each = 0;       // lines per second per sender; 0: flat out
  int senders = 1;
  std::uint64_t window = 0;    // flat out: lines a sender may have beyond client 0's view
  bool by_first_only = false;  // flat out: no window beyond the slowest client
};

void read_loop(Reader& r, Progress& progress) {
  constexpr std::size_t kBuf = 256 * 1024;
  const std::unique_ptr<char[]> buf(new char[kBuf]);
  epoll_event events[128];
  while (!progress.stop.load(std::memory_order_relaxed)) {
    const int n = ::epoll_wait(r.epoll.get(), events, 128, 50);
    if (n <= 0) continue;
    const std::lock_guard lock(r.mu);
    std::uint64_t gained = 0;
    for (int k = 0; k < n; ++k) {
      Conn& c = *static_cast<Conn*>(events[k].data.ptr);
      if (c.closed) continue;
      const ssize_t got = ::recv(c.fd.get(), buf.get(), kBuf, MSG_DONTWAIT);
      // The kernel falls back to delayed acknowledgements after each read.
      if (progress.quickack) parlet::test::quick_ack(c.fd.get());
      if (got > 0) {
        const std::uint64_t before = c.tally.unique;
        c.parser.feed(buf.get(), static_cast<std::size_t>(got), c.tally, now_us());
        gained += c.tally.unique - before;
        for (std::size_t s = 0; s < progress.senders && s < c.tally.from.size(); ++s) {
          progress.at(static_cast<std::size_t>(c.index), s)
              .store(c.tally.from[s].next, std::memory_order_relaxed);
        }
        c.arrivals.store(c.parser.arrivals, std::memory_order_relaxed);
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        // The server ended this connection: a cut-off, which holds no sender back.
        c.closed = true;
        for (std::size_t s = 0; s < progress.senders; ++s) {
          progress.at(static_cast<std::size_t>(c.index), s).store(UINT64_MAX);
        }
        ::epoll_ctl(r.epoll.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
        r.cut_off.fetch_add(1, std::memory_order_relaxed);
      }
    }
    if (gained) r.delivered.fetch_add(gained, std::memory_order_relaxed);
  }
}

// How many lines the sender should have started by `t` at its share of the rate; senders are
// spread over the period so they do not all write at the same instant.
std::uint64_t due_lines(const SendPlan& p, const Sender& s, std::uint64_t t) {
  const double elapsed = static_cast<double>(t - p.start_us) / 1e6;
  const double phase = static_cast<double>(s.index) / static_cast<double>(p.senders);
  return std::min<std::uint64_t>(
      p.lines, static_cast<std::uint64_t>(elapsed * p.rate_each + phase) + (phase == 0 ? 1 : 0));
}

// How many more lines a flat-out sender may write now: the least of its room beyond client 0
// and, unless the plan says otherwise, beyond the slowest client but itself. The slowest is
// looked up again only when the last look leaves no room: it only grows, so an old look is safe.
std::uint64_t paced_room(const SendPlan& plan, const Progress& progress, Sender& s) {
  auto room = [&](std::uint64_t seen, std::uint64_t window) {
    const std::uint64_t ahead = s.seq > seen ? s.seq - seen : 0;
    return ahead < window ? window - ahead : 0;
  };
  const std::uint64_t first =
      room(progress.at(0, s.index).load(std::memory_order_relaxed), plan.window);
  if (plan.by_first_only) return first;
  const std::uint64_t share = std::max<std::uint64_t>(
      16, kSlowestBytes / plan.bytes / static_cast<std::uint64_t>(plan.senders));
  if (room(s.slowest, share) == 0) {
    s.slowest = UINT64_MAX;
    for (std::size_t k = 0; k < progress.clients; ++k) {
      if (static_cast<int>(k) == s.conn->index) continue;
      s.slowest = std::min(s.slowest, progress.at(k, s.index).load(std::memory_order_relaxed));
    }
  }
  return std::min(first, room(s.slowest, share));
}

// Writes the lines of `mine`, in batches, until the plan's lines or time are used up; flat out,
// each within its windows. A batch begun before the stop is finished, so no line is left
// half-written; one the server takes nothing of for 5 s after the stop fails its sender.
void send_loop(std::vector<Sender*> mine, const SendPlan& plan, const Progress& progress) {
  const std::uint64_t lines_per_batch =
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(32768 / plan.bytes, plan.window / 4));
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
        if (plan.rate_each == 0) {
          k = std::min(k, paced_room(plan, progress, *s));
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
        fill_batch(s->batch, "", plan.bytes, LineFields{plan.rep, s->index, s->seq, t},
                   static_cast<std::size_t>(k));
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
    if (t > plan.stop_us + 5'000'000) {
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

template <typename Pred>
bool wait_until(Pred done, std::uint64_t until_us) {
  while (!done()) {
    if (now_us() >= until_us) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  return true;
}

// The generator's side from connect to exit. The readers stop before the clients go, since they
// hold pointers to them.
struct Crowd {
  Progress progress;
  std::vector<std::unique_ptr<Reader>> readers;
  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<Sender> senders;
  std::optional<Ceiling> ceiling;
  double connect_s = 0;

  Reader& reader_of(const Conn& c) {
    return *readers[static_cast<std::size_t>(c.index) % readers.size()];
  }
  std::uint64_t sum(std::atomic<std::uint64_t> Reader::*count) const {
    std::uint64_t n = 0;
    for (const auto& r : readers) n += ((*r).*count).load(std::memory_order_relaxed);
    return n;
  }
  ~Crowd() {
    progress.stop = true;
    for (auto& r : readers) {
      if (r->thread.joinable()) r->thread.join();
    }
  }
};

// Starts the readers and connects the clients one at a time, each seen by the server before the
// next (for the ceiling, accepted by its own listener), then waits until every client has read
// all arrival traffic. Senders are the last S clients, so client 0, which watches the arrivals,
// never sends.
void connect(const Options& o, Crowd& s) {
  s.progress.quickack = o.quickack;
  s.progress.size_for(static_cast<std::size_t>(o.clients), static_cast<std::size_t>(o.senders));
  // Readers on CPUs of their own, when asked: the senders and the rest go on the others.
  cpu_set_t reader_set, rest_set;
  if (o.reader_cpus > 0 && !split_cpus(o.reader_cpus, reader_set, rest_set)) {
    fail("--reader-cpus needs more CPUs than it names");
  }
  const int readers_n = o.reader_cpus > 0 ? o.reader_cpus : std::clamp(usable_cpus() - 2, 1, 12);
  for (int t = 0; t < readers_n; ++t) {
    Reader& r = *s.readers.emplace_back(std::make_unique<Reader>());
    r.epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!r.epoll.valid()) fail("epoll_create1 failed");
    r.thread = std::thread([&r, &s, reader_set, pin = o.reader_cpus > 0] {
      if (pin && !pin_thread(reader_set)) fail("a reader could not be pinned");
      read_loop(r, s.progress);
    });
  }
  if (o.reader_cpus > 0 && !pin_thread(rest_set)) fail("the senders could not be pinned");

  int port = o.port;
  if (o.ceiling) {
    s.ceiling = open_ceiling(o.fanout_cpu, o.batch);
    port = s.ceiling->port;
    if (port < 0) fail("the ceiling's listening socket could not be set up");
  }
  const std::uint64_t connect_start = now_us();
  for (int k = 0; k < o.clients; ++k) {
    const std::string client = cat("client ", std::to_string(k));
    auto c = std::make_unique<Conn>(o.bytes);
    c->index = k;
    if (k >= o.clients - o.senders) c->sender = k - (o.clients - o.senders);
    // A refused connection is tried again while the server may still be starting.
    const std::uint64_t until = now_us() + (k == 0 ? 5'000'000 : 1'000'000);
    while (!(c->fd = parlet::test::connect_once(port)).valid() && now_us() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!c->fd.valid()) fail(cat(client, " could not connect"));
    parlet::test::no_delay(c->fd.get());  // the generator's own writes go out at once
    if (s.ceiling && !accept_end(*s.ceiling, c->sender >= 0))
      fail(cat(client, " was not accepted"));
    Reader& r = s.reader_of(*c);
    {
      const std::lock_guard lock(r.mu);
      c->tally.reset(static_cast<std::uint32_t>(o.rep), o.senders, c->sender);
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
        fail(cat(client, " could not send its mark"));
      }
    }
    s.conns.push_back(std::move(c));
    if (o.ceiling) continue;  // no server, so no arrival notices
    const std::uint64_t need = static_cast<std::uint64_t>(k) + (o.format == Format::chat ? 1 : 0);
    Conn& first = *s.conns.front();
    if (!wait_until([&] { return first.arrivals.load(std::memory_order_relaxed) >= need; },
                    now_us() + 20'000'000)) {
      fail(cat("client 0 never saw ", client, " arrive"));
    }
  }
  // Everyone has read the arrivals of everyone after them (chat also announces one's own): the
  // connection traffic is over.
  for (int i = 0; i < o.clients && !o.ceiling; ++i) {
    Conn& c = *s.conns[static_cast<std::size_t>(i)];
    const auto need =
        static_cast<std::uint64_t>(o.format == Format::chat ? o.clients - i : o.clients - 1 - i);
    if (!wait_until([&] { return c.arrivals.load(std::memory_order_relaxed) >= need; },
                    now_us() + 30'000'000)) {
      fail(cat("client ", std::to_string(i), " never saw every later arrival"));
    }
  }
  s.connect_s = static_cast<double>(now_us() - connect_start) / 1e6;
  if (s.sum(&Reader::cut_off)) fail("the server closed a client while they were connecting");

  s.senders.resize(static_cast<std::size_t>(o.senders));
  for (int k = 0; k < o.senders; ++k) {
    Sender& sender = s.senders[static_cast<std::size_t>(k)];
    sender.conn = s.conns[static_cast<std::size_t>(o.clients - o.senders + k)].get();
    sender.index = static_cast<std::uint32_t>(k);
  }
}

// What the run sent, and what the kernel and the readers counted before and after it.
struct Run {
  SendPlan plan;
  std::uint64_t lines = 0, done_us = 0, expected = 0, cut = 0;
  bool failed = false;
  Usage server_before, server_after;
  double self_before = 0, self_after = 0;
  std::optional<FanoutResult> fanout;  // the ceiling's thread, which stands in for the server
  Tally sum;
};

// The senders (or the ceiling's thread) write their lines until the run's time or lines are used
// up; then the counts are taken once every expected delivery came, nothing new came for the
// quiet time, or 10 s passed.
Run measure(const Options& o, Crowd& s) {
  Run out;
  out.server_before = process_usage(o.pid);
  out.self_before = own_cpu_s();
  SendPlan& plan = out.plan;
  plan.rep = static_cast<std::uint32_t>(o.rep);
  plan.bytes = o.bytes;
  plan.lines = o.lines;
  plan.senders = o.senders;
  plan.rate_each = o.rate > 0 ? o.rate / o.senders : 0;
  plan.window =
      std::clamp<std::uint64_t>(kWindowDeliveries / static_cast<std::uint64_t>(o.clients - 1) /
                                    static_cast<std::uint64_t>(o.senders),
                                16, std::max<std::uint64_t>(16, kWindowBytes / o.bytes));
  plan.by_first_only = o.by_first;
  plan.start_us = now_us();
  plan.stop_us = o.duration > 0 ? plan.start_us + static_cast<std::uint64_t>(o.duration * 1e6)
                                : UINT64_MAX / 2;
  if (s.ceiling) {
    // The sender's id is the one a relay would have given it, so the bytes per delivery match.
    out.fanout = fan_out(*s.ceiling,
                         FanoutPlan{plan.rep, plan.bytes, plan.lines, plan.stop_us, o.clients - 1});
    out.lines = out.fanout->lines;
    out.failed = out.fanout->failed;
    out.server_before = out.fanout->before;
  } else {
    const int threads_n = std::min(std::max(plan.senders, 1), usable_cpus() >= 8 ? 2 : 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_n; ++t) {
      std::vector<Sender*> mine;
      for (int k = t; k < plan.senders; k += threads_n) {
        mine.push_back(&s.senders[static_cast<std::size_t>(k)]);
      }
      threads.emplace_back(send_loop, std::move(mine), std::cref(plan), std::cref(s.progress));
    }
    for (auto& t : threads) t.join();
    for (const Sender& sender : s.senders) {
      out.lines += sender.seq;
      out.failed = out.failed || sender.failed;
    }
  }
  out.done_us = now_us();

  out.expected = out.lines * static_cast<std::uint64_t>(o.clients - 1);
  std::uint64_t last = s.sum(&Reader::delivered), last_change = now_us();
  while (last < out.expected && now_us() < out.done_us + 10'000'000 &&
         now_us() - last_change < static_cast<std::uint64_t>(o.quiet * 1e6)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const std::uint64_t d = s.sum(&Reader::delivered);
    if (d != last) {
      last = d;
      last_change = now_us();
    }
  }
  out.server_after = out.fanout ? out.fanout->after : process_usage(o.pid);
  out.self_after = own_cpu_s();
  for (auto& c : s.conns) {
    const std::lock_guard lock(s.reader_of(*c).mu);
    out.sum.merge_counts(c->tally);
  }
  out.cut = s.sum(&Reader::cut_off);
  return out;
}

// The run's summary line; false when a sender could not write its lines.
bool report(const Options& o, const Crowd& s, const Run& run) {
  const Tally& sum = run.sum;
  const Usage &u0 = run.server_before, &u1 = run.server_after;
  const std::uint64_t lost = run.expected > sum.unique ? run.expected - sum.unique : 0;
  const double secs = sum.last_us > run.plan.start_us
                          ? static_cast<double>(sum.last_us - run.plan.start_us) / 1e6
                          : 0;
  const double cpu = u0.cpu_s >= 0 && u1.cpu_s >= 0 ? u1.cpu_s - u0.cpu_s : -1;
  const double per_m = cpu >= 0 && sum.unique ? cpu / (static_cast<double>(sum.unique) / 1e6) : -1;
  const double lost_pct =
      run.expected ? 100.0 * static_cast<double>(lost) / static_cast<double>(run.expected) : 0.0;
  // The ceiling's thread stands in for the server: its CPU is not the readers'.
  const double load_cpu = run.self_after - run.self_before -
                          (run.fanout ? run.fanout->after.cpu_s - run.fanout->before.cpu_s : 0);
  char rate[32] = "max";
  if (o.rate > 0) std::snprintf(rate, sizeof rate, "%g", o.rate);
  // What the line says beyond the counts: how much one send of the ceiling hands a recipient at
  // most, or which readers a relay run's senders waited for and how many CPUs its readers had.
  const std::string extra = o.ceiling ? cat(" batch=", std::to_string(o.batch))
                                      : cat(" paced_by=", o.by_first ? "first" : "slowest",
                                            " reader_cpus=", std::to_string(o.reader_cpus));
  std::printf(
      "run server=%s rep=%d clients=%d senders=%d bytes=%zu rate=%s quickack=%d lines=%" PRIu64
      " expected=%" PRIu64 " delivered=%" PRIu64 " lost=%" PRIu64 " lost_pct=%.4f dup=%" PRIu64
      " ooo=%" PRIu64 " corrupt=%" PRIu64 " stale=%" PRIu64 " misrouted=%" PRIu64 " cutoff=%" PRIu64
      " secs=%.3f deliveries_per_s=%.0f p50_ms=%.3f p99_ms=%.3f"
      " max_ms=%.3f server_cpu_s=%.2f server_sched_s=%.4f cpu_s_per_M=%.4f rss_kb=%ld"
      " load_cpu_s=%.2f readers=%zu connect_s=%.2f%s\n",
      o.label.c_str(), o.rep, o.clients, o.senders, o.bytes, rate, o.quickack ? 1 : 0, run.lines,
      run.expected, sum.unique, lost, lost_pct, sum.duplicated, sum.out_of_order, sum.corrupt,
      sum.stale, sum.misrouted, run.cut, secs,
      secs > 0 ? static_cast<double>(sum.unique) / secs : 0.0,
      static_cast<double>(sum.latency.quantile(0.50)) / 1e3,
      static_cast<double>(sum.latency.quantile(0.99)) / 1e3,
      static_cast<double>(sum.latency.max) / 1e3, cpu,
      u0.sched_s >= 0 && u1.sched_s >= 0 ? u1.sched_s - u0.sched_s : -1.0, per_m,
      o.ceiling ? -1L : u1.rss_kb, load_cpu, s.readers.size(), s.connect_s, extra.c_str());
  if (run.failed) std::printf("error: a sender could not write its lines\n");
  std::fflush(stdout);
  return !run.failed;
}

// With the clients connected and silent, what the server spends doing nothing.
void report_idle(const Options& o, const Crowd& s) {
  const Usage u0 = process_usage(o.pid);
  std::this_thread::sleep_for(std::chrono::duration<double>(o.idle));
  const Usage u1 = process_usage(o.pid);
  std::printf(
      "idle server=%s clients=%d secs=%.1f server_cpu_s=%.2f server_sched_s=%.6f"
      " rss_kb=%ld connect_s=%.2f\n",
      o.label.c_str(), o.clients, o.idle, u1.cpu_s - u0.cpu_s, u1.sched_s - u0.sched_s, u1.rss_kb,
      s.connect_s);
  std::fflush(stdout);
}

}  // namespace
}  // namespace parlet::bench

int main(int argc, char** argv) {
  using namespace parlet::bench;
  const std::optional<Options> parsed = parse_options(argc, argv);
  if (!parsed || parsed->help) {
    std::fputs(usage_text().c_str(), parsed ? stdout : stderr);
    return parsed ? 0 : 2;
  }
  const Options& o = *parsed;
  if (o.free_port) {
    std::printf("%d\n", parlet::test::free_port());
    return 0;
  }
  if (o.constants) {  // as bench/run's data file takes them
    // The prefix's bytes beside the sender's id, then the generator's own: the latency buckets
    // per doubling, and how far flat-out senders may be ahead of client 0 and of the slowest.
    std::printf(
        "info outbox_bytes %zu\ninfo read_bytes_parlet_list %zu\ninfo read_bytes_parlet %zu\n"
        "info prefix_bytes %zu\ninfo latency_buckets_per_doubling %d\ninfo window_bytes %" PRIu64
        "\ninfo window_deliveries %" PRIu64 "\ninfo slowest_bytes %" PRIu64 "\n",
        kOutbox, list_read_size(), table_read_size(), std::strlen(parlet::protocol::kPrefix) - 2,
        Histogram::kSub, kWindowBytes, kWindowDeliveries, kSlowestBytes);
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // As many descriptors as the hard limit allows: a thousand clients, and the server inherits it.
  parlet::test::raise_descriptor_limit(RLIM_INFINITY);
  // Whatever hangs, the process ends by itself after a hard deadline.
  const double per_run = o.duration > 0 ? o.duration
                         : o.rate > 0
                             ? static_cast<double>(o.lines) / (o.rate / std::max(o.senders, 1))
                             : 30.0;
  std::thread([deadline = 60 + o.clients * 0.05 + o.idle + per_run + o.quiet + 15] {
    std::this_thread::sleep_for(std::chrono::duration<double>(deadline));
    std::printf("error: hard deadline of %.0f s reached\n", deadline);
    std::fflush(stdout);
    std::_Exit(3);
  }).detach();

  Crowd crowd;
  connect(o, crowd);
  const bool ok = o.senders == 0 || report(o, crowd, measure(o, crowd));
  if (o.idle > 0) report_idle(o, crowd);
  return ok ? 0 : 1;
}
