// What both servers do alike around the protocol: the readiness wait, the bounded send that cuts
// off a recipient who stops reading, and accepting within the descriptor ceiling of fd_set.
#pragma once

#include <errno.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>

namespace parlet::io {

// How long one send may wait for a recipient to take the rest of a text before that recipient
// is cut off. A reader that keeps reading drains a socket buffer in far less; one that stops
// must not hold up every other client for longer than this.
inline constexpr std::chrono::milliseconds kSendWait{1000};

// Clients cut off by send_text: their connection is shut down, they get nothing more, and their
// next read counts as a departure. Indexed by descriptor, so forget() must run before a close.
inline fd_set g_cut_off;
// Kept open so that a connection can still be taken off the queue and closed when the process
// is out of descriptors; see accept_client.
inline int g_spare_fd = -1;

inline bool is_cut_off(int fd) { return FD_ISSET(fd, &g_cut_off); }
inline void forget(int fd) { FD_CLR(fd, &g_cut_off); }

// Blocks until the listening socket or a client in `rfds` is readable, then learns without
// waiting which clients in `wfds` are writable. An idle connection is always writable, so
// waiting on the write set too would return at once and spin while nobody speaks. A failed
// wait leaves nothing ready rather than sets of unknown content.
inline void wait_ready(int nfds, fd_set* rfds, fd_set* wfds) {
  if (::select(nfds, rfds, nullptr, nullptr, nullptr) < 0) {
    FD_ZERO(rfds);
    FD_ZERO(wfds);
    return;
  }
  timeval now{};
  if (::select(nfds, nullptr, wfds, nullptr, &now) < 0) FD_ZERO(wfds);
}

// Sends the whole of `text` to a client that the last wait found writable. When the client
// cannot take it all, waits up to kSendWait for room; if the text still is not through, the
// client is cut off: it has a partial text and will get nothing after it, never more text.
// A failed send (the peer has gone) is ignored: that client leaves at its next read.
// Returns false when the client is, or has just been, cut off.
inline bool send_text(int fd, const char* text, std::size_t len) {
  if (is_cut_off(fd)) return false;
  // The clock is read only once a recipient has no room: most sends are taken whole at once.
  std::chrono::steady_clock::time_point deadline{};
  std::size_t sent = 0;
  while (sent < len) {
    // MSG_NOSIGNAL: a send to a peer that has gone must fail, not end the process by SIGPIPE.
    const ssize_t n = ::send(fd, text + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    if (deadline == std::chrono::steady_clock::time_point{}) {
      deadline = std::chrono::steady_clock::now() + kSendWait;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd room{fd, POLLOUT, 0};
    ::poll(&room, 1, static_cast<int>(left.count()));
  }
  if (sent == len) return true;
  // Shutting down both ways makes the descriptor readable at once, so the loop finds it in
  // its next wait and takes it through the normal departure path.
  ::shutdown(fd, SHUT_RDWR);
  FD_SET(fd, &g_cut_off);
  return false;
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
