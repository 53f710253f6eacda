// The kernel's side of a relay's sends, for the framing fuzz targets: sendmsg, replaced for the
// whole program, appends what a client's descriptor is handed to that client's recorded stream.
// The relays' own delivery code (deliver_held and the sends beneath it) runs unchanged above it.
// SPDX-License-Identifier: MIT
#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "fuzz/framing_driver.hpp"

// Why not real sockets: one read can owe each recipient megabytes (420,000 line feeds make
// 4.6 MB behind their prefixes), delivered while the relay is still inside the read, so nothing
// but a second thread could drain a socket in time, and a thread makes the run depend on timing.
// Here every send is decided by the input alone, and the checks a kernel makes that the relays
// must respect are made too.
extern "C" ssize_t sendmsg(int fd, const msghdr* msg, int flags) {
  using parlet::fuzz::fail;
  using parlet::fuzz::g_recorder;
  if (fd < 0 || fd >= FD_SETSIZE || g_recorder.streams[static_cast<std::size_t>(fd)] == nullptr) {
    std::fprintf(stderr, "framing fuzz: a send to descriptor %d, which is no connected client\n",
                 fd);
    std::abort();
  }
  // A send that may block would stall every client behind one that does not read, and one
  // without MSG_NOSIGNAL would end the relay when a peer has gone.
  if ((flags & MSG_DONTWAIT) == 0 || (flags & MSG_NOSIGNAL) == 0) {
    fail("a send to a client may block or raise SIGPIPE");
  }
  // The kernel refuses more pieces than this (UIO_MAXIOV); those texts would be lost.
  if (msg->msg_iovlen > 1024) fail("a send of more than 1,024 pieces");
  std::size_t total = 0;
  for (std::size_t i = 0; i < msg->msg_iovlen; ++i) total += msg->msg_iov[i].iov_len;
  std::size_t take = total;
  bool& refused_last = g_recorder.refused_last[static_cast<std::size_t>(fd)];
  if (g_recorder.partial && total > 0) {
    // Nothing taken, at most once running, so that the relay's wait for room always ends at
    // once: a recipient that takes nothing for a second is cut off, which no model foresees.
    if (!refused_last && g_recorder.next() % 8 == 0) {
      refused_last = true;
      errno = EAGAIN;
      return -1;
    }
    take = 1 + static_cast<std::size_t>(g_recorder.next() % total);
  }
  refused_last = false;
  std::string& stream = *g_recorder.streams[static_cast<std::size_t>(fd)];
  std::size_t left = take;
  for (std::size_t i = 0; i < msg->msg_iovlen && left > 0; ++i) {
    const std::size_t n = std::min(left, msg->msg_iov[i].iov_len);
    stream.append(static_cast<const char*>(msg->msg_iov[i].iov_base), n);
    left -= n;
  }
  return static_cast<ssize_t>(take);
}
