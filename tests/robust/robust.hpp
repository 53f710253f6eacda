// Support for the fault, model and load tests: process limits, memory figures from /proc, the
// framing models of both servers, and the marker handshake that proves a chunk was read alone.
// No test framework in here.
// SPDX-License-Identifier: MIT
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstdlib>
#include <iterator>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "tests/harness.hpp"

namespace parlet::test {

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

// Raises this process's soft descriptor limit to `want` or to the hard limit, whichever is
// lower; returns the soft limit now in force. Servers started afterwards inherit it.
inline rlim_t raise_fd_limit(rlim_t want) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < want) {
    lim.rlim_cur = lim.rlim_max == RLIM_INFINITY || lim.rlim_max > want ? want : lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ::getrlimit(RLIMIT_NOFILE, &lim);
  }
  return lim.rlim_cur;
}

// Sets the soft limit of `resource` for the running process `pid`, keeping its hard limit.
inline bool lower_soft_limit(pid_t pid, __rlimit_resource resource, rlim_t soft) {
  rlimit old{};
  if (::prlimit(pid, resource, nullptr, &old) != 0) return false;
  const rlimit now{soft, old.rlim_max};
  return ::prlimit(pid, resource, &now, nullptr) == 0;
}

// Sets an environment variable for the servers started while it lives, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The state letter of /proc/PID/stat ('T' once stopped), or 0 when the process has gone.
inline char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t at = text.rfind(')');
  return at == std::string::npos || at + 2 >= text.size() ? '\0' : text[at + 2];
}

// What the list relay sends the others for one read from client `id`: the read is text up to
// its first zero byte, cut after every line feed, each non-empty piece behind the prefix.
inline std::string list_model_read(int id, std::string_view chunk) {
  std::string out;
  std::string_view text = chunk.substr(0, chunk.find('\0'));
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::size_t len = end == std::string_view::npos ? text.size() : end + 1;
    out += relayed(id, text.substr(0, len));
    text.remove_prefix(len);
  }
  return out;
}

// The table relay's view of one client: every byte stored since its last relayed line, those
// after a zero byte included, because a later read writes from the first zero on and the bytes
// beyond what it writes are still there. A relayed line is what was stored up to the first zero.
struct TableModel {
  static constexpr std::size_t kPendingMax = 1023;
  std::string stored;

  static std::string line(int id, std::string_view text) {
    return relayed(id, text.substr(0, text.find('\0'))) + "\n";
  }

  // What the others receive for one read from client `id`.
  std::string read(int id, std::string_view chunk) {
    std::string out;
    std::size_t pos = std::min(stored.find('\0'), stored.size());
    if (pos > kPendingMax) pos = kPendingMax;
    for (const char byte : chunk) {
      if (byte == '\n') {
        out += line(id, std::string_view(stored).substr(0, pos));
        stored.clear();
        pos = 0;
        continue;
      }
      if (pos == kPendingMax) {
        // Full without a line feed: relayed as it stands, and the byte starts a new line.
        out += line(id, stored);
        stored.clear();
        pos = 0;
      }
      if (pos < stored.size()) {
        stored[pos] = byte;
      } else {
        stored.push_back(byte);
      }
      ++pos;
    }
    return out;
  }
};

// Proves that the server has read everything `sender` sent before this call, each chunk alone:
// `marker_sender` (read after the sender in every pass) sends two marker lines, one after the
// other has reached `watcher`. The first marker was read in some pass P; the second is sent
// after P relayed the first, so it is read in a pass whose wait began after the sender's bytes
// had arrived, and in that pass the sender, if still unread, is read before the marker. So
// everything the sender's bytes produce reaches `watcher` before the second marker: either
// before or after the first marker, never split by it, because one read's output is contiguous.
// Returns what `watcher` received besides the two markers, or none when a marker never came.
inline std::optional<std::string> flush_with_markers(Client& watcher, Client& marker_sender,
                                                     int marker_id, const std::string& tag) {
  const std::string first = tag + "a\n";
  const std::string second = tag + "b\n";
  const std::string first_seen = relayed(marker_id, first);
  const std::string second_seen = relayed(marker_id, second);
  if (!marker_sender.send(first)) return std::nullopt;
  quick_ack(marker_sender.fd());
  quick_ack(watcher.fd());
  auto got = watcher.take_through(first_seen);
  if (!got) return std::nullopt;
  if (!marker_sender.send(second)) return std::nullopt;
  quick_ack(marker_sender.fd());
  quick_ack(watcher.fd());
  auto rest = watcher.take_through(second_seen);
  if (!rest) return std::nullopt;
  std::string out = *got;
  out.erase(out.size() - first_seen.size());
  // Whatever followed the first marker came from the same one read.
  if (!out.empty() && rest->size() > second_seen.size()) return std::nullopt;
  out += rest->substr(0, rest->size() - second_seen.size());
  return out;
}

// Printable bytes for a failure message: control bytes and zero bytes escaped.
inline std::string escaped(std::string_view bytes, std::size_t max = 400) {
  std::string out;
  for (const char ch : bytes.substr(0, max)) {
    const auto b = static_cast<unsigned char>(ch);
    if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == 0) {
      out += "\\0";
    } else if (b < 0x20 || b >= 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += ch;
    }
  }
  if (bytes.size() > max) out += "...(" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

}  // namespace parlet::test
