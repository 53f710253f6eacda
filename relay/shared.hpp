// What every relay module shares: the clock its waits are timed by, and the set of clients cut
// off, which any module may add to and every module asks before it reads or sends.
// SPDX-License-Identifier: MIT
#pragma once

#include <sys/select.h>
#include <sys/socket.h>

#include <chrono>

namespace parlet::relay {

using Clock = std::chrono::steady_clock;

// Clients cut off: their connection is shut down, they get nothing more, and their next read
// counts as a departure. Indexed by descriptor, so release_client forgets one before reuse.
struct cut_offs {
  fd_set fds{};
};

inline bool is_cut_off(const cut_offs& cut, int fd) { return FD_ISSET(fd, &cut.fds); }

// Shutting down both ways makes the descriptor readable at once, so the loop finds it in its next
// wait and takes it through the normal departure path; sends to it fail from now on.
inline void cut_off(cut_offs& cut, int fd) {
  ::shutdown(fd, SHUT_RDWR);
  FD_SET(fd, &cut.fds);
}

inline void forget_cut_off(cut_offs& cut, int fd) { FD_CLR(fd, &cut.fds); }

}  // namespace parlet::relay
