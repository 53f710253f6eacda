// Descriptors and loopback ports for the tests and the bench: a move-only descriptor owner, waits
// with a deadline, free and occupied ports, one connection attempt with its options, and a reader
// that falls behind on purpose. No test framework in here.
// SPDX-License-Identifier: MIT
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace parlet::test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The default deadline for anything a test waits for; generous so a loaded machine or a
// sanitizer build never fails a test that is right.
inline constexpr auto kPatience = 10s;

// A move-only owner of one descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over: it is no longer closed here.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

inline int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until `fd` has `events`; false at the deadline.
inline bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// The bytes `fd` has sent that its peer has not acknowledged yet; -1 when that cannot be told.
inline int unacknowledged(int fd) {
  int n = 0;
  return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

// 127.0.0.1:port; port 0 lets the system choose at bind.
inline sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

// A port that nothing listens on now: bound once by the system's choice and released. Never
// connected, so it leaves no TIME_WAIT behind.
inline int free_port() {
  Fd s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr = loopback(0);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  socklen_t len = sizeof addr;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// True when nothing holds 127.0.0.1:port now (a bind to it succeeds). The probe is never
// connected, so it leaves no TIME_WAIT behind.
inline bool port_is_free(int port) {
  const Fd s(::socket(AF_INET, SOCK_STREAM, 0));
  const sockaddr_in addr = loopback(port);
  return ::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// A socket bound to a free loopback port and listening there, as another program would hold it;
// its port, or -1.
inline std::pair<Fd, int> occupied_port() {
  Fd s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.get(), 1) != 0 ||
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return {Fd(), -1};
  }
  return {std::move(s), ntohs(addr.sin_port)};
}

// Holds, for its life, an exclusive lock named after a fixed port, so that the tests which need
// that very port (rather than a free one) take turns when the suite runs in parallel.
class PortLock {
 public:
  explicit PortLock(int port)
      : fd_(::open(("/tmp/parlet-port-" + std::to_string(port) + ".lock").c_str(),
                   O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    if (fd_.valid()) ::flock(fd_.get(), LOCK_EX);
  }

 private:
  Fd fd_;
};

// One connection attempt to 127.0.0.1:port; an invalid Fd when refused. A `receive_buffer` of
// more than 0 is set before connecting, so the window the connection offers stays that small;
// so is a `max_segment`, the largest segment the peer may send on it.
inline Fd connect_once(int port, int receive_buffer = 0, int max_segment = 0) {
  Fd s(::socket(AF_INET, SOCK_STREAM, 0));
  if (receive_buffer > 0 &&
      ::setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer) != 0) {
    return Fd();
  }
  if (max_segment > 0 &&
      ::setsockopt(s.get(), IPPROTO_TCP, TCP_MAXSEG, &max_segment, sizeof max_segment) != 0) {
    return Fd();
  }
  const sockaddr_in addr = loopback(port);
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return Fd();
  return s;
}

// Reads from `fd` as a client that falls behind does: at most `chunk` bytes every `every` (as
// they come when `every` is zero), `budget` bytes in all, until its connection ends or `stop` is
// set; what it reads is thrown away, and counted in `progress` as it comes when one is given.
// Returns how many bytes it read. Meant for a thread of its own, one per such client.
inline std::size_t read_paced(int fd, std::size_t budget, std::size_t chunk,
                              std::chrono::milliseconds every, const std::atomic<bool>& stop,
                              std::atomic<std::size_t>* progress = nullptr) {
  std::vector<char> buf(chunk);
  std::size_t got = 0;
  for (auto next = Clock::now(); !stop && got < budget; next += every) {
    if (every.count() > 0) std::this_thread::sleep_until(next);
    for (std::size_t taken = 0; taken < chunk && got < budget && !stop;) {
      pollfd p{fd, POLLIN, 0};
      // Woken now and then to see `stop`, and to let the next slot begin.
      if (::poll(&p, 1, 50) <= 0) break;
      const ssize_t n = ::recv(fd, buf.data(), std::min(chunk - taken, budget - got), MSG_DONTWAIT);
      if (n == 0) return got;
      if (n > 0) {
        taken += static_cast<std::size_t>(n);
        got += static_cast<std::size_t>(n);
        if (progress != nullptr) *progress += static_cast<std::size_t>(n);
      }
    }
  }
  return got;
}

// Reads and throws away whatever arrives on `fds` until `stop` is set, as clients that keep up
// but whose bytes nobody checks; a descriptor whose connection has ended is left out from then
// on. Meant for a thread of its own.
inline void discard_until(const std::vector<int>& fds, const std::atomic<bool>& stop) {
  std::vector<pollfd> waiting;
  for (const int fd : fds) waiting.push_back(pollfd{fd, POLLIN, 0});
  std::vector<char> buf(1 << 16);
  while (!stop) {
    // Woken now and then to see `stop`.
    if (::poll(waiting.data(), waiting.size(), 50) <= 0) continue;
    for (pollfd& p : waiting) {
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      if (::recv(p.fd, buf.data(), buf.size(), MSG_DONTWAIT) == 0) p.fd = -1;
    }
  }
}

// Sends every chunk at once, never held back for an acknowledgement, so a chunk sent before a
// marker is in the server's socket before the marker is.
inline void no_delay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Acknowledges what arrives at once rather than after the delayed-acknowledgement timer. The
// server does not disable Nagle's algorithm, so its next small text to a client waits for the
// acknowledgement of the last; a client that has just sent is in interactive mode, where that
// acknowledgement comes only with the timer, some 40 ms later. The kernel leaves quick mode by
// itself, so this is set again after every send.
inline void quick_ack(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

}  // namespace parlet::test
