// The ceiling's fan-out: each batch goes to every recipient by one non-blocking send, and only
// those that did not take it whole are waited for, all in one wait, as a relay delivers a pass's
// held texts. Nothing is read first and nobody is skipped, so nothing is lost.
// SPDX-License-Identifier: MIT
#include "bench/ceiling.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "bench/line.hpp"
#include "relay/core.hpp"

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
    iovec piece{const_cast<char*>(batch.data()) + taken, batch.size() - taken};
    msghdr msg{};
    msg.msg_iov = &piece;
    msg.msg_iovlen = 1;
    static_assert(1 <= relay::kMaxPieces);
    // MSG_NOSIGNAL: a recipient that has gone fails the run rather than ending the process.
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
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

// The relays' way: every recipient's socket gets its own copy of the batch, by sendmsg.
struct CopyWay {
  const std::string* batch = nullptr;
  std::vector<std::size_t> taken;  // by recipient

  explicit CopyWay(std::size_t recipients) : taken(recipients) {}
  bool load(const std::string& next) {
    batch = &next;
    return true;
  }
  Taken first(std::size_t i, int fd) {
    taken[i] = 0;
    return more(i, fd);
  }
  Taken more(std::size_t i, int fd) { return send_some(fd, *batch, taken[i]); }
  bool unload() { return true; }
};

// The machine's physical reference: the batch is written once into a pipe, whose pages each
// recipient's own pipe takes by reference (tee) and hands its socket without a copy (splice).
// What a recipient's socket did not take stays in its pipe for the next offer.
struct SpliceWay {
  Fd source_out, source_in;
  Fd sink;                            // /dev/null, where a batch's source goes when done
  std::vector<Fd> pipe_out, pipe_in;  // by recipient
  std::vector<std::size_t> left;      // by recipient: bytes still in its pipe
  std::size_t size = 0;               // the batch in the source pipe
  bool ok = true;

  SpliceWay(std::size_t recipients, std::size_t batch) : left(recipients) {
    ok = open_pipe(source_out, source_in, batch);
    sink.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    ok = ok && sink.valid();
    for (std::size_t i = 0; i < recipients && ok; ++i) {
      pipe_out.emplace_back();
      pipe_in.emplace_back();
      ok = open_pipe(pipe_out.back(), pipe_in.back(), batch);
    }
  }
  // A pipe that holds a whole batch, so that a tee never takes part of one.
  static bool open_pipe(Fd& out, Fd& in, std::size_t batch) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    out.reset(ends[0]);
    in.reset(ends[1]);
    const int want = static_cast<int>(std::min<std::size_t>(batch, 1u << 30));
    return ::fcntl(in.get(), F_SETPIPE_SZ, want) >= want;
  }
  bool load(const std::string& next) {
    size = next.size();
    for (std::size_t at = 0; at < size;) {
      const ssize_t n = ::write(source_in.get(), next.data() + at, size - at);
      if (n <= 0) return false;  // the pipe holds a batch, so it never fills here
      at += static_cast<std::size_t>(n);
    }
    return true;
  }
  Taken first(std::size_t i, int fd) {
    const ssize_t n = ::tee(source_out.get(), pipe_in[i].get(), size, SPLICE_F_NONBLOCK);
    if (n != static_cast<ssize_t>(size)) return Taken::failed;
    left[i] = size;
    return more(i, fd);
  }
  Taken more(std::size_t i, int fd) {
    while (left[i] > 0) {
      const ssize_t n = ::splice(pipe_out[i].get(), nullptr, fd, nullptr, left[i],
                                 SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
      if (n > 0) {
        left[i] -= static_cast<std::size_t>(n);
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
  // Empties the source pipe for the next batch, without a copy.
  bool unload() {
    while (size > 0) {
      const ssize_t n = ::splice(source_out.get(), nullptr, sink.get(), nullptr, size, 0);
      if (n <= 0) return false;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
};

// Hands the loaded batch to every recipient: one offer each in turn, then one wait at a time
// for all that did not take it whole, each offered the rest when its socket reports room. False
// when an offer failed or no recipient waited for had room for kPatienceMs.
template <typename Way>
bool deliver(const std::vector<Fd>& ends, Way& way, std::vector<pollfd>& waits,
             std::vector<std::size_t>& who) {
  waits.clear();
  who.clear();
  for (std::size_t i = 0; i < ends.size(); ++i) {
    const Taken t = way.first(i, ends[i].get());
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
        const Taken t = way.more(who[k], waits[k].fd);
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
  // Pid 0 is this thread only: the readers stay where the process was put.
  return ::sched_setaffinity(0, sizeof one, &one) == 0;
}

// The stand-in for a relay: takes each batch as it is made and hands it to every recipient,
// until the batches end or a delivery fails.
template <typename Way>
void fan_out_with(const Ceiling& c, Way& way, BatchRing& ring, FanoutResult& out) {
  std::vector<pollfd> waits;
  std::vector<std::size_t> who;
  waits.reserve(c.ends.size());
  who.reserve(c.ends.size());
  for (;;) {
    {
      std::unique_lock lock(ring.mu);
      ring.cv.wait(lock, [&] { return ring.done || ring.made > ring.taken; });
      if (ring.made == ring.taken) break;
    }
    const BatchRing::Slot& slot = ring.slots[ring.taken % ring.kSlots];
    const bool ok = way.load(slot.bytes) && deliver(c.ends, way, waits, who) && way.unload();
    const std::lock_guard lock(ring.mu);
    if (!ok) {
      out.failed = true;
      break;
    }
    out.lines += slot.lines;
    ++ring.taken;
    ring.cv.notify_all();
  }
}

void fan_out_thread(const Ceiling& c, BatchRing& ring, FanoutResult& out) {
  // A splice has no MSG_NOSIGNAL: a recipient that has gone must fail the run, not end the
  // process, so this thread holds SIGPIPE back, and a pending one goes with the thread.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  out.before = thread_usage();
  if (!pin_to(c.cpu)) {
    out.failed = true;
  } else if (c.zerocopy) {
    SpliceWay way(c.ends.size(), c.batch);
    out.failed = !way.ok;
    if (way.ok) fan_out_with(c, way, ring, out);
  } else {
    CopyWay way(c.ends.size());
    fan_out_with(c, way, ring, out);
  }
  out.after = thread_usage();
  // The batches stop coming once the fan-out stops, failed or not.
  const std::lock_guard lock(ring.mu);
  ring.abandoned = true;
  ring.cv.notify_all();
}

}  // namespace

Ceiling open_ceiling(int cpu, std::size_t batch, bool zerocopy) {
  Ceiling c;
  auto [listener, port] = parlet::test::occupied_port();
  c.listener = std::move(listener);
  c.port = port;
  c.cpu = cpu;
  c.batch = batch;
  c.zerocopy = zerocopy;
  return c;
}

bool accept_end(Ceiling& c, bool sender) {
  // Non-blocking as a relay's are: a splice to a socket waits for room unless the socket itself
  // says not to, whatever its flags say.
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
