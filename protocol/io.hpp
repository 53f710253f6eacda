// What both servers do alike around the protocol: the readiness wait, the bounded send, cutting
// off a recipient who stops reading, and accepting within the descriptor ceiling of fd_set.
// SPDX-License-Identifier: MIT
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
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

// How often a recipient that the relay waits for is offered its bytes again, whether or not its
// socket reports room.
inline constexpr std::chrono::milliseconds kSendTick{50};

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

// When accepting, paused because the process had no descriptor to take a connection with and
// no spare to give up, is tried again; the epoch while it is not paused. See accept_client.
inline Clock::time_point g_accept_resume;
inline constexpr std::chrono::milliseconds kAcceptRetry{100};

inline void forget(int fd) {
  FD_CLR(fd, &g_cut_off);
  g_stalls[static_cast<std::size_t>(fd)] = stall{};
  // Its descriptor is about to be free, so a paused accept may succeed now.
  g_accept_resume = Clock::time_point{};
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
// While accepting is paused, `lsocket` is left out of the wait, which then ends when the pause
// does: a queue that cannot be drained would otherwise make every wait return at once.
inline void wait_ready(int nfds, fd_set* rfds, fd_set* wfds, int lsocket) {
  timeval pause{};
  timeval* limit = nullptr;
  if (g_accept_resume != Clock::time_point{}) {
    const auto left =
        std::chrono::ceil<std::chrono::microseconds>(g_accept_resume - Clock::now()).count();
    if (left > 0) {
      FD_CLR(lsocket, rfds);
      pause.tv_sec = static_cast<time_t>(left / 1000000);
      pause.tv_usec = static_cast<suseconds_t>(left % 1000000);
      limit = &pause;
    } else {
      g_accept_resume = Clock::time_point{};
    }
  }
  if (::select(nfds, rfds, nullptr, nullptr, limit) < 0) {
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

// The pieces of the held texts that may reach `fd`, runs that follow each other joined into
// one, leaving out the first `skip` bytes (what the recipient has taken already). Returns how
// many pieces it wrote to `parts`.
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

// A recipient that could not take all of the held texts at once: how much it has taken, how
// much it had taken at its last check, and when it is checked next.
struct pending_send {
  int fd;
  std::size_t taken;
  std::size_t checked;
  Clock::time_point check_at;
};

// Recipients of the held texts still owed part of them; see send_held and finish_held.
inline std::array<pending_send, FD_SETSIZE> g_pending;
inline std::size_t g_pending_count = 0;

// Hands `fd` as much of what the held texts owe it, after the `taken` bytes it has, as it takes
// without waiting. Returns true when it is through: it has all of it, or a send failed because
// the peer has gone (that is ignored: the client leaves at its next read).
inline bool send_some(int fd, const outbox& out, std::size_t& taken) {
  for (;;) {
    std::array<iovec, 1024> parts;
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
inline void send_held(int fd, const outbox& out) {
  if (is_cut_off(fd)) return;
  std::size_t taken = 0;
  if (send_some(fd, out, taken)) return;
  g_pending[g_pending_count++] = pending_send{fd, taken, taken, Clock::now() + kSendWait};
}

// Waits for every recipient still owed part of the held texts, all of them in one wait, until
// each is through. A recipient must take at least kBatchSize (the most one delivery owes it) in
// each kSendWait the relay waits for it; one that does not is cut off there, holding a prefix
// of what it was owed, and gets nothing more. So recipients that stop reading in the same
// delivery cost it one kSendWait together, however many they are, and a reader that keeps
// taking at least kBatchSize a second is never cut off. Then nothing is held.
inline void finish_held(outbox& out) {
  std::array<pollfd, FD_SETSIZE> room;
  while (g_pending_count > 0) {
    Clock::time_point next = g_pending[0].check_at;
    for (std::size_t i = 1; i < g_pending_count; ++i) next = std::min(next, g_pending[i].check_at);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
    for (std::size_t i = 0; i < g_pending_count; ++i) {
      room[i] = pollfd{g_pending[i].fd, POLLOUT, 0};
    }
    // A socket reports room only once a third of its buffer is free, which a reader that keeps
    // taking less than that a second never reaches; so every recipient is also offered its
    // bytes at each tick, and takes what little room it has.
    ::poll(room.data(), g_pending_count,
           static_cast<int>(std::clamp(left, kSendTick * 0, kSendTick).count()));
    const Clock::time_point now = Clock::now();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < g_pending_count; ++i) {
      pending_send p = g_pending[i];
      if (send_some(p.fd, out, p.taken)) continue;
      if (now >= p.check_at) {
        if (p.taken - p.checked < kBatchSize) {
          cut_off(p.fd);
          continue;
        }
        p.checked = p.taken;
        p.check_at += kSendWait;
      }
      g_pending[kept++] = p;
    }
    g_pending_count = kept;
  }
  out.len = 0;
  out.count = 0;
}

// Readies the process before anything else is opened. Descriptors 0 to 2 that were closed at
// start are opened on /dev/null, so no socket can become one of them and the diagnostic on 2
// never reaches a client. The broken-pipe signal is blocked, so that a diagnostic written to
// a pipe nobody reads fails like any other write, and the status stays 1. Returns false when a
// standard descriptor cannot be had.
inline bool settle_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (::open("/dev/null", O_RDWR) != fd) return false;
  }
  sigset_t broken_pipe;
  sigemptyset(&broken_pipe);
  sigaddset(&broken_pipe, SIGPIPE);
  return ::sigprocmask(SIG_BLOCK, &broken_pipe, nullptr) == 0;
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
    if (errno != EMFILE && errno != ENFILE) return -1;
    // Out of descriptors: the connection stays queued and the listening socket stays readable,
    // so the level-triggered wait would return for it again and again.
    if (g_spare_fd >= 0) {
      // Give up the spare, take the connection off the queue and close it, so its peer sees the
      // end at once; then take the spare again, if there is room for it.
      ::close(g_spare_fd);
      const int dropped = ::accept(lsocket, nullptr, nullptr);
      if (dropped >= 0) ::close(dropped);
      reserve_spare();
    } else {
      // Not even the spare could be had back (the limit was lowered below it): nothing can be
      // taken off the queue, so the listening socket leaves the wait for a while.
      g_accept_resume = Clock::now() + kAcceptRetry;
    }
    return -1;
  }
  // Accepting works again; the spare is taken back for the next time it does not.
  if (g_spare_fd < 0) reserve_spare();
  if (fd >= FD_SETSIZE) {
    // Beyond what a readiness set can hold: it could never be waited on or marked.
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace parlet::io
