// A client's reads and its end: receive reads once and reports a client that was cut off as gone;
// release_client sends a leaver what it is owed, has every module forget it, and closes it.
// SPDX-License-Identifier: MIT
#pragma once

#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>

#include "relay/core.hpp"

namespace parlet::relay {

// Reads once from client `fd`: the byte count, 0 when it has left, negative on a read error. A
// client that was cut off has left, whatever it still has to say.
inline ssize_t receive(const core& c, int fd, char* buf, std::size_t size) {
  if (is_cut_off(c.cut, fd)) return 0;
  return ::recv(fd, buf, size, 0);
}

// Closes the connection of a client that has left. If the last wait found it writable it is
// first sent the held texts it is owed (texts relayed before it went), and it leaves `wfds`, so
// later deliveries of the pass pass it by. Every module forgets it, and a paused accept may now
// have the descriptor it lacked.
inline void release_client(core& c, int fd, fd_set* wfds) {
  if (FD_ISSET(fd, wfds)) {
    detail::send_held(c.out, c.cut, c.stalls.behind, fd);
    detail::finish_held(c.out, c.cut);
    FD_CLR(fd, wfds);
  }
  forget_cut_off(c.cut, fd);
  forget_stall(c.stalls, fd);
  forget_recipient(c.out, fd);
  resume_accepting(c.accept);
  ::close(fd);
}

}  // namespace parlet::relay
