// Readers that keep up by construction, for the tests of what the relay does while it waits for
// recipients and for the stall probe: each reads one client's connection on a thread of its own,
// as fast as bytes come, so that a pass's texts never wait for this process to get round to them.
// SPDX-License-Identifier: MIT
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/session.hpp"
#include "tests/support/sockets.hpp"

namespace parlet::test {

// Reads `fd` on a thread of its own into got() until stopped or the connection ends. The
// descriptor stays with its Client; the Client reads nothing of it meanwhile.
class Drained {
 public:
  explicit Drained(int fd) : Drained(fd, std::string()) {}
  // As above, and notes when `watched` first arrives (watched_at): the reader thread sees it as
  // it comes, where another thread that looked now and then would see it late.
  Drained(int fd, std::string watched)
      : fd_(fd), watched_(std::move(watched)), thread_([this] { run(); }) {}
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

  // How often `text` occurs in what has come so far, while the thread may still be reading.
  std::size_t count_so_far(std::string_view text) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::size_t count = 0;
    for (std::size_t at = got_.find(text); at != std::string::npos; at = got_.find(text, at + 1)) {
      ++count;
    }
    return count;
  }
  // When the watched text first arrived; none until it has.
  std::optional<Clock::time_point> watched_at() const {
    const Clock::rep at = watched_at_;
    if (at == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(at));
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
        const std::size_t before = got_.size();
        got_.append(buf, static_cast<std::size_t>(n));
        size_ = got_.size();
        // Only the new bytes, and the tail before them that the text could straddle.
        if (!watched_.empty() && watched_at_ == 0 &&
            got_.find(watched_, before - std::min(before, watched_.size() - 1)) !=
                std::string::npos) {
          watched_at_ = Clock::now().time_since_epoch().count();
        }
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        ended_ = true;
        return;
      }
    }
  }

  int fd_;
  const std::string watched_;
  std::atomic<Clock::rep> watched_at_{0};
  mutable std::mutex mutex_;
  std::string got_;
  std::atomic<std::size_t> size_{0};
  std::atomic<bool> ended_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Threads that read until `stop` is set, each handed the flag; stopped and joined when this goes
// (or join() is called), so that an early return leaves none reading a closed descriptor.
struct ReaderThreads {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;

  ReaderThreads() = default;
  ReaderThreads(const ReaderThreads&) = delete;
  ReaderThreads& operator=(const ReaderThreads&) = delete;
  ~ReaderThreads() { join(); }
  void join() {
    stop = true;
    for (std::thread& t : threads) {
      if (t.joinable()) t.join();
    }
  }
};

// Reads whatever any client of `group` has, waiting up to `wait` for the first bytes; a client
// whose connection has ended is left out.
inline void read_any(const std::vector<Client*>& group, std::chrono::milliseconds wait) {
  std::vector<pollfd> fds;
  for (const Client* c : group) fds.push_back(pollfd{c->eof() ? -1 : c->fd(), POLLIN, 0});
  if (::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) <= 0) return;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents != 0) group[i]->read_some(Clock::now());
  }
}

// Reads `group` on `count` threads of `readers`, each every count-th client, keeping what comes,
// until `readers` is stopped: clients that keep up by construction and whose bytes are checked
// afterwards. Only those threads touch the clients until then.
inline void read_in_threads(ReaderThreads& readers, const std::vector<Client*>& group,
                            std::size_t count) {
  for (std::size_t t = 0; t < count; ++t) {
    std::vector<Client*> share;
    for (std::size_t i = t; i < group.size(); i += count) share.push_back(group[i]);
    readers.threads.emplace_back([share, &stop = readers.stop] {
      // Woken every 10 ms to see `stop`.
      while (!stop) read_any(share, std::chrono::milliseconds(10));
    });
  }
}

}  // namespace parlet::test
