// What the relay knows of each recipient, in one record per descriptor: what its socket was
// handed, what waiting it has earned by reading, whether it is cut off, passed over in this pass,
// holding the head of an unfinished text, and since when it is watched. The delivery and the
// stall watch are two policies over this table; closing a client forgets its record whole.
// SPDX-License-Identifier: MIT
#pragma once

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "relay/clock.hpp"

namespace parlet::relay {

struct recipient {
  // How many bytes its socket has taken in all, since it was accepted.
  std::uint64_t handed = 0;
  // The waiting it has earned by reading and not spent; below zero by what one wait overran,
  // which later reading repays. Whether its connection has been found full yet, from when on
  // what its side acknowledges earns; and how much of what it was handed had been acknowledged
  // when it last earned, so that no byte earns twice.
  Clock::duration credit{};
  bool earning = false;
  std::uint64_t earned_to = 0;
  // Cut off: its connection is shut down, it gets nothing more, and its next read counts as a
  // departure.
  bool cut = false;
  // Given up in this pass: it misses the rest of the pass.
  bool passed_over = false;
  // It holds the head of a text whose rest the next delivery holds.
  bool unfinished = false;
  // Since when it is watched as behind (the epoch while it is not), and how much of what it was
  // handed its side had acknowledged then.
  Clock::time_point watched_since{};
  std::uint64_t acknowledged = 0;
};

struct recipients {
  std::array<recipient, FD_SETSIZE> of{};
  // Whether anyone was passed over in this pass, so that a pass without gives-up costs nothing.
  bool gave_up = false;
};

inline recipient& record_of(recipients& r, int fd) { return r.of[static_cast<std::size_t>(fd)]; }
inline const recipient& record_of(const recipients& r, int fd) {
  return r.of[static_cast<std::size_t>(fd)];
}

inline bool is_cut_off(const recipients& r, int fd) { return record_of(r, fd).cut; }

// Shutting down both ways makes the descriptor readable at once, so the loop finds it in its next
// wait and takes it through the normal departure path; sends to it fail from now on.
inline void cut_off(recipients& r, int fd) {
  ::shutdown(fd, SHUT_RDWR);
  record_of(r, fd).cut = true;
}

// Behind: it fell behind (its connection was found unwritable, or a delivery gave it up) and has
// not caught up since; the stall watch watches it.
inline bool is_behind(const recipients& r, int fd) {
  return record_of(r, fd).watched_since != Clock::time_point{};
}

// The bytes sent to `fd` that its side has not acknowledged yet; none when that cannot be known.
inline std::uint64_t unacknowledged(int fd) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::uint64_t>(queued);
}

// How much of what it was handed a recipient's side has acknowledged, `queued` bytes being not.
inline std::uint64_t acknowledged(const recipient& who, std::uint64_t queued) {
  return who.handed - std::min(who.handed, queued);
}

inline void pass_over(recipients& r, int fd) {
  record_of(r, fd).passed_over = true;
  r.gave_up = true;
}

// Begins a pass: nobody is passed over in it yet. `each(fd)` is called first for every recipient
// passed over in the pass before, which is then no longer.
template <class Each>
inline void begin_pass(recipients& r, Each&& each) {
  if (!r.gave_up) return;
  for (int fd = 0; fd < FD_SETSIZE; ++fd) {
    recipient& who = record_of(r, fd);
    if (!who.passed_over) continue;
    who.passed_over = false;
    each(fd);
  }
  r.gave_up = false;
}

// Forgets all that was known of `fd`, which is being closed, before its number is reused.
inline void forget_recipient(recipients& r, int fd) { record_of(r, fd) = recipient{}; }

}  // namespace parlet::relay
