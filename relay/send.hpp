// Holding a pass's texts and delivering them: hold_text keeps a text with the others of the
// pass, and deliver_held hands each recipient, in the server's own order, the whole texts its
// connection has room for by one send, then waits for room out of the one budget of kWaitBurst.
// SPDX-License-Identifier: MIT
#pragma once

#include <errno.h>
#include <limits.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "relay/shared.hpp"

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

// The most bytes held for one delivery.
inline constexpr std::size_t kBatchSize = 256 * 1024;

// The most pieces one sendmsg takes: the system's limit.
inline constexpr std::size_t kMaxPieces = IOV_MAX;

// The texts of one delivery, held until they go out together: every recipient is handed the
// texts that are not about itself, in order, by one send. A text is a run of bytes and the
// descriptor it must not reach; runs for the same exclusion that follow each other are one.
struct outbox {
  struct text {
    std::size_t begin;
    std::size_t end;
    int except;
  };
  std::array<char, kBatchSize> bytes;
  std::size_t len = 0;
  // A recipient is sent at most one piece per held text.
  std::array<text, 1024> texts;
  std::size_t count = 0;
  // The last text is the head of one longer than the outbox: the next delivery holds its rest.
  bool continues = false;
};
static_assert(std::tuple_size_v<decltype(outbox::texts)> <= kMaxPieces,
              "a recipient's share of the held texts must fit in one send");

// A recipient not yet handed all it is owed in this delivery: how much its socket has taken of
// the `total` bytes of held texts that may reach it.
struct owed_send {
  int fd;
  std::size_t taken;
  std::size_t total;
};

// What delivering keeps: the outbox, the recipients still owed part of it, the waiting budget,
// and two marks per descriptor.
struct delivery {
  outbox out;
  std::array<owed_send, FD_SETSIZE> owed;
  std::size_t owed_count = 0;
  // What is left to wait, and when it was last filled; it may run below zero by the time one
  // wait overran, which the next wait repays.
  Clock::duration budget{kWaitBurst};
  Clock::time_point filled{};
  // Recipients given up for the rest of the pass, and whether there are any; begin_pass forgets
  // them.
  fd_set passed_over{};
  bool gave_up = false;
  // Recipients holding the head of a text whose rest the next delivery holds.
  fd_set unfinished{};
  // How many bytes each descriptor's socket has taken, for the stall watch.
  std::array<std::uint64_t, FD_SETSIZE> handed{};
};

namespace detail {

// Room for `need` more bytes at the end of the held texts, or none when they must go out first.
inline char* room_for(outbox& out, std::size_t need) {
  if (out.bytes.size() - out.len < need || out.count == out.texts.size()) return nullptr;
  return out.bytes.data() + out.len;
}

// Adds the `n` bytes just written at room_for as text that must not reach `except`.
inline void hold(outbox& out, std::size_t n, int except) {
  if (out.count > 0 && out.texts[out.count - 1].except == except) {
    out.texts[out.count - 1].end += n;
  } else {
    out.texts[out.count++] = outbox::text{out.len, out.len + n, except};
  }
  out.len += n;
}

// Holds as much of the text made of `parts`, less its first `skip` bytes, as there is room for.
// Returns how many bytes it took.
inline std::size_t hold_some(outbox& out, std::initializer_list<std::string_view> parts,
                             std::size_t skip, int except) {
  if (room_for(out, 1) == nullptr) return 0;
  std::size_t taken = 0;
  for (std::string_view part : parts) {
    if (skip >= part.size()) {
      skip -= part.size();
      continue;
    }
    part.remove_prefix(skip);
    skip = 0;
    const std::size_t n = std::min(part.size(), out.bytes.size() - out.len - taken);
    // An empty view may have no data at all, which memcpy must not be given.
    if (n > 0) std::memcpy(out.bytes.data() + out.len + taken, part.data(), n);
    taken += n;
    if (n < part.size()) break;
  }
  if (taken > 0) hold(out, taken, except);
  return taken;
}

// How many bytes of the held texts may reach `fd`.
inline std::size_t share_of(const outbox& out, int fd) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < out.count; ++i) {
    if (out.texts[i].except != fd) total += out.texts[i].end - out.texts[i].begin;
  }
  return total;
}

// Every text either server holds ends at its one line feed or has none (the piece a read ends
// with, a text cut at a zero byte), so within a run of texts a text ends just after each line
// feed; a run ends a text too.

// Where the text that starts at `from` in `run` ends: just after its line feed, or at the run's
// end.
inline std::size_t text_end(std::string_view run, std::size_t from) {
  const std::size_t lf = run.find('\n', from);
  return lf == std::string_view::npos ? run.size() : lf + 1;
}

// Whether `fd`, having taken the first `taken` bytes of its share, holds part of a text: its
// bytes end inside one, or, with none taken yet, inside the last of the delivery before.
inline bool holds_part(const outbox& out, int fd, std::size_t taken, bool holds_head) {
  if (taken == 0) return holds_head;
  std::size_t at = 0;
  for (std::size_t i = 0; i < out.count; ++i) {
    const outbox::text& t = out.texts[i];
    if (t.except == fd) continue;
    const std::size_t len = t.end - t.begin;
    if (taken <= at) return false;
    if (taken < at + len) return out.bytes[t.begin + (taken - at) - 1] != '\n';
    at += len;
  }
  return false;
}

// How many bytes of its share, after the `taken` it has, `fd` is offered by the next send: the
// rest of a text it has begun (which must follow whatever the room), then whole texts as far as
// `room` goes. A socket with nothing in it is offered at least one text: one longer than its
// room could go no other way.
inline std::size_t next_offer(const outbox& out, int fd, std::size_t taken, std::size_t room,
                              bool empty, bool holds_head) {
  std::size_t at = 0;
  std::size_t offer = 0;
  for (std::size_t i = 0; i < out.count; ++i) {
    const outbox::text& t = out.texts[i];
    if (t.except == fd) continue;
    const std::string_view run(out.bytes.data() + t.begin, t.end - t.begin);
    at += run.size();
    if (at <= taken) continue;
    std::size_t from = run.size() - (at - std::max(at - run.size(), taken));
    const bool begun = from > 0 ? run[from - 1] != '\n' : taken == 0 && offer == 0 && holds_head;
    if (begun) {
      const std::size_t end = text_end(run, from);
      offer += end - from;
      from = end;
    }
    const std::size_t fits = room > offer ? room - offer : 0;
    if (run.size() - from <= fits) {
      offer += run.size() - from;
      continue;
    }
    // Whole texts as far as the room goes: up to the last line feed within it.
    const std::size_t lf = fits == 0 ? std::string_view::npos : run.rfind('\n', from + fits - 1);
    if (lf != std::string_view::npos && lf >= from) {
      offer += lf + 1 - from;
    } else if (empty && offer == 0) {
      offer = text_end(run, from) - from;
    }
    break;
  }
  return offer;
}

// The pieces of the held texts that may reach `fd`, from byte `skip` of its share for `limit`
// bytes, runs that follow each other joined into one. Returns how many it wrote to `parts`,
// which has room for one per held text.
inline std::size_t gather(const outbox& out, int fd, std::size_t skip, std::size_t limit,
                          iovec* parts) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < out.count && limit > 0; ++i) {
    const outbox::text& t = out.texts[i];
    if (t.except == fd) continue;
    std::size_t len = t.end - t.begin;
    if (skip >= len) {
      skip -= len;
      continue;
    }
    char* start = const_cast<char*>(out.bytes.data()) + t.begin + skip;
    len = std::min(len - skip, limit);
    skip = 0;
    limit -= len;
    if (count > 0 &&
        static_cast<char*>(parts[count - 1].iov_base) + parts[count - 1].iov_len == start) {
      parts[count - 1].iov_len += len;
    } else {
      parts[count++] = iovec{start, len};
    }
  }
  return count;
}

// What a socket's memory spends on each segment beside its bytes, at most: its bookkeeping and
// the room kept for headers.
inline constexpr std::size_t kSegmentCost = 1024;

// How many more bytes `fd`'s socket surely takes now: what is free of its memory, less the cost
// of the segments they make, which are no longer than half the largest window its peer has
// offered (so a peer that asks for a tiny window gets many small, costly segments). `empty`
// tells whether it holds nothing at all. One whose memory cannot be read is offered everything.
inline std::size_t room_of(int fd, bool& empty) {
  std::array<std::uint32_t, SK_MEMINFO_VARS> mem{};
  socklen_t len = sizeof mem;
  empty = false;
  if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, mem.data(), &len) != 0) return SIZE_MAX;
  const std::uint64_t queued = mem[SK_MEMINFO_WMEM_QUEUED];
  const std::uint64_t size = mem[SK_MEMINFO_SNDBUF];
  empty = queued == 0;
  if (queued >= size) return 0;
  int segment = 0;
  len = sizeof segment;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, &len) != 0 || segment <= 0) return 0;
  const auto bytes = static_cast<std::uint64_t>(segment);
  return static_cast<std::size_t>((size - queued) * bytes / (bytes + kSegmentCost));
}

// Hands `fd` what it is offered of its `total`, after the `taken` bytes it has, as long as its
// socket takes it without waiting. Returns true when it is through: it has all of it, or a send
// failed because the peer has gone (that is ignored: the client leaves at its next read).
inline bool send_some(int fd, const outbox& out, std::size_t& taken, std::size_t total,
                      bool holds_head, std::uint64_t& handed) {
  while (taken < total) {
    bool empty = false;
    const std::size_t room = room_of(fd, empty);
    const std::size_t offer = next_offer(out, fd, taken, room, empty, holds_head);
    if (offer == 0) return false;
    std::array<iovec, std::tuple_size_v<decltype(outbox::texts)>> parts;
    msghdr msg{};
    msg.msg_iov = parts.data();
    msg.msg_iovlen = gather(out, fd, taken, offer, parts.data());
    // MSG_NOSIGNAL: a send to a peer that has gone must fail, not end the process by SIGPIPE.
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      taken += static_cast<std::size_t>(n);
      handed += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
  return true;
}

// `fd` has all of this delivery's share: it holds the head of a text only if the last one is.
inline void through(delivery& d, int fd) {
  FD_CLR(fd, &d.unfinished);
  if (d.out.continues && d.out.texts[d.out.count - 1].except != fd) FD_SET(fd, &d.unfinished);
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
inline void give_up(delivery& d, cut_offs& cut, std::size_t i) {
  const owed_send p = d.owed[i];
  d.owed[i] = d.owed[--d.owed_count];
  if (holds_part(d.out, p.fd, p.taken, FD_ISSET(p.fd, &d.unfinished))) {
    cut_off(cut, p.fd);
  } else {
    FD_SET(p.fd, &d.passed_over);
    d.gave_up = true;
  }
  FD_CLR(p.fd, &d.unfinished);
}

// Hands `fd`, which the last wait found writable, the whole texts of its share that its socket
// has room for. What is left it is owed until finish_held, unless it is `behind` (it was given
// up before and has not caught up since): the budget is kept for clients that keep up, so one
// that is slow cannot spend it pass after pass.
inline void send_held(delivery& d, cut_offs& cut, const fd_set& behind, int fd) {
  if (is_cut_off(cut, fd) || FD_ISSET(fd, &d.passed_over)) return;
  const std::size_t total = share_of(d.out, fd);
  if (total == 0) return;
  std::size_t taken = 0;
  if (send_some(fd, d.out, taken, total, FD_ISSET(fd, &d.unfinished),
                d.handed[static_cast<std::size_t>(fd)])) {
    through(d, fd);
    return;
  }
  d.owed[d.owed_count++] = owed_send{fd, taken, total};
  if (FD_ISSET(fd, &behind)) give_up(d, cut, d.owed_count - 1);
}

// Waits for room at every recipient still owed part of the held texts, all of them in one wait,
// and hands each what then fits, until all are through or the budget is spent; then gives up
// the rest.
inline void finish_held(delivery& d, cut_offs& cut) {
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
        if (send_some(p.fd, d.out, p.taken, p.total, FD_ISSET(p.fd, &d.unfinished),
                      d.handed[static_cast<std::size_t>(p.fd)])) {
          through(d, p.fd);
          continue;
        }
        moved = moved || p.taken != had;
      }
      d.owed[kept++] = p;
    }
    too_little = ready > 0 && !moved && kept == d.owed_count;
    d.owed_count = kept;
  }
  while (d.owed_count > 0) give_up(d, cut, d.owed_count - 1);
}

// Forgets every held text, once they have gone out.
inline void clear_held(outbox& out) {
  out.len = 0;
  out.count = 0;
  out.continues = false;
}

}  // namespace detail

// Begins a pass: nobody has been given up in it yet.
inline void begin_pass(delivery& d) {
  if (!d.gave_up) return;
  FD_ZERO(&d.passed_over);
  d.gave_up = false;
}

// Forgets what delivering knew of `fd`, which is being closed.
inline void forget_recipient(delivery& d, int fd) {
  FD_CLR(fd, &d.passed_over);
  FD_CLR(fd, &d.unfinished);
  d.handed[static_cast<std::size_t>(fd)] = 0;
}

// Holds the text made of `parts`, one after the other, to go to every recipient but `except`
// with the other texts of the pass, so that each recipient gets them all by one send rather than
// one send each. A text that does not fit in the room left waits for `deliver` (the server's
// delivery, which empties the outbox) to send what is held first, so that a text goes out by one
// delivery and a recipient holds whole texts; only a text longer than the whole outbox is held
// in parts, one delivery each.
template <class Deliver>
inline void hold_text(delivery& d, std::initializer_list<std::string_view> parts, int except,
                      Deliver&& deliver) {
  std::size_t len = 0;
  for (std::string_view part : parts) len += part.size();
  if (len == 0) return;
  if (char* at = detail::room_for(d.out, len)) {
    // The usual case, and the one every line costs: the text fits whole in the room left.
    for (std::string_view part : parts) {
      // An empty view may have no data at all, which memcpy must not be given.
      if (!part.empty()) std::memcpy(at, part.data(), part.size());
      at += part.size();
    }
    detail::hold(d.out, len, except);
    return;
  }
  if (d.out.count != 0) deliver();
  std::size_t held = 0;
  for (;;) {
    held += detail::hold_some(d.out, parts, held, except);
    if (held == len) return;
    d.out.continues = true;
    deliver();
  }
}

// Sends what is held: `each_recipient(send)` calls send(fd) for every client the last wait found
// writable, in the server's own order; then those still owed part of it, but for those `behind`,
// are waited for together, and nothing is held any more. With nothing held, nobody is visited.
template <class EachRecipient>
inline void deliver_held(delivery& d, cut_offs& cut, const fd_set& behind,
                         EachRecipient&& each_recipient) {
  if (d.out.count == 0) return;
  each_recipient([&d, &cut, &behind](int fd) { detail::send_held(d, cut, behind, fd); });
  detail::finish_held(d, cut);
  detail::clear_held(d.out);
}

}  // namespace parlet::relay
