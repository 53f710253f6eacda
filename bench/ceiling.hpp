// The ceiling: no server, and one thread of the generator fans one sender's lines out to the
// other clients as a relay delivers a pass's held texts: each batch to every recipient by one
// non-blocking send, then one wait for all that did not take it whole. Nothing is read first and
// nobody is skipped, so nothing is lost; the clients and their readers are a relay run's.
// SPDX-License-Identifier: MIT
#pragma once

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/measure.hpp"
#include "bench/wire.hpp"
#include "tests/support/sockets.hpp"

namespace parlet::bench {

// The far ends of the clients' connections, which the fan-out thread writes to, and how.
struct Ceiling {
  parlet::test::Fd listener;
  int port = -1;                       // -1: the listener could not be set up
  std::vector<parlet::test::Fd> ends;  // every client's but the sender's
  parlet::test::Fd source_end;  // the sender's, open and silent, as a relay keeps its sender's
  int cpu = -1;                 // the fan-out thread's CPU; -1: any
  std::size_t batch = 0;        // the most one recipient is handed by one send
};

inline Ceiling open_ceiling(int cpu, std::size_t batch) {
  auto [listener, port] = parlet::test::occupied_port();
  return Ceiling{std::move(listener), port, {}, {}, cpu, batch};
}

// Accepts the client that has just connected, non-blocking as a relay's are; false when none was.
inline bool accept_end(Ceiling& c, bool sender) {
  parlet::test::Fd end(::accept4(c.listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!end.valid()) return false;
  (sender ? c.source_end : c.ends.emplace_back()) = std::move(end);
  return true;
}

// One run: run `rep`'s lines of `bytes` bytes, in the list relay's form for the client id
// `sender_id`, until `lines` are fanned out or `stop_us` has passed.
struct FanoutPlan {
  std::uint32_t rep = 0;
  std::size_t bytes = 0;
  std::uint64_t lines = 0;
  std::uint64_t stop_us = 0;
  int sender_id = 0;
};

// Lines handed whole to every recipient, whether a delivery failed, and the fan-out thread's CPU
// before and after, which stand in for a server's.
struct FanoutResult {
  std::uint64_t lines = 0;
  bool failed = false;
  Usage before, after;
};

namespace ceiling_detail {

// A recipient that takes nothing for this long fails the run: the ceiling skips nobody.
inline constexpr int kPatienceMs = 5000;

// The batches, formatted ahead by another thread as a sending client formats its lines, so that
// the fan-out thread does only what a relay's send path does.
struct BatchRing {
  static constexpr std::size_t kSlots = 4;
  struct Slot {
    std::string bytes;
    std::uint64_t lines = 0;
  };
  std::array<Slot, kSlots> slots;
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t made = 0, taken = 0;  // batches formatted, and fanned out, so far
  bool done = false;                  // no batch comes after `made`
  bool abandoned = false;             // the fan-out has stopped: make no more
};

inline void make_batches(BatchRing& ring, const FanoutPlan& plan, std::size_t batch) {
  const std::string prefix = relay_prefix(plan.sender_id);
  const std::uint64_t per_batch = std::max<std::size_t>(1, batch / (prefix.size() + plan.bytes));
  for (std::uint64_t seq = 0;;) {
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
    fill_batch(slot.bytes, prefix, plan.bytes, LineFields{plan.rep, 0, seq, now_us()},
               static_cast<std::size_t>(slot.lines));
    seq += slot.lines;
    const std::lock_guard lock(ring.mu);
    ++ring.made;
    ring.cv.notify_all();
  }
}

enum class Taken { whole, partly, failed };

// The one classifier of a refused send: hands `fd` as much of `batch` after its `taken` bytes as
// it takes without waiting. A relay joins a recipient's runs from one sender into one piece, so
// a batch is one piece, larger than a relay's outbox or not.
inline Taken send_some(int fd, const std::string& batch, std::size_t& taken) {
  while (taken < batch.size()) {
    // MSG_NOSIGNAL: a recipient that has gone fails the run rather than ending the process.
    const ssize_t n =
        ::send(fd, batch.data() + taken, batch.size() - taken, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      taken += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? Taken::partly : Taken::failed;
    }
  }
  return Taken::whole;
}

// Hands `batch` to every recipient: one offer each, then one wait at a time for all that did not
// take it whole, each offered the rest when its socket has room. False when an offer failed or
// no recipient waited for had room for kPatienceMs.
inline bool deliver(const std::vector<parlet::test::Fd>& ends, const std::string& batch,
                    std::vector<std::size_t>& taken, std::vector<pollfd>& waits,
                    std::vector<std::size_t>& who) {
  waits.clear();
  who.clear();
  for (std::size_t i = 0; i < ends.size(); ++i) {
    taken[i] = 0;
    const Taken t = send_some(ends[i].get(), batch, taken[i]);
    if (t == Taken::failed) return false;
    if (t == Taken::partly) {
      waits.push_back(pollfd{ends[i].get(), POLLOUT, 0});
      who.push_back(i);
    }
  }
  while (!waits.empty()) {
    const int ready = ::poll(waits.data(), waits.size(), kPatienceMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    std::size_t kept = 0;
    for (std::size_t k = 0; k < waits.size(); ++k) {
      if (waits[k].revents != 0) {
        const Taken t = send_some(waits[k].fd, batch, taken[who[k]]);
        if (t == Taken::failed) return false;
        if (t == Taken::whole) continue;
      }
      waits[kept] = pollfd{waits[k].fd, POLLOUT, 0};
      who[kept++] = who[k];
    }
    waits.resize(kept);
    who.resize(kept);
  }
  return true;
}

// The stand-in for a relay, on its own CPU: hands each batch as it is made to every recipient,
// until the batches end or a delivery fails; then tells the maker to stop.
inline void fan_out_thread(const Ceiling& c, BatchRing& ring, FanoutResult& out) {
  std::vector<std::size_t> taken(c.ends.size()), who;
  std::vector<pollfd> waits;
  out.before = thread_usage();
  if (c.cpu >= 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(c.cpu, &one);
    out.failed = !pin_thread(one);
  }
  while (!out.failed) {
    {
      std::unique_lock lock(ring.mu);
      ring.cv.wait(lock, [&] { return ring.done || ring.made > ring.taken; });
      if (ring.made == ring.taken) break;
    }
    const BatchRing::Slot& slot = ring.slots[ring.taken % ring.kSlots];
    const bool ok = deliver(c.ends, slot.bytes, taken, waits, who);
    const std::lock_guard lock(ring.mu);
    if (!ok) {
      out.failed = true;
      break;
    }
    out.lines += slot.lines;
    ++ring.taken;
    ring.cv.notify_all();
  }
  out.after = thread_usage();
  const std::lock_guard lock(ring.mu);
  ring.abandoned = true;
  ring.cv.notify_all();
}

}  // namespace ceiling_detail

// Runs the fan-out thread and the batches' maker until the plan is used up.
inline FanoutResult fan_out(const Ceiling& ceiling, const FanoutPlan& plan) {
  ceiling_detail::BatchRing ring;
  FanoutResult out;
  std::thread maker(ceiling_detail::make_batches, std::ref(ring), std::cref(plan), ceiling.batch);
  std::thread(ceiling_detail::fan_out_thread, std::cref(ceiling), std::ref(ring), std::ref(out))
      .join();
  maker.join();
  return out;
}

}  // namespace parlet::bench
