// The stall watch: a client that has fallen behind and whose side acknowledges nothing more of
// what it was sent for kStallGrace is cut off; one that has acknowledged all of it has caught up.
// SPDX-License-Identifier: MIT
#pragma once

#include <sys/select.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "relay/clock.hpp"
#include "relay/recipients.hpp"

namespace parlet::relay {

// How long a client that has fallen behind (its connection was found unwritable, or a delivery
// had to give it up) may go on without its side acknowledging any more of what it was sent,
// before it is cut off. It misses texts meanwhile, so one that has stopped reading would
// otherwise look connected for ever; one that takes something each second stays, and one that
// has taken all it was sent has caught up.
inline constexpr std::chrono::milliseconds kStallGrace{1000};

// What the watch keeps beside the recipients' records: when it must look again at the earliest;
// the epoch while nobody is watched.
struct stall_watch {
  Clock::time_point next{};
};

// Looks at client `fd`, which has fallen behind, at `now`, with `queued` of the bytes it was
// handed not acknowledged by its side: it is watched until its side has acknowledged all of them
// (it has caught up), and cut off when kStallGrace has passed since its side last acknowledged
// more. What counts is what was acknowledged, not what its socket holds, since texts sent to it
// meanwhile add to that. Returns when it must be looked at again, or the epoch when it need not.
inline Clock::time_point watch(recipients& r, int fd, std::uint64_t queued, Clock::time_point now) {
  recipient& who = record_of(r, fd);
  if (queued == 0) {
    who.watched_since = Clock::time_point{};
    who.acknowledged = 0;
    return {};
  }
  const std::uint64_t acked = acknowledged(who, queued);
  if (!is_behind(r, fd) || acked > who.acknowledged) {
    who.watched_since = now;
    who.acknowledged = acked;
  } else if (now - who.watched_since >= kStallGrace) {
    cut_off(r, fd);
    return {};
  }
  return who.watched_since + kStallGrace;
}

namespace detail {

// The watch must look again at `again`, unless that is the epoch (no need to).
inline void look_again(stall_watch& w, Clock::time_point again) {
  if (again != Clock::time_point{} && (w.next == Clock::time_point{} || again < w.next)) {
    w.next = again;
  }
}

// Looks at client `fd` at `now` if it has just fallen behind or is watched already; a client
// that keeps up costs no look at its socket.
inline Clock::time_point check_stalled(recipients& r, int fd, bool fell_behind,
                                       Clock::time_point now) {
  if (!fell_behind && !is_behind(r, fd)) return {};
  return watch(r, fd, unacknowledged(fd), now);
}

}  // namespace detail

// Starts watching `fd`, which a delivery of the last pass gave up, at once: the next wait may be
// long, and must end when the watch has to look at it again.
inline void watch_given_up(stall_watch& w, recipients& r, int fd, Clock::time_point now) {
  if (is_cut_off(r, fd)) return;
  detail::look_again(w, detail::check_stalled(r, fd, true, now));
}

// After a wait, at `now`: looks at every client in `asked` that is not cut off, of which those
// not in `writable` have fallen behind.
inline void watch_after_wait(stall_watch& w, recipients& r, int nfds, const fd_set& asked,
                             const fd_set& writable, Clock::time_point now) {
  w.next = Clock::time_point{};
  for (int fd = 0; fd < nfds; ++fd) {
    if (!FD_ISSET(fd, &asked) || is_cut_off(r, fd)) continue;
    detail::look_again(w, detail::check_stalled(r, fd, !FD_ISSET(fd, &writable), now));
  }
}

// How long from `now` the wait may last before the watch must look again; the most a duration
// holds while nobody is watched.
inline Clock::duration until_next_look(const stall_watch& w, Clock::time_point now) {
  if (w.next == Clock::time_point{}) return Clock::duration::max();
  return w.next - now;
}

}  // namespace parlet::relay
