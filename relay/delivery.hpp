// The delivery: each recipient the server names is handed its share of the held texts by one
// send, those that could not take it all are waited for together, each out of what it has earned
// by reading and all out of one budget, and the rest are given up for the rest of the pass.
// SPDX-License-Identifier: MIT
#pragma once

#include <poll.h>
#include <sys/select.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "relay/clock.hpp"
#include "relay/offer.hpp"
#include "relay/outbox.hpp"
#include "relay/recipients.hpp"

namespace parlet::relay {

// The waiting rule. The loop waits for a recipient only out of what that recipient has earned
// by reading: kEarnedPerKiB of waiting for each KiB of what it was handed that its side has
// acknowledged since the relay first found its connection full, saved up to kCreditMax, and
// spent by every wait it is part of. What its side took before that its receive buffer may hold
// unread, however large the system lets it be, so a newcomer, or a client that reads nothing,
// has earned nothing and is not waited for.
// However many clients there are and whatever they do, every wait also draws on one budget, so
// that the loop waits at most kWaitBurst + T / kWaitShare in any T of wall time: the budget
// holds kWaitBurst at most and fills by a kWaitShare-th of the time that passes. A recipient is
// handed whole texts only, as many as its connection has room for, so one that is not waited
// for has lost nothing but texts: it misses the rest of the pass. Only one holding part of a
// text is waited for out of the budget alone, earned or not, and cut off when the budget gives
// it up, since nothing may follow that part.
// kEarnedPerKiB prices a wait in reading: clients that read B bytes among them can cost the loop
// at most B / 1 KiB * kEarnedPerKiB of waiting. kCreditMax keeps a reader from saving up to
// hold the others up at length, and bounds what a client that reads and then stops can cost:
// a wait long enough for a reader that keeps up to make room, and a small share of the loop's
// time however many such clients come and go;
// kWaitBurst bounds how long waits can hold up one line (2 * kWaitBurst at a stretch, as the
// budget fills while it is spent); kWaitShare leaves the relay at least half of its time for its
// own work, however its readers read.
inline constexpr std::chrono::nanoseconds kEarnedPerKiB{4096};
inline constexpr std::chrono::milliseconds kCreditMax{2};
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

// The budget as it stands at `now`, filled by the time since it last was.
inline void fill(delivery& d, Clock::time_point now) {
  if (d.filled != Clock::time_point{}) {
    d.budget = std::min<Clock::duration>(kWaitBurst, d.budget + (now - d.filled) / kWaitShare);
  }
  d.filled = now;
}

// What `who` earns now that its side has acknowledged `acknowledged` bytes of what it was
// handed, its connection being full: only the bytes acknowledged since it last earned count,
// and none before its connection was first found full.
inline void earn(recipient& who, std::uint64_t acknowledged) {
  if (!who.earning) {
    who.earning = true;
    who.earned_to = acknowledged;
  }
  if (acknowledged <= who.earned_to) return;
  // More than this many bytes would earn more than kCreditMax anyway; the bound keeps the
  // product in range.
  constexpr std::uint64_t kEnough =
      static_cast<std::uint64_t>(std::chrono::nanoseconds(kCreditMax) / kEarnedPerKiB + 1) * 1024;
  const std::uint64_t bytes = std::min(acknowledged - who.earned_to, kEnough);
  const std::chrono::nanoseconds earned{static_cast<std::chrono::nanoseconds::rep>(
      bytes * static_cast<std::uint64_t>(kEarnedPerKiB.count()) / 1024)};
  who.credit = std::min<Clock::duration>(kCreditMax, who.credit + earned);
  who.earned_to = acknowledged;
}

namespace detail {

// Whether the owed recipient `p` holds part of a text: then it must be handed the rest, or be
// cut off, and it is waited for out of the budget alone.
inline bool holds_part_of(const outbox& out, const recipients& r, const owed_send& p) {
  return holds_part(out, p.fd, p.taken, record_of(r, p.fd).unfinished);
}

// How long the loop may wait for the owed recipient `p`, at most `lasts`: what it has earned by
// reading and not spent, or `lasts` while it holds part of a text. Asking its socket what its
// side acknowledged is left for when the credit in hand is spent.
inline Clock::duration may_wait_for(const outbox& out, recipients& r, const owed_send& p,
                                    Clock::duration lasts) {
  if (holds_part_of(out, r, p)) return lasts;
  recipient& who = record_of(r, p.fd);
  if (who.credit <= Clock::duration{}) earn(who, acknowledged(who, unacknowledged(p.fd)));
  return std::clamp<Clock::duration>(who.credit, Clock::duration{}, lasts);
}

// `fd` has all of this delivery's share: it holds the head of a text only if the last one is.
inline void through(const outbox& out, recipients& r, int fd) {
  record_of(r, fd).unfinished = ends_unfinished(out, fd);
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
// up before and has not caught up since) or has no waiting earned: then it is given up at once.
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
  const owed_send p{fd, taken, total};
  d.owed[d.owed_count++] = p;
  if (is_behind(r, fd) || may_wait_for(out, r, p, kWaitBurst) == Clock::duration{}) {
    give_up(d, out, r, d.owed_count - 1);
  }
}

// Waits for room at every recipient still owed part of the held texts, all of them in one wait,
// and hands each what then fits, until all are through, or the budget is spent, or none of them
// has waiting left; then gives up the rest. Each wait is spent out of the credit of every
// recipient it was for, but for one holding part of a text, which the budget alone waits for.
inline void finish_held(delivery& d, const outbox& out, recipients& r) {
  std::array<pollfd, FD_SETSIZE> room;
  // Set when the sockets that reported room had too little of it for a whole text: then the
  // next round sleeps a millisecond rather than being told the same at once.
  bool too_little = false;
  while (d.owed_count > 0) {
    const Clock::time_point before = Clock::now();
    fill(d, before);
    if (d.budget <= Clock::duration{}) break;
    // The budget fills while it is spent, so it lasts kWaitShare / (kWaitShare - 1) times what it
    // holds; no wait outlasts the longest any of its recipients may be waited for.
    const Clock::duration budget_lasts = d.budget * kWaitShare / (kWaitShare - 1);
    Clock::duration lasts{};
    for (std::size_t i = 0; i < d.owed_count; ++i) {
      room[i] = pollfd{d.owed[i].fd, POLLOUT, 0};
      lasts = std::max(lasts, may_wait_for(out, r, d.owed[i], budget_lasts));
    }
    const timespec one_ms{0, 1000000};
    const timespec until{
        static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(lasts).count()),
        static_cast<long>((lasts - std::chrono::floor<std::chrono::seconds>(lasts)).count())};
    const int ready = too_little ? ::ppoll(nullptr, 0, &one_ms, nullptr)
                                 : ::ppoll(room.data(), d.owed_count, &until, nullptr);
    const Clock::time_point after = Clock::now();
    fill(d, after);
    const Clock::duration waited = after - before;
    d.budget -= waited;
    bool moved = false;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < d.owed_count; ++i) {
      owed_send p = d.owed[i];
      recipient& who = record_of(r, p.fd);
      if (!holds_part_of(out, r, p)) who.credit -= waited;
      if (too_little || (ready > 0 && room[i].revents != 0)) {
        const std::size_t had = p.taken;
        if (send_offered(p.fd, out, p.taken, p.total, who)) {
          through(out, r, p.fd);
          continue;
        }
        moved = moved || p.taken != had;
      }
      d.owed[kept++] = p;
    }
    too_little = ready > 0 && !moved && kept == d.owed_count;
    d.owed_count = kept;
    for (std::size_t i = d.owed_count; i-- > 0;) {
      if (may_wait_for(out, r, d.owed[i], kWaitBurst) == Clock::duration{}) give_up(d, out, r, i);
    }
  }
  while (d.owed_count > 0) give_up(d, out, r, d.owed_count - 1);
}

}  // namespace detail

// Sends what is held: `each_recipient(send)` calls send(fd) for every client the last wait found
// writable, in the server's own order; then those still owed part of it that may be waited for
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
