// The delivery: each recipient the server names is handed its share of the held texts by one
// send, those that could not take it all are waited for together out of one budget, and those
// the budget cannot wait for are given up for the rest of the pass.
// SPDX-License-Identifier: MIT
#pragma once

#include <poll.h>
#include <sys/select.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>

#include "relay/clock.hpp"
#include "relay/offer.hpp"
#include "relay/outbox.hpp"
#include "relay/recipients.hpp"

namespace parlet::relay {

// The waiting rule. However many clients there are and whatever they do, the loop waits for
// recipients at most kWaitBurst + T / kWaitShare in any T of wall time: every wait draws on one
// budget that holds kWaitBurst at most and fills by a kWaitShare-th of the time that passes. A
// recipient is handed whole texts only, as many as its connection has room for, so one the
// budget cannot wait for has lost nothing but texts: it misses the rest of the pass. Only one left
// holding part of a text then is cut off, since nothing may follow that part.
// kWaitBurst bounds how long waits can hold up one line (2 * kWaitBurst at a stretch, as the
// budget fills while it is spent); kWaitShare leaves the relay at least half of its time for its
// own work, however its readers read.
inline constexpr std::chrono::milliseconds kWaitBurst{50};
inline constexpr int kWaitShare = 2;

// A recipient not yet handed all it is owed in this delivery: how much its socket has taken of
// the `total` bytes of held texts that may reach it.
struct owed_send {
  int fd;
  std::size_t taken;
  std::size_t total;
};

// What delivering keeps between deliveries: the recipients still owed part of the held texts,
// and the waiting budget.
struct delivery {
  std::array<owed_send, FD_SETSIZE> owed;
  std::size_t owed_count = 0;
  // What is left to wait, and when it was last filled; it may run below zero by the time one
  // wait overran, which the next wait repays.
  Clock::duration budget{kWaitBurst};
  Clock::time_point filled{};
};

namespace detail {

// `fd` has all of this delivery's share: it holds the head of a text only if the last one is.
inline void through(const outbox& out, recipients& r, int fd) {
  record_of(r, fd).unfinished = ends_unfinished(out, fd);
}

// The budget as it stands at `now`, filled by the time since it last was.
inline void fill(delivery& d, Clock::time_point now) {
  if (d.filled != Clock::time_point{}) {
    d.budget = std::min<Clock::duration>(kWaitBurst, d.budget + (now - d.filled) / kWaitShare);
  }
  d.filled = now;
}

// Gives up the owed recipient at `i`, which is taken out of the list: it misses the rest of the
// pass, and one left holding part of a text is cut off.
inline void give_up(delivery& d, const outbox& out, recipients& r, std::size_t i) {
  const owed_send p = d.owed[i];
  d.owed[i] = d.owed[--d.owed_count];
  recipient& who = record_of(r, p.fd);
  if (holds_part(out, p.fd, p.taken, who.unfinished)) {
    cut_off(r, p.fd);
  } else {
    pass_over(r, p.fd);
  }
  who.unfinished = false;
}

// Hands `fd`, which the last wait found writable, the whole texts of its share that its socket
// has room for. What is left it is owed until finish_held, unless it is behind (it was given
// up before and has not caught up since): the budget is kept for clients that keep up, so one
// that is slow cannot spend it pass after pass.
inline void send_held(delivery& d, const outbox& out, recipients& r, int fd) {
  recipient& who = record_of(r, fd);
  if (who.cut || who.passed_over) return;
  const std::size_t total = share_of(out, fd);
  if (total == 0) return;
  std::size_t taken = 0;
  if (send_offered(fd, out, taken, total, who)) {
    through(out, r, fd);
    return;
  }
  d.owed[d.owed_count++] = owed_send{fd, taken, total};
  if (is_behind(r, fd)) give_up(d, out, r, d.owed_count - 1);
}

// Waits for room at every recipient still owed part of the held texts, all of them in one wait,
// and hands each what then fits, until all are through or the budget is spent; then gives up
// the rest.
inline void finish_held(delivery& d, const outbox& out, recipients& r) {
  std::array<pollfd, FD_SETSIZE> room;
  // Set when the sockets that reported room had too little of it for a whole text: then the
  // next round sleeps a millisecond rather than being told the same at once.
  bool too_little = false;
  while (d.owed_count > 0) {
    const Clock::time_point before = Clock::now();
    fill(d, before);
    if (d.budget <= Clock::duration{}) break;
    for (std::size_t i = 0; i < d.owed_count; ++i) room[i] = pollfd{d.owed[i].fd, POLLOUT, 0};
    // The budget fills while it is spent, so it lasts kWaitShare / (kWaitShare - 1) times what it
    // holds.
    const auto lasts =
        std::chrono::ceil<std::chrono::milliseconds>(d.budget * kWaitShare / (kWaitShare - 1));
    const int ready = too_little
                          ? ::poll(nullptr, 0, 1)
                          : ::poll(room.data(), d.owed_count, static_cast<int>(lasts.count()));
    const Clock::time_point after = Clock::now();
    fill(d, after);
    d.budget -= after - before;
    bool moved = false;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < d.owed_count; ++i) {
      owed_send p = d.owed[i];
      if (too_little || (ready > 0 && room[i].revents != 0)) {
        const std::size_t had = p.taken;
        if (send_offered(p.fd, out, p.taken, p.total, record_of(r, p.fd))) {
          through(out, r, p.fd);
          continue;
        }
        moved = moved || p.taken != had;
      }
      d.owed[kept++] = p;
    }
    too_little = ready > 0 && !moved && kept == d.owed_count;
    d.owed_count = kept;
  }
  while (d.owed_count > 0) give_up(d, out, r, d.owed_count - 1);
}

}  // namespace detail

// Sends what is held: `each_recipient(send)` calls send(fd) for every client the last wait found
// writable, in the server's own order; then those still owed part of it, but for those behind,
// are waited for together, and nothing is held any more. With nothing held, nobody is visited.
template <class EachRecipient>
inline void deliver_held(delivery& d, outbox& out, recipients& r, EachRecipient&& each_recipient) {
  if (out.count == 0) return;
  each_recipient([&d, &out, &r](int fd) { detail::send_held(d, out, r, fd); });
  detail::finish_held(d, out, r);
  clear_held(out);
}

// Sends `fd` alone its share of what is held, as a delivery would, before it is closed; the
// held texts stay for the others.
inline void deliver_owed(delivery& d, const outbox& out, recipients& r, int fd) {
  detail::send_held(d, out, r, fd);
  detail::finish_held(d, out, r);
}

}  // namespace parlet::relay
