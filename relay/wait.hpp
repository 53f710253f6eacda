// A pass's readiness wait and the stall watch: wait_ready blocks until a client or the listening
// socket is readable, then learns without waiting who is writable, and cuts off a client that has
// fallen behind and takes nothing for kStallGrace.
// SPDX-License-Identifier: MIT
#pragma once

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/select.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "relay/accept.hpp"
#include "relay/shared.hpp"

namespace parlet::relay {

// How long a client that has fallen behind (its connection was found unwritable, or a delivery
// had to give it up) may go on without its side acknowledging any more of what it was sent,
// before it is cut off. It misses texts meanwhile, so one that has stopped reading would
// otherwise look connected for ever; one that takes something each second stays, and one that
// has taken all it was sent has caught up.
inline constexpr std::chrono::milliseconds kStallGrace{1000};

// Per descriptor: since when the client has been watched (the epoch while it is not), and how
// much of what it was handed its side had acknowledged then; who is behind, that is watched;
// and who fell behind in the last pass's deliveries, which the next wait looks at.
struct stall_watch {
  struct stall {
    Clock::time_point since;
    std::uint64_t acknowledged;
  };
  std::array<stall, FD_SETSIZE> stalls{};
  fd_set behind{};
  fd_set passed_over{};
  // When the watch must look again at the earliest; the epoch while nobody is watched.
  Clock::time_point next{};
};

namespace detail {

// The bytes sent to `fd` that its side has not acknowledged yet.
inline int queued_bytes(int fd) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return 0;
  return queued;
}

// Looks at client `fd` at `now`, which has been handed `handed` bytes in all: it starts being
// watched when it has fallen behind, stops once its side has acknowledged all of them, and is
// cut off when kStallGrace has passed since its side last acknowledged more. What counts is what
// was acknowledged, not what its socket holds, since texts sent to it meanwhile add to that.
// Returns when it must be looked at again, or the epoch when it need not.
inline Clock::time_point check_stalled(stall_watch& w, cut_offs& cut, int fd, bool behind,
                                       std::uint64_t handed, Clock::time_point now) {
  stall_watch::stall& s = w.stalls[static_cast<std::size_t>(fd)];
  if (!behind && s.since == Clock::time_point{}) return {};
  const auto queued = static_cast<std::uint64_t>(queued_bytes(fd));
  if (queued == 0) {
    s = stall_watch::stall{};
    FD_CLR(fd, &w.behind);
    return {};
  }
  const std::uint64_t acknowledged = handed - std::min(handed, queued);
  if (s.since == Clock::time_point{} || acknowledged > s.acknowledged) {
    s = stall_watch::stall{now, acknowledged};
    FD_SET(fd, &w.behind);
  } else if (now - s.since >= kStallGrace) {
    cut_off(cut, fd);
    return {};
  }
  return s.since + kStallGrace;
}

}  // namespace detail

// Notes the clients the last pass's deliveries gave up, and starts watching them at once: the
// next wait may be long, and must end when the watch has to look at them again.
inline void note_passed_over(stall_watch& w, cut_offs& cut, const fd_set& passed_over, bool any,
                             const std::array<std::uint64_t, FD_SETSIZE>& handed) {
  w.passed_over = passed_over;
  if (!any) return;
  const Clock::time_point now = Clock::now();
  for (int fd = 0; fd < FD_SETSIZE; ++fd) {
    if (!FD_ISSET(fd, &passed_over) || is_cut_off(cut, fd)) continue;
    const Clock::time_point again =
        detail::check_stalled(w, cut, fd, true, handed[static_cast<std::size_t>(fd)], now);
    if (again != Clock::time_point{} && (w.next == Clock::time_point{} || again < w.next)) {
      w.next = again;
    }
  }
}

// Forgets what the watch knew of `fd`, which is being closed.
inline void forget_stall(stall_watch& w, int fd) {
  w.stalls[static_cast<std::size_t>(fd)] = stall_watch::stall{};
  FD_CLR(fd, &w.behind);
  FD_CLR(fd, &w.passed_over);
}

// Blocks until `lsocket` or a client in `rfds` is readable, or until the stall watch must look
// again at a client that has fallen behind; then learns without waiting which clients in `wfds`
// are writable, and runs the stall watch. A failed wait leaves nothing ready rather than sets of
// unknown content.
inline void wait_ready(stall_watch& w, cut_offs& cut, acceptor& a,
                       const std::array<std::uint64_t, FD_SETSIZE>& handed, int nfds, fd_set* rfds,
                       fd_set* wfds, int lsocket) {
  // The write check is about clients only.
  FD_CLR(lsocket, wfds);
  Clock::time_point now = Clock::now();
  Clock::duration limit = Clock::duration::max();
  if (const Clock::duration paused = pause_left(a, now); paused > Clock::duration{}) {
    // A queue that cannot be drained would make every wait return at once: while accepting is
    // paused the listening socket stays out, and the wait ends when the pause does.
    FD_CLR(lsocket, rfds);
    limit = paused;
  }
  if (w.next != Clock::time_point{}) limit = std::min<Clock::duration>(limit, w.next - now);
  timeval until{};
  timeval* timeout = nullptr;
  if (limit != Clock::duration::max()) {
    const auto us =
        std::max<long long>(0, std::chrono::ceil<std::chrono::microseconds>(limit).count());
    until.tv_sec = static_cast<time_t>(us / 1000000);
    until.tv_usec = static_cast<suseconds_t>(us % 1000000);
    timeout = &until;
  }
  // Readable only: an idle connection is always writable, so waiting on the write set too
  // would return at once and spin while nobody speaks.
  if (::select(nfds, rfds, nullptr, nullptr, timeout) < 0) {
    FD_ZERO(rfds);
    FD_ZERO(wfds);
    return;
  }
  const fd_set asked = *wfds;
  timeval no_wait{};
  if (::select(nfds, nullptr, wfds, nullptr, &no_wait) < 0) FD_ZERO(wfds);
  now = Clock::now();
  w.next = Clock::time_point{};
  for (int fd = 0; fd < nfds; ++fd) {
    if (!FD_ISSET(fd, &asked) || is_cut_off(cut, fd)) continue;
    const bool behind = !FD_ISSET(fd, wfds) || FD_ISSET(fd, &w.passed_over);
    const Clock::time_point again =
        detail::check_stalled(w, cut, fd, behind, handed[static_cast<std::size_t>(fd)], now);
    if (again != Clock::time_point{} && (w.next == Clock::time_point{} || again < w.next)) {
      w.next = again;
    }
  }
}

}  // namespace parlet::relay
