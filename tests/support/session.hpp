// Clients and sessions against a real server binary on a free loopback port: descriptors and
// processes owned by RAII, reads with a deadline on every wait, the marker handshake. No test
// framework in here, so the bench can use it too.
// SPDX-License-Identifier: MIT
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// The wire texts (arrived, left, relayed) come from the model, which owns them.
#include "tests/support/framing_model.hpp"

extern char** environ;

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

// A started server process, killed and reaped when its owner goes.
class Process {
 public:
  Process() = default;
  Process(Process&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), err_(std::move(other.err_)), status_(other.status_) {}
  Process& operator=(Process&&) = delete;
  ~Process() { kill(); }

  // What the started process gets as its standard descriptors.
  enum class Standard {
    kErrorPiped,       // standard error on a pipe that stderr_text() reads
    kErrorToDeadPipe,  // standard error on a pipe whose reading end is already closed
    kAllClosed,        // descriptors 0, 1 and 2 all closed
  };

  // Starts `path` with `args`; by default its standard error goes to a pipe that stderr_text()
  // reads.
  static Process spawn(const std::string& path, const std::vector<std::string>& args,
                       Standard standard = Standard::kErrorPiped) {
    Process p;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return p;
    if (standard == Standard::kErrorToDeadPipe) {
      ::close(pipe_fds[0]);
      pipe_fds[0] = -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (standard == Standard::kAllClosed) {
      for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addclose(&actions, fd);
    } else {
      posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
      p.pid_ = pid;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    p.err_.reset(pipe_fds[0]);
    return p;
  }

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !status_; }

  // Waits for the process to end by itself; its wait status, or none at the deadline.
  std::optional<int> wait_exit(Clock::time_point deadline) {
    while (!status_ && pid_ > 0) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        status_ = status;
        break;
      }
      if (r < 0 || Clock::now() >= deadline) break;
      ::usleep(2000);  // polling the child's state, not waiting for the server to catch up
    }
    return status_;
  }

  // Everything the process wrote to standard error until it closed it (it ended).
  std::string stderr_text(Clock::time_point deadline) {
    std::string text;
    char buf[512];
    while (err_.valid() && wait_for(err_.get(), POLLIN, deadline)) {
      const ssize_t n = ::read(err_.get(), buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
  }

  void kill() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      status_ = status;
    }
  }

 private:
  pid_t pid_ = -1;
  Fd err_;
  std::optional<int> status_;
};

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
  // Room for `n` bytes of what arrives, made before a flood: growing a buffer of megabytes as the
  // bytes come copies it again and again, and a reader that must keep up cannot spend that time.
  void reserve(std::size_t n) { got_.reserve(n); }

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
      int queued = 0;
      if (::ioctl(fd_.get(), SIOCOUTQ, &queued) != 0) return false;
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

// `n` bytes of lower-case letters in a cycle that `seed` shifts, so that texts cut apart or put
// together in the wrong order show up in a comparison.
inline std::string patterned(std::size_t n, int seed = 0) {
  std::string text(n, 'a');
  for (std::size_t i = 0; i < n; ++i) {
    text[i] = static_cast<char>('a' + (i + static_cast<std::size_t>(seed)) % 26);
  }
  return text;
}

// The texts one after the other.
inline std::string joined(const std::vector<std::string>& texts) {
  std::string all;
  for (const std::string& text : texts) all += text;
  return all;
}

// `text` `count` times over.
inline std::string repeated(std::string_view text, std::size_t count) {
  std::string all;
  all.reserve(text.size() * count);
  for (std::size_t i = 0; i < count; ++i) all += text;
  return all;
}

// Takes `text` out of `stream` once; false when it is not there.
inline bool remove_once(std::string& stream, std::string_view text) {
  const std::size_t at = stream.find(text);
  if (at == std::string::npos) return false;
  stream.erase(at, text.size());
  return true;
}

// Printable bytes for a failure message: control bytes and zero bytes escaped, at most `max`
// of them shown.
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
