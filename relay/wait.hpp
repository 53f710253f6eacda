// The start of a pass and its readiness wait: start_pass gives the pass its whole wait for
// recipients, and wait_ready runs the stall watch, which cuts off a client whose connection stays
// full and drains nothing for kStallGrace.
// SPDX-License-Identifier: MIT
#pragma once

#include <sys/select.h>

#include <chrono>

#include "relay/core.hpp"

namespace parlet::relay {
namespace detail {

// A client the write check found unwritable. The delivery rule already skips it; but one that
// has taken nothing of its queue for kStallGrace has stopped reading and would miss every text for
// ever while it looked connected, so it is cut off. One that drains something each second stays.
inline void check_stalled(core& c, int fd, Clock::time_point now) {
  stall& s = c.stalls[static_cast<std::size_t>(fd)];
  if (s.since == Clock::time_point{}) {
    s = stall{now, queued_bytes(fd)};
    return;
  }
  if (now - s.since < kStallGrace) return;
  const int queued = queued_bytes(fd);
  if (queued < s.queued) {
    s = stall{now, queued};
    return;
  }
  cut_off(c, fd);
}

}  // namespace detail

// Begins a pass: none of its waits for recipients has happened yet, so its deliveries share a
// whole kPassWait. Called once at the top of every pass, before its wait; a delivery made
// outside any pass (the fatal path) goes on with what the last one left.
inline void start_pass(core& c) { c.pass_waited = Clock::duration{}; }

// Blocks until `lsocket` or a client in `rfds` is readable, then learns without waiting which
// clients in `wfds` are writable. An idle connection is always writable, so waiting on the write
// set too would return at once and spin while nobody speaks. The write check asks about clients
// only: `lsocket` is taken out of `wfds`. A failed wait leaves nothing ready rather than sets of
// unknown content. While accepting is paused, `lsocket` is left out of the wait, which then ends
// when the pause does: a queue that cannot be drained would otherwise make every wait return at
// once. It does not begin the pass: start_pass does.
inline void wait_ready(core& c, int nfds, fd_set* rfds, fd_set* wfds, int lsocket) {
  FD_CLR(lsocket, wfds);
  timeval pause{};
  timeval* limit = nullptr;
  if (c.accept_resume != Clock::time_point{}) {
    const auto left =
        std::chrono::ceil<std::chrono::microseconds>(c.accept_resume - Clock::now()).count();
    if (left > 0) {
      FD_CLR(lsocket, rfds);
      pause.tv_sec = static_cast<time_t>(left / 1000000);
      pause.tv_usec = static_cast<suseconds_t>(left % 1000000);
      limit = &pause;
    } else {
      c.accept_resume = Clock::time_point{};
    }
  }
  if (::select(nfds, rfds, nullptr, nullptr, limit) < 0) {
    FD_ZERO(rfds);
    FD_ZERO(wfds);
    return;
  }
  const fd_set asked = *wfds;
  timeval no_wait{};
  if (::select(nfds, nullptr, wfds, nullptr, &no_wait) < 0) {
    FD_ZERO(wfds);
    return;
  }
  Clock::time_point now{};
  for (int fd = 0; fd < nfds; ++fd) {
    if (!FD_ISSET(fd, &asked) || detail::is_cut_off(c, fd)) continue;
    if (FD_ISSET(fd, wfds)) {
      c.stalls[static_cast<std::size_t>(fd)].since = Clock::time_point{};
      continue;
    }
    if (now == Clock::time_point{}) now = Clock::now();
    detail::check_stalled(c, fd, now);
  }
}

}  // namespace parlet::relay
