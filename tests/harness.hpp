// Test and benchmark support: starts a real server binary on a free loopback port and talks to
// it as clients do, with a deadline on every wait. No test framework in here, so the bench can
// use it too.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// A port that nothing listens on now: bound once by the system's choice and released. Never
// connected, so it leaves no TIME_WAIT behind.
inline int free_port() {
  Fd s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  socklen_t len = sizeof addr;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// One connection attempt to 127.0.0.1:port; an invalid Fd when refused.
inline Fd connect_once(int port) {
  Fd s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fd();
  return s;
}

// A started server process, killed and reaped when its owner goes.
class Process {
 public:
  Process() = default;
  Process(Process&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        err_(std::move(other.err_)),
        status_(other.status_) {}
  Process& operator=(Process&&) = delete;
  ~Process() { kill(); }

  // Starts `path` with `args`, its standard error on a pipe that stderr_text() reads.
  static Process spawn(const std::string& path, const std::vector<std::string>& args) {
    Process p;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return p;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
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

 private:
  Fd fd_;
  std::string got_;
  bool eof_ = false;
};

inline std::string arrived(int id) {
  return "server: client " + std::to_string(id) + " just arrived\n";
}
inline std::string left(int id) { return "server: client " + std::to_string(id) + " just left\n"; }
inline std::string relayed(int id, std::string_view text) {
  return "client " + std::to_string(id) + ": " + std::string(text);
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
      Session s(Process::spawn(binary, {std::to_string(port)}), port);
      if (!s.server_.running()) return std::nullopt;
      while (Clock::now() < deadline) {
        Fd fd = connect_once(port);
        if (fd.valid()) {
          s.clients_.emplace_back(std::move(fd));
          return s;
        }
        // The port was taken between free_port and bind: try another.
        if (s.server_.wait_exit(Clock::now()).has_value()) break;
        ::usleep(1000);  // polling for the listening socket to appear
      }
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

  // Connects the next client and waits until every earlier open client has its arrival notice.
  // Returns its id, or -1 if some earlier client never saw it.
  int add() {
    const int id = static_cast<int>(clients_.size());
    clients_.emplace_back(connect_once(port_));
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

}  // namespace parlet::test
