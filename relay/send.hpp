// Holding a pass's texts and delivering them: hold_text keeps a text with the others of the pass,
// and deliver_held hands each recipient, in the server's own order, its share by one send without
// waiting, waits for those that cannot take it at once all together, and forgets what was held.
// SPDX-License-Identifier: MIT
#pragma once

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "relay/core.hpp"

namespace parlet::relay {
namespace detail {

// Room for `need` more bytes at the end of the held texts, or none when they must go out first.
inline char* room_for(core& c, std::size_t need) {
  outbox& out = c.out;
  if (out.bytes.size() - out.len < need || out.count == out.texts.size()) return nullptr;
  return out.bytes.data() + out.len;
}

// Adds the `n` bytes just written at room_for as text that must not reach `except`.
inline void hold(core& c, std::size_t n, int except) {
  outbox& out = c.out;
  if (out.count > 0 && out.texts[out.count - 1].except == except) {
    out.texts[out.count - 1].end += n;
  } else {
    out.texts[out.count++] = outbox::text{out.len, out.len + n, except};
  }
  out.len += n;
}

// Holds as much of the text made of `parts`, one after the other and less its first `skip`
// bytes, as there is room for, as text that must not reach `except`. Returns how many bytes it
// took.
inline std::size_t hold_some(core& c, std::initializer_list<std::string_view> parts,
                             std::size_t skip, int except) {
  if (room_for(c, 1) == nullptr) return 0;
  outbox& out = c.out;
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
  if (taken > 0) hold(c, taken, except);
  return taken;
}

// The pieces of the held texts that may reach `fd`, runs that follow each other joined into one,
// leaving out the first `skip` bytes (what the recipient has taken already). Returns how many
// pieces it wrote to `parts`, which has room for one per held text.
inline std::size_t gather(const outbox& out, int fd, std::size_t skip, iovec* parts) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < out.count; ++i) {
    const outbox::text& t = out.texts[i];
    if (t.except == fd) continue;
    std::size_t len = t.end - t.begin;
    if (skip >= len) {
      skip -= len;
      continue;
    }
    char* start = const_cast<char*>(out.bytes.data()) + t.begin + skip;
    len -= skip;
    skip = 0;
    if (count > 0 &&
        static_cast<char*>(parts[count - 1].iov_base) + parts[count - 1].iov_len == start) {
      parts[count - 1].iov_len += len;
    } else {
      parts[count++] = iovec{start, len};
    }
  }
  return count;
}

// Hands `fd` as much of what the held texts owe it, after the `taken` bytes it has, as it takes
// without waiting. Returns true when it is through: it has all of it, or a send failed because
// the peer has gone (that is ignored: the client leaves at its next read).
inline bool send_some(int fd, const outbox& out, std::size_t& taken) {
  for (;;) {
    std::array<iovec, std::tuple_size_v<decltype(outbox::texts)>> parts;
    const std::size_t count = gather(out, fd, taken, parts.data());
    if (count == 0) return true;
    msghdr msg{};
    msg.msg_iov = parts.data();
    msg.msg_iovlen = count;
    // MSG_NOSIGNAL: a send to a peer that has gone must fail, not end the process by SIGPIPE.
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      taken += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
}

// Hands `fd`, which the last wait found writable, every held text that may reach it, without
// waiting. What it cannot take at once it is owed until finish_held.
inline void send_held(core& c, int fd) {
  if (is_cut_off(c, fd) || c.out.count == 0) return;
  std::size_t taken = 0;
  if (send_some(fd, c.out, taken)) return;
  c.pending[c.pending_count++] =
      pending_send{fd, taken, {}, static_cast<long long>(taken) - queued_bytes(fd)};
}

// Waits for every recipient still owed part of the held texts, all of them in one wait, until
// each is through or the pass has waited kPassWait in all, in this delivery and the ones before.
// A recipient not through by then is cut off, holding a whole-text prefix of what it was owed, and
// gets nothing more; so is one that less than kStuckProgress has reached while the relay waited
// kStuckWait for it, and, once the pass has used its wait, one that cannot take its share at
// once. So the waits of one pass add up to kPassWait at most, however many recipients stop reading
// or fall behind, and in whichever of its deliveries they do; clients that have stopped cost a
// delivery kStuckWait, all of them together, and leave the rest of the second to the readers. A
// reader keeps its connection by taking each pass within that second, and by taking kStuckProgress
// at least every kStuckWait while the relay waits for it.
inline void finish_held(core& c) {
  std::array<pollfd, FD_SETSIZE> room;
  while (c.pending_count > 0) {
    Clock::time_point now = Clock::now();
    Clock::time_point next = now + (kPassWait - c.pass_waited);
    for (std::size_t i = 0; i < c.pending_count; ++i) {
      const pending_send& p = c.pending[i];
      next = std::min(next, now + (kStuckWait - p.idle));
      room[i] = pollfd{p.fd, POLLOUT, 0};
    }
    int ready = 0;
    Clock::duration waited{};
    if (c.pass_waited < kPassWait) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now);
      ready = ::poll(room.data(), c.pending_count,
                     static_cast<int>(std::max(left.count(), decltype(left)::rep{0})));
      const Clock::time_point before = now;
      now = Clock::now();
      waited = now - before;
      c.pass_waited += waited;
    }
    const bool over = c.pass_waited >= kPassWait;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < c.pending_count; ++i) {
      pending_send p = c.pending[i];
      p.idle += waited;
      // Offered again when its socket reports room, and once more before it is cut off: a
      // socket reports room only once a third of its buffer is free, which a reader taking
      // small reads reaches late, so what it took meanwhile is seen then and counts. Trying
      // every recipient whenever any one has room would cost a failed send each.
      if ((ready > 0 && room[i].revents != 0) || over || p.idle >= kStuckWait) {
        if (send_some(p.fd, c.out, p.taken)) continue;
        const long long reached = static_cast<long long>(p.taken) - queued_bytes(p.fd);
        if (reached - p.reached >= kStuckProgress) {
          p.idle = Clock::duration{};
          p.reached = reached;
        }
      }
      if (over || p.idle >= kStuckWait) {
        cut_off(c, p.fd);
        continue;
      }
      c.pending[kept++] = p;
    }
    c.pending_count = kept;
  }
}

// Forgets every held text, once they have gone out.
inline void clear_held(core& c) {
  c.out.len = 0;
  c.out.count = 0;
}

}  // namespace detail

// Holds the text made of `parts`, one after the other, to go to every recipient but `except`
// with the other texts of the pass, so that each recipient gets them all by one send rather than
// one send each. A text that does not fit in the room left waits for `deliver` (the server's
// delivery, which empties the outbox) to send what is held first, so that a text goes out by one
// delivery and a recipient cut off holds whole texts; only a text longer than the whole outbox
// is held in parts, one delivery each.
template <class Deliver>
inline void hold_text(core& c, std::initializer_list<std::string_view> parts, int except,
                      Deliver&& deliver) {
  std::size_t len = 0;
  for (std::string_view part : parts) len += part.size();
  if (len == 0) return;
  if (char* at = detail::room_for(c, len)) {
    // The usual case, and the one every line costs: the text fits whole in the room left.
    for (std::string_view part : parts) {
      // An empty view may have no data at all, which memcpy must not be given.
      if (!part.empty()) std::memcpy(at, part.data(), part.size());
      at += part.size();
    }
    detail::hold(c, len, except);
    return;
  }
  if (c.out.count != 0) deliver();
  std::size_t held = 0;
  for (;;) {
    held += detail::hold_some(c, parts, held, except);
    if (held == len) return;
    deliver();
  }
}

// The one delivery of what is held: `each_recipient(send)` calls send(fd) for every client the
// last wait found writable, in the server's own order, and each is handed all the held texts that
// may reach it by one send, without waiting; those that cannot take it at once are then waited
// for together (finish_held's rules), and nothing is held any more. With nothing held, nobody is
// visited. Outside a pass's wait (the fatal path) it spends what is left of that pass's wait.
template <class EachRecipient>
inline void deliver_held(core& c, EachRecipient&& each_recipient) {
  if (c.out.count == 0) return;
  each_recipient([&c](int fd) { detail::send_held(c, fd); });
  detail::finish_held(c);
  detail::clear_held(c);
}

}  // namespace parlet::relay
