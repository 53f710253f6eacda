// bench/load: the load generator. Connects N clients to a relay one at a time, lets S of them
// send numbered, time-stamped lines, flat out or at a total rate, reads every client with
// epoll in a few threads and counts exactly what arrived: connect, then per run send, drain and
// report one summary line. With --ceiling its own thread stands in for the relay.
// SPDX-License-Identifier: MIT
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/ceiling.hpp"
#include "bench/clients.hpp"
#include "bench/line.hpp"
#include "bench/measure.hpp"
#include "bench/options.hpp"
#include "bench/parser.hpp"
#include "bench/tally.hpp"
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

// Connects one client, retrying a refused connection while the server may still be starting.
// The generator's own writes go out at once; what the server does with its sends is its own
// business.
Fd connect_client(int port, std::uint64_t until_us) {
  for (;;) {
    Fd fd = parlet::test::connect_once(port);
    if (fd.valid()) {
      parlet::test::no_delay(fd.get());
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

// The generator's side from connect to exit: the reader threads, the clients, the senders
// among them, and for the ceiling the far ends its own thread writes to. The readers stop
// before the clients go, since they hold pointers to them.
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
    progress.stop = true;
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
// before the next (for the ceiling, each accepted by its own listener), then waits until every
// client has read all arrival traffic. Senders are the last S clients, so client 0, which
// watches the arrivals, never sends.
void connect(const Options& o, Crowd& s) {
  s.progress.quickack = o.quickack;
  s.progress.size_for(static_cast<std::size_t>(o.clients), static_cast<std::size_t>(o.senders));
  // Readers on CPUs of their own, when asked: the senders and the rest go on the others.
  cpu_set_t reader_set, rest_set;
  if (o.reader_cpus > 0 && !split_cpus(o.reader_cpus, reader_set, rest_set)) {
    fail("--reader-cpus needs more CPUs than it names");
  }
  const int readers_n = o.threads > 0       ? o.threads
                        : o.reader_cpus > 0 ? o.reader_cpus
                                            : std::clamp(usable_cpus() - 2, 1, 12);
  for (int t = 0; t < readers_n; ++t) {
    auto r = std::make_unique<Reader>();
    r->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!r->epoll.valid()) fail("epoll_create1 failed");
    s.readers.push_back(std::move(r));
  }
  for (auto& r : s.readers) {
    r->thread = std::thread([&r, &s, reader_set, pin = o.reader_cpus > 0] {
      if (pin && !pin_thread(reader_set)) fail("a reader could not be pinned");
      read_loop(*r, s.progress);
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
    auto c = std::make_unique<Conn>(o.bytes);
    c->index = k;
    if (k >= o.clients - o.senders) c->sender = k - (o.clients - o.senders);
    c->fd = connect_client(port, now_us() + (k == 0 ? 5'000'000 : 1'000'000));
    if (!c->fd.valid()) fail(cat("client ", std::to_string(k), " could not connect"));
    if (s.ceiling && !accept_end(*s.ceiling, c->sender >= 0)) {
      fail(cat("client ", std::to_string(k), " was not accepted"));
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

  s.senders.resize(static_cast<std::size_t>(o.senders));
  for (int k = 0; k < o.senders; ++k) {
    Sender& sender = s.senders[static_cast<std::size_t>(k)];
    sender.conn = s.conns[static_cast<std::size_t>(o.clients - o.senders + k)].get();
    sender.index = static_cast<std::uint32_t>(k);
  }
}

// What one measured run sent, and the counts taken as it began.
struct Sent {
  int rep = 0;
  SendPlan plan;
  std::uint64_t lines = 0;
  std::uint64_t done_us = 0;
  bool failed = false;
  std::uint64_t cut_before = 0;
  Usage server_before;
  double self_before = 0;
  std::optional<FanoutResult> fanout;  // the ceiling's thread, which stands in for the server
};

// The senders' threads, each writing its share of the senders' batches, until the plan is used up.
void send_all(Crowd& s, const SendPlan& plan, Sent& out) {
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
    sender.slowest = 0;
  }
  Sent out;
  out.rep = rep;
  out.cut_before = s.cut_off();
  out.server_before = process_usage(o.pid);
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
  plan.by_first_only = o.by_first;
  for (std::size_t k = 0; k < s.progress.clients * s.progress.stride; ++k) s.progress.seen[k] = 0;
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
    send_all(s, plan, out);
  }
  out.done_us = now_us();
  return out;
}

// What the readers counted of one run once its queue has drained.
struct Counted {
  Tally sum;
  std::uint64_t expected = 0;
  std::uint64_t cut = 0;
  Usage server_after;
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
  out.server_after = sent.fanout ? sent.fanout->after : process_usage(o.pid);
  out.self_after = own_cpu_s();
  for (auto& c : s.conns) {
    const std::lock_guard lock(s.reader_of(*c).mu);
    out.sum.merge_counts(c->tally);
  }
  out.cut = s.cut_off() - sent.cut_before;
  return out;
}

// What a run's line says beyond the counts: how much one send of the ceiling hands a recipient
// at most, or which readers a relay run's senders waited for and how many CPUs its readers had.
std::string extra_keys(const Options& o) {
  if (o.ceiling) return cat(" batch=", std::to_string(o.batch));
  return cat(" paced_by=", o.by_first ? "first" : "slowest",
             " reader_cpus=", std::to_string(o.reader_cpus));
}

// Step 4. The run's summary line; false when a sender could not write its lines.
bool report(const Options& o, const Crowd& s, const Sent& sent, const Counted& got) {
  const Tally& sum = got.sum;
  const Usage& u0 = sent.server_before;
  const Usage& u1 = got.server_after;
  const std::uint64_t lost = got.expected > sum.unique ? got.expected - sum.unique : 0;
  const double secs = sum.last_us > sent.plan.start_us
                          ? static_cast<double>(sum.last_us - sent.plan.start_us) / 1e6
                          : 0;
  const double cpu = u0.cpu_s >= 0 && u1.cpu_s >= 0 ? u1.cpu_s - u0.cpu_s : -1;
  const double per_m = cpu >= 0 && sum.unique ? cpu / (static_cast<double>(sum.unique) / 1e6) : -1;
  const double lost_pct =
      got.expected ? 100.0 * static_cast<double>(lost) / static_cast<double>(got.expected) : 0.0;
  // The ceiling's thread stands in for the server: its CPU is not the readers'.
  const double load_cpu = got.self_after - sent.self_before -
                          (sent.fanout ? sent.fanout->after.cpu_s - sent.fanout->before.cpu_s : 0);
  std::printf(
      "run server=%s rep=%d clients=%d senders=%d bytes=%zu rate=%s quickack=%d lines=%" PRIu64
      " expected=%" PRIu64 " delivered=%" PRIu64 " lost=%" PRIu64 " lost_pct=%.4f dup=%" PRIu64
      " ooo=%" PRIu64 " corrupt=%" PRIu64 " stale=%" PRIu64 " misrouted=%" PRIu64 " cutoff=%" PRIu64
      " secs=%.3f deliveries_per_s=%.0f p50_ms=%.3f p99_ms=%.3f"
      " max_ms=%.3f server_cpu_s=%.2f server_sched_s=%.4f cpu_s_per_M=%.4f rss_kb=%ld"
      " load_cpu_s=%.2f readers=%zu connect_s=%.2f%s\n",
      o.label.c_str(), sent.rep, o.clients, o.senders, o.bytes, rate_text(o.rate).c_str(),
      o.quickack ? 1 : 0, sent.lines, got.expected, sum.unique, lost, lost_pct, sum.duplicated,
      sum.out_of_order, sum.corrupt, sum.stale, sum.misrouted, got.cut, secs,
      secs > 0 ? static_cast<double>(sum.unique) / secs : 0.0,
      static_cast<double>(sum.latency.quantile(0.50)) / 1e3,
      static_cast<double>(sum.latency.quantile(0.99)) / 1e3,
      static_cast<double>(sum.latency.max) / 1e3, cpu,
      u0.sched_s >= 0 && u1.sched_s >= 0 ? u1.sched_s - u0.sched_s : -1.0, per_m,
      o.ceiling ? -1L : u1.rss_kb, load_cpu, s.readers.size(), s.connect_s, extra_keys(o).c_str());
  std::fflush(stdout);
  if (sent.failed) {
    std::printf("error: a sender could not write its lines\n");
    return false;
  }
  return true;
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
  if (!parsed) {
    std::fputs(usage_text().c_str(), stderr);
    return 2;
  }
  const Options& o = *parsed;
  if (o.free_port) {
    std::printf("%d\n", parlet::test::free_port());
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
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
