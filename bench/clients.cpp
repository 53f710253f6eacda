// The generator's reader threads and sending clients. A reader parses each client's bytes as
// they come; a sender keeps a window of lines ahead of its readers, so it measures the relay's
// pace. SPDX-License-Identifier: MIT
#include "bench/clients.hpp"

#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include "bench/line.hpp"
#include "bench/measure.hpp"

namespace parlet::bench {
namespace {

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

}  // namespace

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
        c.arrivals.store(c.parser.notices.arrivals, std::memory_order_relaxed);
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        // The server ended this connection: for a relay that cuts off slow readers, a cut-off.
        c.closed = true;
        // A client cut off holds no sender back.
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

void send_loop(std::vector<Sender*> mine, const SendPlan& plan, const Progress& progress) {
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
        s->batch.resize(k * plan.bytes);
        for (std::uint64_t j = 0; j < k; ++j) {
          format_line(s->batch.data() + j * plan.bytes, plan.bytes,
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

}  // namespace parlet::bench
