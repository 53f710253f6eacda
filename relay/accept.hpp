// Starting a server and taking its clients: the process readied before any socket exists, the
// listening socket with the spare descriptor beside it, and one accept per pass within the
// descriptor ceiling of fd_set, that never spins when descriptors run out.
// SPDX-License-Identifier: MIT
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "protocol/protocol.hpp"
#include "relay/clock.hpp"

namespace parlet::relay {

// How long accepting stays paused when neither a descriptor for a connection nor the spare can
// be had.
inline constexpr std::chrono::milliseconds kAcceptRetry{100};

// What accepting keeps between passes.
struct acceptor {
  // Kept open so that a connection can still be taken off the queue and closed when the process
  // is out of descriptors; see accept_client.
  int spare_fd = -1;
  // When a paused accept is tried again; the epoch while accepting is not paused.
  Clock::time_point resume{};
};

// Readies the process before anything else is opened. Descriptors 0 to 2 that were closed at
// start are opened on /dev/null, so no socket can become one of them and the diagnostic on 2
// never reaches a client. The broken-pipe signal is blocked, so that a diagnostic written to a
// pipe nobody reads fails like any other write, and the status stays 1. Returns false when a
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

namespace detail {

// Takes the spare descriptor again. False when even that cannot be had.
inline bool take_spare(acceptor& a) {
  a.spare_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  return a.spare_fd >= 0;
}

}  // namespace detail

// The listening socket on 127.0.0.1 and the low 16 bits of `port`, with the spare descriptor
// taken beside it; -1 when the socket cannot be made, bound or put into listening, or the spare
// cannot be had. No socket option is set, so a port still in use (or in TIME_WAIT) fails. The
// queue is as deep as the system allows: a burst of connections waits there whole for the one
// accept a pass, rather than being told it is connected and then never taken.
inline int listen_on(acceptor& a, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd == -1) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(protocol::kLoopback);
  addr.sin_port = htons(static_cast<std::uint16_t>(port & 0xffff));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, protocol::kBacklog) != 0 || !detail::take_spare(a)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Accepts one connection from `lsocket`, which the wait found readable. Returns a descriptor that
// fits in fd_set, or -1 when there is no client to register: then no id is used and no notice is
// sent.
inline int accept_client(acceptor& a, int lsocket) {
  const int fd = ::accept(lsocket, nullptr, nullptr);
  if (fd < 0) {
    if (errno != EMFILE && errno != ENFILE) return -1;
    // Out of descriptors: the connection stays queued and the listening socket stays readable,
    // so the level-triggered wait would return for it again and again.
    if (a.spare_fd >= 0) {
      // Give up the spare, take the connection off the queue and close it, so its peer sees the
      // end at once; then take the spare again, if there is room for it.
      ::close(a.spare_fd);
      const int dropped = ::accept(lsocket, nullptr, nullptr);
      if (dropped >= 0) ::close(dropped);
      detail::take_spare(a);
    } else {
      // Not even the spare could be had back (the limit was lowered below it): nothing can be
      // taken off the queue, so the listening socket leaves the wait for a while.
      a.resume = Clock::now() + kAcceptRetry;
    }
    return -1;
  }
  // Accepting works again; the spare is taken back for the next time it does not.
  if (a.spare_fd < 0) detail::take_spare(a);
  if (fd >= FD_SETSIZE) {
    // Beyond what a readiness set can hold: it could never be waited on or marked.
    ::close(fd);
    return -1;
  }
  return fd;
}

// How long the listening socket stays out of the wait from `now`: zero unless accepting is paused.
inline Clock::duration pause_left(acceptor& a, Clock::time_point now) {
  if (a.resume == Clock::time_point{}) return {};
  if (a.resume <= now) a.resume = Clock::time_point{};
  return a.resume == Clock::time_point{} ? Clock::duration{} : a.resume - now;
}

// A descriptor was freed: a paused accept may now have the one it lacked, so it is tried at once.
inline void resume_accepting(acceptor& a) { a.resume = Clock::time_point{}; }

}  // namespace parlet::relay
