// The outbox: the texts of a pass, held until they go out together, and what each recipient's
// share of them is. hold_text keeps the split rule: a text goes out by one delivery, unless it
// is longer than the whole outbox.
// SPDX-License-Identifier: MIT
#pragma once

#include <limits.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "protocol/protocol.hpp"

namespace parlet::relay {

// The most bytes of texts the outbox holds: a text up to this long goes out in one delivery.
inline constexpr std::size_t kOutboxSize = 256 * 1024;

// The most pieces one sendmsg takes: the system's limit.
inline constexpr std::size_t kMaxPieces = IOV_MAX;

// Every recipient is handed the texts that are not about itself, in order, by one send. A text
// is a run of bytes and the descriptor it must not reach; runs for the same exclusion that follow
// each other are one.
struct outbox {
  struct text {
    std::size_t begin;
    std::size_t end;
    int except;
  };
  std::array<char, kOutboxSize> bytes;
  std::size_t len = 0;
  // A recipient is sent at most one piece per held text.
  std::array<text, 1024> texts;
  std::size_t count = 0;
  // The last text is the head of one longer than the outbox: the next delivery holds its rest.
  bool continues = false;
};
static_assert(std::tuple_size_v<decltype(outbox::texts)> <= kMaxPieces,
              "a recipient's share of the held texts must fit in one send");

// The pieces of one send: one per held text at most.
using pieces = std::array<iovec, std::tuple_size_v<decltype(outbox::texts)>>;

namespace detail {

// Room for `need` more bytes at the end of the held texts, or none when they must go out first.
inline char* room_left(outbox& out, std::size_t need) {
  if (out.bytes.size() - out.len < need || out.count == out.texts.size()) return nullptr;
  return out.bytes.data() + out.len;
}

// Adds the `n` bytes just written at room_left as text that must not reach `except`.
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
  if (room_left(out, 1) == nullptr) return 0;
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

}  // namespace detail

// Holds the text made of `parts`, one after the other, to go to every recipient but `except`
// with the other texts of the pass, so that each recipient gets them all by one send rather than
// one send each. The text ends at its one line feed (protocol::kLineEnd), or has none at all
// (the piece a read ends with, a line cut at a zero byte): text_end and holds_part find where
// texts end by that alone.
// The split rule: a text that does not fit in the room left waits for `deliver` (the server's
// delivery, which empties the outbox) to send what is held first, so that a text goes out by one
// delivery and a recipient holds whole texts; only a text longer than the whole outbox is held
// in parts, one delivery each.
template <class Deliver>
inline void hold_text(outbox& out, std::initializer_list<std::string_view> parts, int except,
                      Deliver&& deliver) {
  std::size_t len = 0;
  for (std::string_view part : parts) len += part.size();
  if (len == 0) return;
  if (char* at = detail::room_left(out, len)) {
    // The usual case, and the one every line costs: the text fits whole in the room left.
    for (std::string_view part : parts) {
      // An empty view may have no data at all, which memcpy must not be given.
      if (!part.empty()) std::memcpy(at, part.data(), part.size());
      at += part.size();
    }
    detail::hold(out, len, except);
    return;
  }
  if (out.count != 0) deliver();
  std::size_t held = 0;
  for (;;) {
    held += detail::hold_some(out, parts, held, except);
    if (held == len) return;
    out.continues = true;
    deliver();
  }
}

// How many bytes of the held texts may reach `fd`.
inline std::size_t share_of(const outbox& out, int fd) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < out.count; ++i) {
    if (out.texts[i].except != fd) total += out.texts[i].end - out.texts[i].begin;
  }
  return total;
}

// Where the text that starts at `from` in `run` ends: just after its line feed, or at the run's
// end, since a run of held texts ends a text too.
inline std::size_t text_end(std::string_view run, std::size_t from) {
  const std::size_t lf = run.find(protocol::kLineEnd, from);
  return lf == std::string_view::npos ? run.size() : lf + 1;
}

// Whether `fd`, having taken the first `taken` bytes of its share, holds part of a text: its
// bytes end inside one, or, with none taken yet, inside the last of the delivery before
// (`holds_head`).
inline bool holds_part(const outbox& out, int fd, std::size_t taken, bool holds_head) {
  if (taken == 0) return holds_head;
  std::size_t at = 0;
  for (std::size_t i = 0; i < out.count; ++i) {
    const outbox::text& t = out.texts[i];
    if (t.except == fd) continue;
    const std::size_t len = t.end - t.begin;
    if (taken <= at) return false;
    if (taken < at + len) return out.bytes[t.begin + (taken - at) - 1] != protocol::kLineEnd;
    at += len;
  }
  return false;
}

// Whether a recipient that has all its share holds the head of a text: the last held text is
// one longer than the outbox, and not about it.
inline bool ends_unfinished(const outbox& out, int fd) {
  return out.continues && out.texts[out.count - 1].except != fd;
}

// The pieces of the held texts that may reach `fd`, from byte `skip` of its share for `limit`
// bytes, runs that follow each other joined into one. Returns how many it wrote to `parts`.
inline std::size_t gather(const outbox& out, int fd, std::size_t skip, std::size_t limit,
                          pieces& parts) {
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

// Forgets every held text, once they have gone out.
inline void clear_held(outbox& out) {
  out.len = 0;
  out.count = 0;
  out.continues = false;
}

}  // namespace parlet::relay
