// Readers that keep up by construction, for the tests of what the relay does while it waits for
// recipients: each reads one client's connection on a thread of its own, as fast as bytes come,
// so that a pass's texts never wait for this process to get round to them.
// SPDX-License-Identifier: MIT
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "tests/support/session.hpp"

namespace parlet::test {

// Reads `fd` on a thread of its own into got() until stopped or the connection ends. The
// descriptor stays with its Client; the Client reads nothing of it meanwhile.
class Drained {
 public:
  explicit Drained(int fd) : fd_(fd), thread_([this] { run(); }) {}
  Drained(const Drained&) = delete;
  Drained& operator=(const Drained&) = delete;
  ~Drained() { stop(); }

  // Stops reading; got() is then what arrived until now, and the Client may read again.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Valid once stopped, or once size() shows it complete.
  const std::string& got() const { return got_; }
  std::size_t size() const { return size_; }
  bool ended() const { return ended_; }
  // Where `text` is in what has come so far, while the thread may still be reading.
  std::size_t got_so_far_find(std::string_view text) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return got_.find(text);
  }

  // Waits until at least `n` bytes have come or the connection ended; false at the deadline.
  bool wait_for_size(std::size_t n, Clock::time_point deadline) const {
    while (size_ < n && !ended_) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(1ms);  // polling the reader thread's count
    }
    return size_ >= n;
  }

 private:
  void run() {
    char buf[65536];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Woken now and then to see `stop_`.
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        const std::lock_guard<std::mutex> lock(mutex_);
        got_.append(buf, static_cast<std::size_t>(n));
        size_ = got_.size();
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        ended_ = true;
        return;
      }
    }
  }

  int fd_;
  mutable std::mutex mutex_;
  std::string got_;
  std::atomic<std::size_t> size_{0};
  std::atomic<bool> ended_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace parlet::test
