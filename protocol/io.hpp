// What both servers do alike around the protocol: the readiness wait, the bounded send, cutting
// off a recipient who stops reading, and accepting within the descriptor ceiling of fd_set.
// SPDX-License-Identifier: MIT
#pragma once

#include <errno.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>

namespace parlet::io {

using Clock = std::chrono::steady_clock;

// How long a recipient may take nothing of what it is sent before it is cut off: both the wait
// of one send for room, and how long a client may stay unwritable without draining its queue.
// A reader that keeps reading drains a socket buffer in far less; one that stops must not hold
// up every other client, nor stay connected missing everything, for longer than this.
inline constexpr std::chrono::milliseconds kSendWait{1000};

// The most texts that are gathered for one send: a recipient is never asked to take more at
// once than this, or one piece when a single piece is longer, so kSendWait asks a reader for a
// steady rate of at least this much a second rather than for a whole read at once.
inline constexpr std::size_t kBatchSize = 256 * 1024;

// Clients cut off: their connection is shut down, they get nothing more, and their next read
// counts as a departure. Indexed by descriptor, so forget() must run before a close.
inline fd_set g_cut_off;

// A client that the write check found unwritable: since when, and how much of what it was sent
// was still queued then. `since` is the epoch while it is writable.
struct stall {
  Clock::time_point since;
  int queued;
};
inline std::array<stall, FD_SETSIZE> g_stalls;

// Kept open so that a connection can still be taken off the queue and closed when the process
// is out of descriptors; see accept_client.
inline int g_spare_fd = -1;

inline bool is_cut_off(int fd) { return FD_ISSET(fd, &g_cut_off); }

inline void forget(int fd) {
  FD_CLR(fd, &g_cut_off);
  g_stalls[static_cast<std::size_t>(fd)] = stall{};
}

// Shutting down both ways makes the descriptor readable at once, so the loop finds it in its
// next wait and takes it through the normal departure path; sends to it fail from now on.
inline void cut_off(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  FD_SET(fd, &g_cut_off);
}

inline int queued_bytes(int fd) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return 0;
  return queued;
}

// A client the write check found unwritable. The delivery rule already skips it; but one that
// has taken nothing of its queue for kSendWait has stopped reading and would miss every text
// for ever while it looked connected, so it is cut off. One that drains, however slowly, stays.
inline void check_stalled(int fd, Clock::time_point now) {
  stall& s = g_stalls[static_cast<std::size_t>(fd)];
  if (s.since == Clock::time_point{}) {
    s = stall{now, queued_bytes(fd)};
    return;
  }
  if (now - s.since < kSendWait) return;
  const int queued = queued_bytes(fd);
  if (queued < s.queued) {
    s = stall{now, queued};
    return;
  }
  cut_off(fd);
}

// Blocks until the listening socket or a client in `rfds` is readable, then learns without
// waiting which clients in `wfds` are writable. An idle connection is always writable, so
// waiting on the write set too would return at once and spin while nobody speaks. A failed
// wait leaves nothing ready rather than sets of unknown content. `wfds` must hold clients only.
inline void wait_ready(int nfds, fd_set* rfds, fd_set* wfds) {
  if (::select(nfds, rfds, nullptr, nullptr, nullptr) < 0) {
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
    if (!FD_ISSET(fd, &asked) || is_cut_off(fd)) continue;
    if (FD_ISSET(fd, wfds)) {
      g_stalls[static_cast<std::size_t>(fd)].since = Clock::time_point{};
      continue;
    }
    if (now == Clock::time_point{}) now = Clock::now();
    check_stalled(fd, now);
  }
}

// Sends the whole of the `count` pieces in `parts` to a client that the last wait found
// writable, by as few calls as it takes. When the client cannot take it all, waits up to
// kSendWait for room; if the text still is not through, the client is cut off: it has a
// partial text and will get nothing after it, never more text. A failed send (the peer has
// gone) is ignored: that client leaves at its next read. `parts` is used up as it goes.
// Returns false when the client is, or has just been, cut off.
inline bool send_parts(int fd, iovec* parts, std::size_t count) {
  if (is_cut_off(fd)) return false;
  // The clock is read only once a recipient has no room: most sends are taken whole at once.
  Clock::time_point deadline{};
  while (count > 0 && parts->iov_len == 0) ++parts, --count;
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = count;
    // MSG_NOSIGNAL: a send to a peer that has gone must fail, not end the process by SIGPIPE.
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      auto taken = static_cast<std::size_t>(n);
      while (count > 0 && taken >= parts->iov_len) taken -= parts->iov_len, ++parts, --count;
      if (count > 0) {
        parts->iov_base = static_cast<char*>(parts->iov_base) + taken;
        parts->iov_len -= taken;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    if (deadline == Clock::time_point{}) deadline = Clock::now() + kSendWait;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      cut_off(fd);
      return false;
    }
    pollfd room{fd, POLLOUT, 0};
    ::poll(&room, 1, static_cast<int>(left.count()));
  }
  return true;
}

// The texts of one pass, held until they go out together: every recipient is handed all the
// texts that are not about itself, in order, by one send. A text is kept as a run of bytes and
// the descriptor it must not reach. Fixed storage, so holding texts allocates nothing.
struct outbox {
  struct text {
    std::size_t begin;
    std::size_t end;
    int except;
  };
  std::array<char, kBatchSize> bytes;
  std::size_t len = 0;
  // One entry per run that some recipient skips; a send takes at most this many pieces.
  std::array<text, 1024> texts;
  std::size_t count = 0;
};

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

// Holds as much of `text` as there is room for, as text that must not reach `except`. Returns
// how much it took; the caller sends what is held and offers the rest again.
inline std::size_t hold_text(outbox& out, const char* text, std::size_t len, int except) {
  std::size_t n = out.bytes.size() - out.len;
  if (n > len) n = len;
  if (n == 0 || room_for(out, 1) == nullptr) return 0;
  std::copy(text, text + n, out.bytes.data() + out.len);
  hold(out, n, except);
  return n;
}

// Sends `fd` every held text that may reach it, runs that follow each other joined into one.
inline void send_held(int fd, outbox& out) {
  std::array<iovec, 1024> parts;
  std::size_t count = 0;
  for (std::size_t i = 0; i < out.count; ++i) {
    const outbox::text& t = out.texts[i];
    if (t.except == fd) continue;
    char* start = out.bytes.data() + t.begin;
    if (count > 0 &&
        static_cast<char*>(parts[count - 1].iov_base) + parts[count - 1].iov_len == start) {
      parts[count - 1].iov_len += t.end - t.begin;
    } else {
      parts[count++] = iovec{start, t.end - t.begin};
    }
  }
  send_parts(fd, parts.data(), count);
}

// Forgets every held text, once they have gone out.
inline void clear(outbox& out) {
  out.len = 0;
  out.count = 0;
}

// Takes the spare descriptor. Returns false when even that cannot be had.
inline bool reserve_spare() {
  g_spare_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  return g_spare_fd >= 0;
}

// Accepts one connection from `lsocket`, which the wait found readable. Returns a descriptor
// that fits in fd_set, or -1 when there is no client to register: then no id is used and no
// notice is sent.
inline int accept_client(int lsocket, sockaddr* peer = nullptr, socklen_t* peer_len = nullptr) {
  const int fd = ::accept(lsocket, peer, peer_len);
  if (fd < 0) {
    if ((errno == EMFILE || errno == ENFILE) && g_spare_fd >= 0) {
      // Out of descriptors: the connection stays queued and the listening socket stays readable,
      // so the level-triggered wait would return for it again and again. Give up the spare,
      // take the connection off the queue and close it, so its peer sees the end at once.
      ::close(g_spare_fd);
      const int dropped = ::accept(lsocket, nullptr, nullptr);
      if (dropped >= 0) ::close(dropped);
      reserve_spare();
    }
    return -1;
  }
  if (fd >= FD_SETSIZE) {
    // Beyond what a readiness set can hold: it could never be waited on or marked.
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace parlet::io
