// The ceiling's fan-out: each batch goes to every recipient by one non-blocking send, and only
// those that did not take it whole are waited for, all in one wait, as a relay delivers a pass's
// held texts. Nothing is read first and nobody is skipped, so nothing is lost.
// SPDX-License-Identifier: MIT
#include "bench/ceiling.hpp"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "bench/line.hpp"

namespace parlet::bench {
namespace {

using parlet::test::Fd;

// A recipient that takes nothing for this long fails the run: the ceiling skips nobody.
constexpr int kPatienceMs = 5000;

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
  bool abandoned = false;   // the fan-out has stopped: make no more
};

// Formats batches of at most `batch` bytes in the list relay's form until the run's time or
// lines are used up.
void make_batches(BatchRing& ring, const FanoutPlan& plan, std::size_t batch) {
  const std::string prefix = relay_prefix(plan.sender_id);
  const std::uint64_t per_batch = std::max<std::size_t>(1, batch / (prefix.size() + plan.bytes));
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
    fill_batch(slot.bytes, prefix, plan.bytes, LineFields{plan.rep, 0, seq, now_us()},
               static_cast<std::size_t>(slot.lines));
    seq += slot.lines;
    const std::lock_guard lock(ring.mu);
    ++ring.made;
    ring.cv.notify_all();
  }
}

enum class Taken { whole, partly, failed };

// Hands `fd` as much of `batch` after the `taken` bytes it has as it takes without waiting. A
// relay copies a line's prefix and the line one after the other into its outbox and joins runs
// with the same exclusion, so with one sender each recipient's share is one piece; a batch
// larger than a relay's outbox is still one piece, which the system takes as far as it can.
Taken send_some(int fd, const std::string& batch, std::size_t& taken) {
  while (taken < batch.size()) {
    // MSG_NOSIGNAL: a recipient that has gone fails the run rather than ending the process.
    const ssize_t n =
        ::send(fd, batch.data() + taken, batch.size() - taken, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      taken += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return Taken::partly;
    } else {
      return Taken::failed;
    }
  }
  return Taken::whole;
}

// Hands `batch` to every recipient: one offer each in turn, then one wait at a time for all that
// did not take it whole, each offered the rest when its socket reports room. False when an offer
// failed or no recipient waited for had room for kPatienceMs.
bool deliver(const std::vector<Fd>& ends, const std::string& batch, std::vector<std::size_t>& taken,
             std::vector<pollfd>& waits, std::vector<std::size_t>& who) {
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

// Pins the calling thread, and it alone, to `cpu`; any CPU when it is negative.
bool pin_to(int cpu) {
  if (cpu < 0) return true;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return pin_thread(one);
}

// The stand-in for a relay, on its own CPU: takes each batch as it is made and hands it to every
// recipient, until the batches end or a delivery fails; then tells the maker to stop.
void fan_out_thread(const Ceiling& c, BatchRing& ring, FanoutResult& out) {
  std::vector<std::size_t> taken(c.ends.size()), who;
  std::vector<pollfd> waits;
  out.before = thread_usage();
  out.failed = !pin_to(c.cpu);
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

}  // namespace

Ceiling open_ceiling(int cpu, std::size_t batch) {
  Ceiling c;
  auto [listener, port] = parlet::test::occupied_port();
  c.listener = std::move(listener);
  c.port = port;
  c.cpu = cpu;
  c.batch = batch;
  return c;
}

bool accept_end(Ceiling& c, bool sender) {
  // Non-blocking as a relay's are.
  Fd end(::accept4(c.listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!end.valid()) return false;
  if (sender) {
    c.source_end = std::move(end);
  } else {
    c.ends.push_back(std::move(end));
  }
  return true;
}

FanoutResult fan_out(const Ceiling& ceiling, const FanoutPlan& plan) {
  BatchRing ring;
  FanoutResult out;
  std::thread maker(make_batches, std::ref(ring), std::cref(plan), ceiling.batch);
  std::thread(fan_out_thread, std::cref(ceiling), std::ref(ring), std::ref(out)).join();
  maker.join();
  return out;
}

}  // namespace parlet::bench
