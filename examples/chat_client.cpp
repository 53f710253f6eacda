// A sample client for people who write their own: it prints what a parlet server on 127.0.0.1
// sends as it comes and sends standard input a line at a time; at the end of input it ends its
// sending side, and exits once the server has closed the connection, having read every line.
// SPDX-License-Identifier: MIT
//
// Usage: chat_client PORT. It exits too when the server ends the connection first. Exit status 0
// when the connection has ended, either way; 1 on an error (the connection refused, standard
// output gone); 2 on a wrong command line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// The most read from standard input and not sent yet. Beyond it the input waits in its pipe or
// terminal, so a paste bigger than the server takes in at once costs this program no memory.
constexpr std::size_t kHeldMax = 1 << 20;
// A line longer than this goes out before its line feed has come.
constexpr std::size_t kLineMax = 1 << 16;

// Writes all of `bytes` to `fd`. A write may take part of them, a signal may interrupt it, and
// the descriptor may have been left non-blocking by whoever handed it over.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd room{fd, POLLOUT, 0};
      ::poll(&room, 1, -1);
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

// A socket connected to 127.0.0.1:port, or -1 with errno set.
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  int error = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    error = errno;
    // An interrupted connect goes on in the background: wait for it, then ask how it went.
    if (error == EINTR) {
      pollfd done{fd, POLLOUT, 0};
      while (::poll(&done, 1, -1) < 0 && errno == EINTR) {
      }
      socklen_t len = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
    }
  }
  if (error == 0) return fd;
  ::close(fd);
  errno = error;
  return -1;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "chat_client: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view arg = argc == 2 ? argv[1] : "";
  int port = 0;
  const auto [parsed_to, parse_error] = std::from_chars(arg.data(), arg.data() + arg.size(), port);
  if (argc != 2 || parse_error != std::errc() || parsed_to != arg.data() + arg.size() || port < 1 ||
      port > 65535) {
    std::fprintf(stderr, "usage: chat_client PORT\n");
    return 2;
  }
  // Writing to a connection or a pipe that has ended must fail with EPIPE, not end the program.
  ::signal(SIGPIPE, SIG_IGN);
  const int server = connect_to(port);
  if (server < 0) fail("connecting to 127.0.0.1");
  // Sends never block: while one waited for room nothing would read what the server sends, and
  // the server cuts off a client that takes nothing of what it is owed for a second.
  if (::fcntl(server, F_SETFL, ::fcntl(server, F_GETFL) | O_NONBLOCK) != 0) fail("the socket");

  std::string held;       // read from standard input, not sent yet
  std::size_t ready = 0;  // how much of `held` may go: whole lines, or everything at the end
  bool input_open = true;
  bool sending = true;
  char buf[65536];
  for (;;) {
    pollfd fds[2] = {
        {server, static_cast<short>(POLLIN | (ready > 0 ? POLLOUT : 0)), 0},
        {input_open && held.size() < kHeldMax ? STDIN_FILENO : -1, POLLIN, 0},
    };
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(server, buf, sizeof buf, 0);
      if (n > 0) {
        if (!write_all(STDOUT_FILENO, {buf, static_cast<std::size_t>(n)})) {
          fail("standard output");
        }
      } else if (n == 0 || errno == ECONNRESET) {
        return 0;  // the server's end: its answer to ours, or its own
      } else if (errno != EINTR && errno != EAGAIN) {
        fail("receiving");
      }
    }
    if ((fds[0].revents & POLLOUT) && ready > 0) {
      const ssize_t n = ::send(server, held.data(), ready, MSG_NOSIGNAL);
      if (n > 0) {
        held.erase(0, static_cast<std::size_t>(n));
        ready -= static_cast<std::size_t>(n);
      } else if (errno == EPIPE || errno == ECONNRESET) {
        // The server has gone; what it sent before that still comes in through recv.
        held.clear();
        ready = 0;
        input_open = false;
      } else if (errno != EINTR && errno != EAGAIN) {
        fail("sending");
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n > 0) {
        // Input goes out a line at a time: parlet_list relays every read at once, so a line sent
        // in two pieces could reach the others as two texts, each behind the prefix.
        const std::string_view got(buf, static_cast<std::size_t>(n));
        const std::size_t last = got.rfind('\n');
        if (last != std::string_view::npos) ready = held.size() + last + 1;
        held += got;
        if (held.size() - ready > kLineMax) ready = held.size();
      } else if (n == 0) {
        input_open = false;  // a last line without a line feed goes as it is
        ready = held.size();
      } else if (errno != EINTR && errno != EAGAIN) {
        fail("standard input");
      }
    }
    if (!input_open && held.empty() && sending) {
      // Everything read is in the socket now; the end goes out behind it. Once the server has
      // read up to the end it announces the departure and closes, and recv sees that above.
      ::shutdown(server, SHUT_WR);
      sending = false;
    }
  }
}
