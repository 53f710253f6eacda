// A client's reads and its end: receive reads once and reports a client that was cut off as gone;
// release_client sends a leaver what it is owed, forgets its record, and closes it.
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
  if (is_cut_off(c.who, fd)) return 0;
  return ::recv(fd, buf, size, 0);
}

// Closes the connection of a client that has left. A leaver is first sent what it is owed: if
// the last wait found it writable, the held texts relayed before it went reach it, and it leaves
// `wfds`, so later deliveries of the pass, its own departure notice first, pass it by. Its record
// is forgotten, and a paused accept may now have the descriptor it lacked.
inline void release_client(core& c, int fd, fd_set* wfds) {
  if (FD_ISSET(fd, wfds)) {
    deliver_owed(c.out, c.held, c.who, fd);
    FD_CLR(fd, wfds);
  }
  forget_recipient(c.who, fd);
  resume_accepting(c.accept);
  ::close(fd);
}

}  // namespace parlet::relay
