// The client/session fixture against a real server binary on a free loopback port: clients
// that keep what they receive, reads with a deadline on every wait, each newcomer settled, the
// marker handshake, and a text sent again until it is seen. No test framework in here, so the
// bench can use it too.
// SPDX-License-Identifier: MIT
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// The wire texts (arrived, left, relayed) come from the model, which owns them.
#include "tests/support/framing_model.hpp"
#include "tests/support/process.hpp"
#include "tests/support/sockets.hpp"

namespace parlet::test {

// One client connection with everything it has received so far.
class Client {
 public:
  Client() = default;
  explicit Client(Fd fd) : fd_(std::move(fd)) {}

  int fd() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }
  void close() { fd_.reset(); }
  // What has arrived and not been taken yet.
  const std::string& pending() const { return got_; }
  bool eof() const { return eof_; }

  // Sends all of `bytes`; false if the connection would not take them.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads what is there now, waiting up to the deadline for the first byte. False when nothing
  // came (the deadline passed or the connection ended).
  bool read_some(Clock::time_point deadline) {
    if (eof_ || !wait_for(fd_.get(), POLLIN, deadline)) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) {
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) eof_ = true;
      return false;
    }
    got_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  // Reads whatever comes until `end`, keeping it, and returns only then, even once the
  // connection has ended: a pause in a paced test spent keeping this client drained.
  void read_for(Clock::time_point end) {
    while (Clock::now() < end) {
      if (!read_some(end) && eof_) std::this_thread::sleep_until(end);
    }
  }

  // Reads until at least `n` bytes have arrived, then takes exactly `n`. What it has when the
  // deadline passes or the connection ends is taken instead, so a shortfall shows in a compare.
  std::string take(std::size_t n, Clock::time_point deadline = Clock::now() + kPatience) {
    while (got_.size() < n && (read_some(deadline) || (!eof_ && Clock::now() < deadline))) {
    }
    const std::size_t k = std::min(n, got_.size());
    std::string out = got_.substr(0, k);
    got_.erase(0, k);
    return out;
  }

  // Takes everything that has arrived so far, reading nothing more.
  std::string take_pending() { return std::exchange(got_, std::string()); }
  // Room for `n` bytes of what arrives, made before a flood and written once: growing a buffer of
  // megabytes as the bytes come copies it again and again, and the first write to each of its
  // pages faults, and a reader that must keep up cannot spend that time.
  void reserve(std::size_t n) {
    const std::size_t had = got_.size();
    got_.resize(std::max(had, n));
    got_.resize(had);
  }

  // Reads until `text` has arrived and takes everything up to and including it; none if it
  // never came.
  std::optional<std::string> take_through(std::string_view text,
                                          Clock::time_point deadline = Clock::now() + kPatience) {
    for (;;) {
      const std::size_t at = got_.find(text);
      if (at != std::string::npos) {
        std::string out = got_.substr(0, at + text.size());
        got_.erase(0, at + text.size());
        return out;
      }
      if (!read_some(deadline) && (eof_ || Clock::now() >= deadline)) return std::nullopt;
    }
  }

  // True once the server has ended this connection (end of stream or reset), reading and
  // keeping whatever came first.
  bool wait_closed(Clock::time_point deadline = Clock::now() + kPatience) {
    while (!eof_ && Clock::now() < deadline) read_some(deadline);
    return eof_;
  }

  // Waits until the peer has acknowledged every byte sent, so they all lie in its receive queue
  // and its next read can take them together; false at the deadline.
  bool wait_delivered(Clock::time_point deadline = Clock::now() + kPatience) const {
    for (;;) {
      const int queued = unacknowledged(fd_.get());
      if (queued < 0) return false;
      if (queued == 0) return true;
      if (Clock::now() >= deadline) return false;
      ::usleep(200);  // polling this socket's own queue, not waiting for the server
    }
  }

  // The port of this end of the connection; -1 when it has none.
  int local_port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
    return ntohs(addr.sin_port);
  }

 private:
  Fd fd_;
  std::string got_;
  bool eof_ = false;
};

// A client and the count of bytes it must come to hold.
using Want = std::pair<Client*, std::size_t>;

// Reads from all the given clients at once, whichever has bytes, until each holds at least the
// count paired with it. A server hands each recipient a whole text and cuts off one that stops
// taking it, so a test that waited on one client while another's buffer filled would get that
// other cut off. False at the deadline, or when a client short of its count has ended.
inline bool read_until(const std::vector<Want>& wants,
                       Clock::time_point deadline = Clock::now() + kPatience) {
  for (;;) {
    std::vector<pollfd> waiting;
    std::vector<Client*> owners;
    for (const auto& [client, count] : wants) {
      if (client->pending().size() >= count) continue;
      if (client->eof()) return false;
      waiting.push_back(pollfd{client->fd(), POLLIN, 0});
      owners.push_back(client);
    }
    if (waiting.empty()) return true;
    const int n = ::poll(waiting.data(), waiting.size(), remaining_ms(deadline));
    if (n == 0) return false;
    if (n < 0 && errno != EINTR) return false;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      if (waiting[i].revents != 0) owners[i]->read_some(Clock::now());
    }
  }
}

// Whether process `pid` holds a socket listening on `port`: one of its descriptors is the inode
// of a listening line of /proc/net/tcp with that local port.
inline bool listens_on(pid_t pid, int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  std::vector<std::string> inodes;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    const std::size_t colon = local.find(':');
    if (state != "0A" || colon == std::string::npos) continue;
    if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.push_back(inode);
  }
  if (inodes.empty()) return false;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(fd_dir, ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), link_ec);
    for (const std::string& inode : inodes) {
      if (!link_ec && target == "socket:[" + inode + "]") return true;
    }
  }
  return false;
}

// A running server and its clients, numbered as the server numbers them. Each new client is
// settled before the call returns: every earlier client still connected has read its arrival
// notice, so the server has it registered and will include it in its next wait.
class Session {
 public:
  // Starts the binary on a free port and connects client 0, retrying until the server listens.
  static std::optional<Session> start(const std::string& binary,
                                      Clock::time_point deadline = Clock::now() + kPatience) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const int port = free_port();
      // A server that ends before it listens most likely found the port taken between
      // free_port and bind: try another.
      if (auto s = adopt(Process::spawn(binary, {std::to_string(port)}), port, deadline)) return s;
    }
    return std::nullopt;
  }

  Session(Session&&) noexcept = default;
  ~Session() {
    // Clients first: a server killed while they are open would leave its port in TIME_WAIT.
    clients_.clear();
    server_.kill();
  }

  Process& server() { return server_; }
  int port() const { return port_; }
  Client& operator[](std::size_t id) { return clients_.at(id); }
  std::size_t size() const { return clients_.size(); }

  // Takes over a server that the caller started and that listens on `port`, and connects
  // client 0.
  static std::optional<Session> adopt(Process server, int port,
                                      Clock::time_point deadline = Clock::now() + kPatience) {
    Session s(std::move(server), port);
    while (s.server_.running() && Clock::now() < deadline) {
      // Only once this very server listens: the port may have gone to another test's server
      // between free_port and its bind, and a connection would then be that one's client.
      if (!listens_on(s.server_.pid(), port)) {
        if (s.server_.wait_exit(Clock::now()).has_value()) break;
        ::usleep(1000);  // polling for the listening socket to appear
        continue;
      }
      Fd fd = connect_once(port);
      if (fd.valid()) {
        s.clients_.emplace_back(std::move(fd));
        return s;
      }
      if (s.server_.wait_exit(Clock::now()).has_value()) break;
      ::usleep(1000);  // polling for the listening socket to appear
    }
    return std::nullopt;
  }

  // Connects the next client and waits until every earlier open client has its arrival notice.
  // Returns its id, or -1 if some earlier client never saw it.
  int add() { return add_connected(connect_once(port_)); }

  // As add(), for a socket the caller connected itself (with options of its own).
  int add_connected(Fd connected) {
    const int id = static_cast<int>(clients_.size());
    clients_.emplace_back(std::move(connected));
    if (!clients_.back().valid()) return -1;
    const std::string notice = arrived(id);
    for (int i = 0; i < id; ++i) {
      Client& c = clients_[static_cast<std::size_t>(i)];
      if (!c.valid()) continue;
      const auto got = c.take_through(notice);
      if (!got || *got != notice) return -1;
    }
    return id;
  }

  // Closes client `id` and waits until every other open client has its departure notice.
  bool leave(int id) {
    clients_.at(static_cast<std::size_t>(id)).close();
    const std::string notice = left(id);
    for (Client& c : clients_) {
      if (!c.valid()) continue;
      const auto got = c.take_through(notice);
      if (!got || *got != notice) return false;
    }
    return true;
  }

 private:
  Session(Process server, int port) : server_(std::move(server)), port_(port) {}

  Process server_;
  int port_ = -1;
  std::vector<Client> clients_;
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

// How long a text sent until seen waits before it goes again: a well-behaved client's pause
// between copies. A copy that goes out while a reader's connection is full misses that reader by
// the delivery rule, and only a later copy can reach it.
inline constexpr auto kCopyEvery = 100ms;

// Sends copy 0, 1, 2... of a text through `send(copy)` (false: it would not go), each
// kCopyEvery after the one before, until `seen()` or the deadline. `seen()` is asked once every
// `poll`, and may read as it asks, so that a reader that must take its bytes at its own pace
// does so while it waits. False when a send failed; whether the text was seen is the caller's to
// ask.
template <class Send, class Seen>
bool send_until_seen(const Send& send, const Seen& seen, Clock::time_point deadline,
                     std::chrono::milliseconds poll = 1ms) {
  std::optional<Clock::time_point> next;
  for (int copy = 0; !seen() && Clock::now() < deadline; std::this_thread::sleep_for(poll)) {
    if (next && Clock::now() < *next) continue;
    if (!send(copy++)) return false;
    next = Clock::now() + kCopyEvery;
  }
  return true;
}

}  // namespace parlet::test
