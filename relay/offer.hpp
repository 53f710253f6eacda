// The offer: how much a recipient's socket surely takes now, and handing it the whole texts of
// its share that fit, so that a recipient never holds part of a text with nothing to follow it.
// SPDX-License-Identifier: MIT
#pragma once

#include <errno.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/protocol.hpp"
#include "relay/outbox.hpp"
#include "relay/recipients.hpp"

namespace parlet::relay {

// What a socket's memory spends on each segment beside its bytes, at most: its bookkeeping and
// the room kept for headers.
inline constexpr std::size_t kSegmentCost = 1024;

// How many more bytes `fd`'s socket surely takes now: what is free of its memory, less the cost
// of the segments they make, which are no longer than half the largest window its peer has
// offered (so a peer that asks for a tiny window gets many small, costly segments). `empty`
// tells whether it holds nothing at all. One whose memory cannot be read is offered everything.
inline std::size_t socket_room(int fd, bool& empty) {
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

// How many bytes of its share, after the `taken` it has, `fd` is offered by the next send: the
// rest of a text it has begun (which must follow whatever the room), then whole texts as far as
// `room` goes. A socket with nothing in it is offered at least one text: one longer than its
// room could go no other way. Texts end at their line feeds, as hold_text keeps them.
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
    const bool begun =
        from > 0 ? run[from - 1] != protocol::kLineEnd : taken == 0 && offer == 0 && holds_head;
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
    const std::size_t lf =
        fits == 0 ? std::string_view::npos : run.rfind(protocol::kLineEnd, from + fits - 1);
    if (lf != std::string_view::npos && lf >= from) {
      offer += lf + 1 - from;
    } else if (empty && offer == 0) {
      offer = text_end(run, from) - from;
    }
    break;
  }
  return offer;
}

// Hands `fd` what it is offered of its `total`, after the `taken` bytes it has, as long as its
// socket takes it without waiting; every byte taken counts in `r.handed`. Returns true when it
// is through: it has all of it, or a send failed because the peer has gone (that is ignored: the
// client leaves at its next read).
inline bool send_offered(int fd, const outbox& out, std::size_t& taken, std::size_t total,
                         recipient& r) {
  while (taken < total) {
    bool empty = false;
    const std::size_t room = socket_room(fd, empty);
    const std::size_t offer = next_offer(out, fd, taken, room, empty, r.unfinished);
    if (offer == 0) return false;
    pieces parts;
    msghdr msg{};
    msg.msg_iov = parts.data();
    msg.msg_iovlen = gather(out, fd, taken, offer, parts);
    // MSG_NOSIGNAL: a send to a peer that has gone must fail, not end the process by SIGPIPE.
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      taken += static_cast<std::size_t>(n);
      r.handed += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
  return true;
}

}  // namespace parlet::relay
