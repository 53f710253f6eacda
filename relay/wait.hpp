// A pass's readiness wait: wait_ready blocks until a client or the listening socket is readable,
// or the stall watch must look again, then learns without waiting who is writable and lets the
// stall watch look at them.
// SPDX-License-Identifier: MIT
#pragma once

#include <sys/select.h>

#include <algorithm>
#include <chrono>

#include "relay/accept.hpp"
#include "relay/clock.hpp"
#include "relay/recipients.hpp"
#include "relay/stall_watch.hpp"

namespace parlet::relay {

// Blocks until `lsocket` or a client in `rfds` is readable, or until the stall watch must look
// again at a client that has fallen behind; then learns without waiting which clients in `wfds`
// are writable, and runs the stall watch. A failed wait leaves nothing ready rather than sets of
// unknown content.
inline void wait_ready(stall_watch& w, recipients& r, acceptor& a, int nfds, fd_set* rfds,
                       fd_set* wfds, int lsocket) {
  // The write check is about clients only.
  FD_CLR(lsocket, wfds);
  const Clock::time_point now = Clock::now();
  Clock::duration limit = until_next_look(w, now);
  if (const Clock::duration paused = pause_left(a, now); paused > Clock::duration{}) {
    // A queue that cannot be drained would make every wait return at once: while accepting is
    // paused the listening socket stays out, and the wait ends when the pause does.
    FD_CLR(lsocket, rfds);
    limit = std::min(limit, paused);
  }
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
  watch_after_wait(w, r, nfds, asked, *wfds, Clock::now());
}

}  // namespace parlet::relay
