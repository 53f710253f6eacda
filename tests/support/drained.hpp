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
#include <functional>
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
  explicit Drained(int fd) : Drained(fd, std::vector<std::string>()) {}
  // As above, and notes when `watched` first arrives (watched_at): the reader thread sees it as
  // it comes, where another thread that looked now and then would see it late.
  Drained(int fd, std::string watched)
      : Drained(fd, std::vector<std::string>{std::move(watched)}) {}
  // As above for each of several texts, watched_at(i) for the i-th.
  Drained(int fd, std::vector<std::string> watched)
      : fd_(fd),
        watched_(std::move(watched)),
        watched_at_(watched_.size()),
        thread_([this] { run(); }) {}
  // Hands each chunk to `take` on the reader thread as it comes, keeping none of it (got() stays
  // empty): a reader of a long run, whose bytes would not fit in memory.
  Drained(int fd, std::function<void(std::string_view)> take)
      : fd_(fd), take_(std::move(take)), thread_([this] { run(); }) {}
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
  // When the i-th watched text first arrived; none until it has.
  std::optional<Clock::time_point> watched_at(std::size_t i = 0) const {
    const Clock::rep at = i < watched_at_.size() ? watched_at_[i].load() : 0;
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
      if (n > 0 && take_) {
        take_(std::string_view(buf, static_cast<std::size_t>(n)));
        size_ += static_cast<std::size_t>(n);
      } else if (n > 0) {
        const std::lock_guard<std::mutex> lock(mutex_);
        const std::size_t before = got_.size();
        got_.append(buf, static_cast<std::size_t>(n));
        size_ = got_.size();
        for (std::size_t i = 0; i < watched_.size(); ++i) {
          const std::string& text = watched_[i];
          // Only the new bytes, and the tail before them that the text could straddle.
          if (!text.empty() && watched_at_[i] == 0 &&
              got_.find(text, before - std::min(before, text.size() - 1)) != std::string::npos) {
            watched_at_[i] = Clock::now().time_since_epoch().count();
          }
        }
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        ended_ = true;
        return;
      }
    }
  }

  int fd_;
  const std::vector<std::string> watched_;
  std::vector<std::atomic<Clock::rep>> watched_at_;
  const std::function<void(std::string_view)> take_;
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

// `group` dealt out into `count` shares, each every count-th member; none empty.
template <class T>
std::vector<std::vector<T>> shares_of(const std::vector<T>& group, std::size_t count) {
  std::vector<std::vector<T>> shares(std::min(std::max<std::size_t>(count, 1), group.size()));
  for (std::size_t i = 0; i < group.size(); ++i) shares[i % shares.size()].push_back(group[i]);
  return shares;
}

// Reads `group` on `count` threads of `readers`, each its share, keeping what comes, until
// `readers` is stopped: clients that keep up by construction and whose bytes are checked
// afterwards. Only those threads touch the clients until then.
inline void read_in_threads(ReaderThreads& readers, const std::vector<Client*>& group,
                            std::size_t count) {
  for (std::vector<Client*>& share : shares_of(group, count)) {
    readers.threads.emplace_back([share = std::move(share), &stop = readers.stop] {
      // Woken every 10 ms to see `stop`.
      while (!stop) read_any(share, std::chrono::milliseconds(10));
    });
  }
}

// Reads `fds` on `count` threads of `readers`, each its share, throwing the bytes away
// (discard_until), until `readers` is stopped: clients that must keep up but whose bytes nobody
// checks.
inline void drain_in_threads(ReaderThreads& readers, const std::vector<int>& fds,
                             std::size_t count) {
  for (std::vector<int>& share : shares_of(fds, count)) {
    readers.threads.emplace_back(
        [share = std::move(share), &stop = readers.stop] { discard_until(share, stop); });
  }
}

}  // namespace parlet::test
