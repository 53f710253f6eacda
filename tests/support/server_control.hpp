// Probing and steering a live server from outside: its descriptors and sockets as /proc lists
// them, its limits, a pause that lets several sends land in one pass, and its own sockets
// borrowed to narrow or widen their buffers. No test framework in here.
// SPDX-License-Identifier: MIT
#pragma once

#include <arpa/inet.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/proc.hpp"
#include "tests/support/session.hpp"

namespace parlet::test {

// The descriptors the process has open, in ascending order.
inline std::vector<int> open_descriptors(pid_t pid) {
  std::vector<int> fds;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    fds.push_back(std::stoi(entry.path().filename().string()));
  }
  std::sort(fds.begin(), fds.end());
  return fds;
}

// The descriptor numbers below `ceiling` that the process has free, in ascending order: those
// its next accepts will take.
inline std::vector<int> free_descriptors_below(pid_t pid, int ceiling) {
  const std::vector<int> open = open_descriptors(pid);
  std::vector<int> free;
  for (int fd = 0; fd < ceiling; ++fd) {
    if (!std::binary_search(open.begin(), open.end(), fd)) free.push_back(fd);
  }
  return free;
}

// One TCP socket over IPv4 that a process holds.
struct TcpSocket {
  int fd = -1;  // its descriptor in that process
  int local_port = 0;
  int remote_port = 0;  // 0 while listening
  bool listening = false;
};

// A descriptor of this process for the same open socket as descriptor `fd` of `pid`.
inline Fd borrow_descriptor(pid_t pid, int fd) {
  // By system call number: this C library's declarations of the two lack C linkage in C++.
  const Fd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!process.valid()) return Fd();
  return Fd(static_cast<int>(::syscall(SYS_pidfd_getfd, process.get(), fd, 0)));
}

// The process's TCP sockets over IPv4 that listen or are connected, each asked about through a
// descriptor borrowed from the process. Not read from the system's table of connections: that
// is read a page at a time, and while other processes open and close sockets between pages, a
// socket can be listed twice or not at all. A socket that was never bound (the spare descriptor)
// or whose connection has gone is in no table either, and is left out here too.
inline std::vector<TcpSocket> tcp_sockets(pid_t pid) {
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd/";
  std::vector<TcpSocket> sockets;
  for (const int fd : open_descriptors(pid)) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd_dir + std::to_string(fd), ec);
    if (ec || !target.starts_with("socket:[")) continue;
    const Fd mine = borrow_descriptor(pid, fd);
    if (!mine.valid()) continue;
    const auto option = [&](int name) {
      int value = 0;
      socklen_t len = sizeof value;
      return ::getsockopt(mine.get(), SOL_SOCKET, name, &value, &len) == 0 ? value : -1;
    };
    if (option(SO_DOMAIN) != AF_INET || option(SO_TYPE) != SOCK_STREAM) continue;
    const bool listening = option(SO_ACCEPTCONN) == 1;
    sockaddr_in local{};
    sockaddr_in remote{};
    socklen_t local_len = sizeof local;
    socklen_t remote_len = sizeof remote;
    if (::getsockname(mine.get(), reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    const bool connected =
        ::getpeername(mine.get(), reinterpret_cast<sockaddr*>(&remote), &remote_len) == 0;
    if (!listening && !connected) continue;
    sockets.push_back(
        TcpSocket{fd, ntohs(local.sin_port), connected ? ntohs(remote.sin_port) : 0, listening});
  }
  return sockets;
}

// The descriptor of the process's listening socket; -1 when it has none.
inline int listening_descriptor(pid_t pid) {
  for (const TcpSocket& s : tcp_sockets(pid)) {
    if (s.listening) return s.fd;
  }
  return -1;
}

// The port the process listens on, once it does; none if it ends first or at the deadline.
inline std::optional<int> listening_port(Process& p,
                                         Clock::time_point deadline = Clock::now() + kPatience) {
  while (p.running() && !p.wait_exit(Clock::now()).has_value()) {
    for (const TcpSocket& s : tcp_sockets(p.pid())) {
      if (s.listening) return s.local_port;
    }
    if (Clock::now() >= deadline) break;
    ::usleep(1000);  // polling the process's sockets for the listening one
  }
  return std::nullopt;
}

// The server's descriptor for its end of `client`'s connection; -1 when it has none.
inline int server_descriptor(pid_t server, const Client& client) {
  const int port = client.local_port();
  for (const TcpSocket& s : tcp_sockets(server)) {
    if (!s.listening && s.remote_port == port) return s.fd;
  }
  return -1;
}

// Waits until the server no longer holds `client`'s connection: it has cut the client off, or
// seen it leave, and closed its end, whatever the client has yet to read. The client is not read
// meanwhile, so a client that is cut off for not reading stays unread. False at the deadline.
inline bool wait_released(pid_t server, const Client& client, Clock::time_point deadline) {
  while (server_descriptor(server, client) >= 0) {
    if (Clock::now() >= deadline) return false;
    ::usleep(10000);  // polling the server's sockets for the one that is closed
  }
  return true;
}

// Waits until the server's end of `client`'s connection has nothing left that the client's side
// has not acknowledged: the client has taken all it was sent, and the stall watch no longer
// looks at it. False at the deadline, or once the server no longer holds the connection.
inline bool wait_caught_up(pid_t server, const Client& client, Clock::time_point deadline) {
  for (;;) {
    const Fd end = borrow_descriptor(server, server_descriptor(server, client));
    const int queued = end.valid() ? unacknowledged(end.get()) : -1;
    if (queued < 0) return false;
    if (queued == 0) return true;
    if (Clock::now() >= deadline) return false;
    ::usleep(10000);  // polling the server's queue toward the client
  }
}

// Sets buffer option `plain` (SO_RCVBUF or SO_SNDBUF) of socket `fd` to at least `bytes`. The
// system doubles what it is given, for its own bookkeeping, and caps the plain option; the
// `forced` one, for a privileged user, is not capped. Whether the buffer now holds that much.
inline bool buffer_at_least(int fd, int plain, int forced, int bytes) {
  ::setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes);
  int got = 0;
  socklen_t len = sizeof got;
  ::getsockopt(fd, SOL_SOCKET, plain, &got, &len);
  if (got < bytes) {
    ::setsockopt(fd, SOL_SOCKET, forced, &bytes, sizeof bytes);
    ::getsockopt(fd, SOL_SOCKET, plain, &got, &len);
  }
  return got >= bytes;
}

// Gives every connection that the server accepts from now on a receive buffer of at least
// `bytes`, by setting it on the server's listening socket, whose accepted connections inherit
// it. Then a long text sent while the server is paused lies whole in its receive queue, and
// one read takes all of it. False when the system does not allow it.
inline bool widen_server_receive(pid_t server, int bytes) {
  for (const TcpSocket& s : tcp_sockets(server)) {
    if (!s.listening) continue;
    const Fd listener = borrow_descriptor(server, s.fd);
    return listener.valid() && buffer_at_least(listener.get(), SO_RCVBUF, SO_RCVBUFFORCE, bytes);
  }
  return false;
}

// Sets the send buffer of the server's end of `client`'s connection to about `bytes`, so that a
// text much longer than that cannot be handed over at once while the client does not read.
// False when the system does not allow it.
inline bool narrow_server_send(pid_t server, const Client& client, int bytes) {
  const int fd = server_descriptor(server, client);
  if (fd < 0) return false;
  const Fd end = borrow_descriptor(server, fd);
  return end.valid() && ::setsockopt(end.get(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
}

// Widens the send buffer of the server's end of `client`'s connection to at least `bytes`, so
// that a pass of up to that much is handed over at once however the client reads: the relay
// never finds its connection full, so it never misses texts for having earned no waiting.
// False when the system does not allow it.
inline bool widen_server_send(pid_t server, const Client& client, int bytes) {
  const int fd = server_descriptor(server, client);
  if (fd < 0) return false;
  const Fd end = borrow_descriptor(server, fd);
  return end.valid() && buffer_at_least(end.get(), SO_SNDBUF, SO_SNDBUFFORCE, bytes);
}

// Sets the soft limit of resource `which` (RLIMIT_...) for a running process, keeping its hard
// limit. False when the soft limit would exceed the hard one or the system refuses.
inline bool set_soft_limit(pid_t pid, int which, rlim_t soft) {
  const auto resource = static_cast<__rlimit_resource>(which);
  rlimit old{};
  if (::prlimit(pid, resource, nullptr, &old) != 0) return false;
  if (old.rlim_max != RLIM_INFINITY && soft > old.rlim_max) return false;
  const rlimit now{soft, old.rlim_max};
  return ::prlimit(pid, resource, &now, nullptr) == 0;
}

// The soft limit of resource `which` (RLIMIT_...) of a running process; 0 when it cannot be read.
inline rlim_t soft_limit(pid_t pid, int which) {
  rlimit now{};
  if (::prlimit(pid, static_cast<__rlimit_resource>(which), nullptr, &now) != 0) return 0;
  return now.rlim_cur;
}

// A running server's descriptor limit, lowered by lower_below_spare: the number of its listening
// socket, and the soft limit it had before, to raise it back to.
struct LimitBelowSpare {
  int listener;
  rlim_t old_limit;
};

// Lowers the descriptor limit of the server to its listening socket's number plus one: below its
// spare descriptor, which it takes after the listening socket, so that once it gives the spare up
// for a waiting connection it can neither take it back nor take any connection off the queue.
// None when it has no listening socket or the limit cannot be set.
inline std::optional<LimitBelowSpare> lower_below_spare(pid_t server) {
  const int listener = listening_descriptor(server);
  if (listener < 0) return std::nullopt;
  const rlim_t old_limit = soft_limit(server, RLIMIT_NOFILE);
  if (!set_soft_limit(server, RLIMIT_NOFILE, static_cast<rlim_t>(listener) + 1))
    return std::nullopt;
  return LimitBelowSpare{listener, old_limit};
}

// Waits until the server has tried to accept a connection that waits for a descriptor: its count
// of open descriptors differs from `before` (it gave its spare up, or took the connection), and it
// has come back to its wait, so the attempt, with its try to take the spare again, is over. A
// limit raised before then could let it take the connection off the queue only to end it.
inline bool wait_accept_tried(pid_t server, std::size_t before, Clock::time_point deadline) {
  while (open_descriptors(server).size() == before || !asleep(server)) {
    if (Clock::now() >= deadline) return false;
    ::usleep(1000);  // polling the server's descriptor table and state
  }
  return true;
}

// Raises this process's own soft limit on descriptors to `want`, or to its hard limit when that
// is lower; never lowers it. Servers started afterwards inherit it. The soft limit now in force.
inline rlim_t raise_descriptor_limit(rlim_t want) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < want) {
    lim.rlim_cur = lim.rlim_max == RLIM_INFINITY || lim.rlim_max > want ? want : lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ::getrlimit(RLIMIT_NOFILE, &lim);
  }
  return lim.rlim_cur;
}

// Stops a process for the life of this object. Everything sent to it meanwhile waits for it
// together, so its next wait finds all of it readable at once and one pass serves it, in the
// server's own order. The process must be a child of this one.
class Paused {
 public:
  explicit Paused(pid_t pid) : pid_(pid) {
    ::kill(pid_, SIGSTOP);
    // Returns once the process has stopped (or ended); WNOWAIT leaves its status to its owner.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
  }
  Paused(const Paused&) = delete;
  Paused& operator=(const Paused&) = delete;
  ~Paused() { ::kill(pid_, SIGCONT); }

 private:
  pid_t pid_;
};

// What one client puts into a pass: `bytes`, then, when `then_half_close`, its end of stream (its
// writing side shut, so that this end still sees the end acknowledged).
struct PassPart {
  Client& from;
  std::string_view bytes;
  bool then_half_close = false;
};

// Puts each part in turn into the server's receive queues while it is stopped, and lets it go on
// only once every byte and end of stream has been acknowledged, so that its next pass finds them
// all at once and serves them in its own order. False if a send or a shutdown failed or was
// never acknowledged.
inline bool send_in_one_pass(pid_t server, std::initializer_list<PassPart> parts) {
  const Paused paused(server);
  for (const PassPart& part : parts) {
    if (!part.from.send(part.bytes)) return false;
    if (part.then_half_close && ::shutdown(part.from.fd(), SHUT_WR) != 0) return false;
    if (!part.from.wait_delivered()) return false;
  }
  return true;
}

// Sends `bytes` from `c` while the server is stopped, and lets it go on only once they all lie
// in its receive queue, so that its next read takes them together. False if the send failed or
// the bytes were never acknowledged.
inline bool send_in_one_read(pid_t server, Client& c, std::string_view bytes) {
  return send_in_one_pass(server, {{c, bytes}});
}

}  // namespace parlet::test
