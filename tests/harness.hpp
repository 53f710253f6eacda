// Test and benchmark support: starts a real server binary on a free loopback port and talks to
// it as clients do, with a deadline on every wait. No test framework in here, so the bench can
// use it too.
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
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/proc.hpp"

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
      : pid_(std::exchange(other.pid_, -1)), err_(std::move(other.err_)), status_(other.status_) {}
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

// A connection to 127.0.0.1:port whose receive buffer was set to `bytes` before connecting, so
// the window it offers stays that small; an invalid Fd when refused.
inline Fd connect_with_rcvbuf(int port, int bytes) {
  Fd s(::socket(AF_INET, SOCK_STREAM, 0));
  if (::setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) return Fd();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fd();
  return s;
}

// Reads from all the given clients at once, whichever has bytes, until each holds at least the
// count paired with it. A server hands each recipient a whole text and cuts off one that stops
// taking it, so a test that waited on one client while another's buffer filled would get that
// other cut off. False at the deadline, or when a client short of its count has ended.
inline bool read_until(std::initializer_list<std::pair<Client*, std::size_t>> wants,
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

// Sets the soft limit of `resource` for a running process, keeping its hard limit. False when
// the soft limit would exceed the hard one or the system refuses.
inline bool set_soft_limit(pid_t pid, int which, rlim_t soft) {
  const auto resource = static_cast<__rlimit_resource>(which);
  rlimit old{};
  if (::prlimit(pid, resource, nullptr, &old) != 0) return false;
  if (old.rlim_max != RLIM_INFINITY && soft > old.rlim_max) return false;
  const rlimit now{soft, old.rlim_max};
  return ::prlimit(pid, resource, &now, nullptr) == 0;
}

// The bytes of address space the process has mapped now; 0 when its record cannot be read.
inline std::size_t mapped_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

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

// One TCP socket over IPv4 that a process holds.
struct TcpSocket {
  int fd = -1;  // its descriptor in that process
  int local_port = 0;
  int remote_port = 0;  // 0 while listening
  bool listening = false;
};

// The process's TCP sockets over IPv4: its socket descriptors matched, by inode, with the
// system's table of connections.
inline std::vector<TcpSocket> tcp_sockets(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::map<unsigned long, int> fd_of_inode;
  for (const int fd : open_descriptors(pid)) {
    std::error_code ec;
    const std::string target =
        std::filesystem::read_symlink(proc + "/fd/" + std::to_string(fd), ec).string();
    if (ec || !target.starts_with("socket:[")) continue;
    fd_of_inode[std::stoul(target.substr(8))] = fd;
  }
  std::vector<TcpSocket> sockets;
  std::ifstream table(proc + "/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  const auto port_of = [](const std::string& address) {
    return static_cast<int>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
  };
  while (std::getline(table, line)) {
    // sl local remote state tx:rx tr:when retransmits uid timeout inode ...
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    const auto it = fd_of_inode.find(inode);
    if (it == fd_of_inode.end()) continue;
    sockets.push_back(TcpSocket{it->second, port_of(local), port_of(remote), state == "0A"});
  }
  return sockets;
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

// A descriptor of this process for the same open socket as descriptor `fd` of `pid`.
inline Fd borrow_descriptor(pid_t pid, int fd) {
  // By system call number: this C library's declarations of the two lack C linkage in C++.
  const Fd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!process.valid()) return Fd();
  return Fd(static_cast<int>(::syscall(SYS_pidfd_getfd, process.get(), fd, 0)));
}

// Gives every connection that the server accepts from now on a receive buffer of at least
// `bytes`, by setting it on the server's listening socket, whose accepted connections inherit
// it. Then a long text sent while the server is paused lies whole in its receive queue, and
// one read takes all of it. False when the system does not allow it.
inline bool widen_server_receive(pid_t server, int bytes) {
  for (const TcpSocket& s : tcp_sockets(server)) {
    if (!s.listening) continue;
    const Fd listener = borrow_descriptor(server, s.fd);
    if (!listener.valid()) return false;
    // The system doubles what it is given, for its own bookkeeping, and caps the plain option;
    // the forced one, for a privileged user, is not capped.
    ::setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    int got = 0;
    socklen_t len = sizeof got;
    ::getsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &got, &len);
    if (got < bytes) {
      ::setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
      ::getsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &got, &len);
    }
    return got >= bytes;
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

// Stops a process for the life of this object. Everything sent to it meanwhile waits for it
// together, so its next wait finds all of it readable at once and one pass serves it, in the
// server's own order.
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

// Sends `bytes` from `c` while the server is stopped, and lets it go on only once they all lie
// in its receive queue, so that its next read takes them together. False if the send failed or
// the bytes were never acknowledged.
inline bool send_in_one_read(pid_t server, Client& c, std::string_view bytes) {
  const Paused paused(server);
  return c.send(bytes) && c.wait_delivered();
}

// True when nothing holds 127.0.0.1:port now (a bind to it succeeds). The probe is never
// connected, so it leaves no TIME_WAIT behind.
inline bool port_is_free(int port) {
  const Fd s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return ::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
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

// A socket bound to a free loopback port and listening there, as another program would hold it;
// its port, or -1.
inline std::pair<Fd, int> occupied_port() {
  Fd s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.get(), 1) != 0 ||
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return {Fd(), -1};
  }
  return {std::move(s), ntohs(addr.sin_port)};
}

// Raises this process's own soft limit on descriptors to its hard limit, which the servers it
// starts inherit; the new soft limit.
inline rlim_t raise_descriptor_limit() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // An unlimited hard limit is still bounded by the system's own ceiling on descriptors.
  lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? 65536 : lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  ::getrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_cur;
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

#if defined(PARLET_LIST_BIN) && defined(PARLET_TABLE_BIN)
// The two relays under test, by the names that test names carry.
struct Relay {
  const char* name;
  const char* path;
  bool is_table;
};
inline constexpr Relay kListRelay{"List", PARLET_LIST_BIN, false};
inline constexpr Relay kTableRelay{"Table", PARLET_TABLE_BIN, true};
// How test output shows a relay: its name rather than its bytes.
inline void PrintTo(const Relay& relay, std::ostream* os) { *os << relay.name; }
#endif

}  // namespace parlet::test
