// parlet_list: the list relay. Clients stand in a heap list in order of arrival, and every read
// is relayed whole before the next one: text after a read's last line feed goes out at once,
// without a line feed of its own.
// SPDX-License-Identifier: MIT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <new>
#include <string_view>

#include "protocol/io.hpp"
#include "protocol/protocol.hpp"

namespace {

namespace io = parlet::io;
namespace proto = parlet::protocol;

// One read takes at most this many bytes; a line of any length within it goes out as one piece.
constexpr std::size_t kReadSize = 420000;

// One accepted connection, from new_client until close_client.
struct client {
  int fd;
  int id;
};

int lsocket = -1;
// Oldest first: clients are read, and texts delivered, in order of arrival.
std::list<client> g_clients;
int g_id = 0;
fd_set rfds;
fd_set wfds;
// The texts of this pass not yet sent; see broadcast and deliver.
io::outbox g_out;

// Writes the text, up to its terminating zero, with one write call; the result is ignored.
void zel_print(int fd, const char* text) {
  const ssize_t ignored = ::write(fd, text, std::strlen(text));
  static_cast<void>(ignored);
}

std::list<client>::iterator close_client(std::list<client>::iterator c);

// Closes the listening socket and every client, so every peer sees its connection end.
void free_all() {
  if (lsocket != -1) ::close(lsocket);
  while (!g_clients.empty()) close_client(g_clients.begin());
}

void deliver();

[[noreturn]] void fatal_error() {
  zel_print(proto::kDiagnosticFd, proto::kFatalError);
  // What was relayed before the failure still goes out: holding it needed no memory.
  deliver();
  free_all();
  std::exit(proto::kFailureStatus);
}

// Creates the listening socket on 127.0.0.1 and the low 16 bits of `port`; no socket option is
// set, so a port still in use (or in TIME_WAIT) fails here.
void init(int port) {
  lsocket = ::socket(AF_INET, SOCK_STREAM, 0);
  if (lsocket == -1) fatal_error();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(proto::kLoopback);
  addr.sin_port = htons(static_cast<std::uint16_t>(port & 0xffff));
  if (::bind(lsocket, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) fatal_error();
  if (::listen(lsocket, proto::kBacklog) != 0) fatal_error();
  if (!io::reserve_spare()) fatal_error();
}

// Registers an accepted descriptor at the tail of the list with the next id.
client& new_client(int fd) {
  g_clients.push_back(client{fd, g_id});
  g_id = proto::id_after(g_id);
  return g_clients.back();
}

// Unlinks and closes a client; returns the one that followed it, so a walk that removes as it
// goes never touches a removed record.
std::list<client>::iterator close_client(std::list<client>::iterator c) {
  io::forget(c->fd);
  ::close(c->fd);
  return g_clients.erase(c);
}

// Sends every listed client that the last wait found writable all the held texts that are not
// about itself, each client by one send, in order of arrival; then nothing is held.
void deliver() {
  if (g_out.count == 0) return;
  for (const client& c : g_clients) {
    if (FD_ISSET(c.fd, &wfds)) io::send_held(c.fd, g_out);
  }
  io::finish_held(g_out);
}

// Hands the text to every listed client but `except` that the last wait found writable. It is
// held with the other texts of the pass and goes out with them, so each recipient gets all of
// a pass's texts by one send rather than one send each; when the held texts fill, they go first.
void broadcast(const client* except, std::string_view text) {
  const int except_fd = except != nullptr ? except->fd : -1;
  for (;;) {
    text.remove_prefix(io::hold_text(g_out, text.data(), text.size(), except_fd));
    if (text.empty()) return;
    deliver();
  }
}

// Detaches the first line of `rest`, line feed included, into `piece`. Both are views into the
// read buffer, so what follows the line is never copied: a read costs time linear in its size
// however many lines it holds. Returns 1 when a line was detached, 0 when `rest` has no line
// feed (then `piece` is empty and `rest` unchanged).
int extract_message(std::string_view& rest, std::string_view& piece) {
  piece = {};
  const std::size_t end = rest.find(proto::kLineEnd);
  if (end == std::string_view::npos) return 0;
  piece = rest.substr(0, end + 1);
  rest.remove_prefix(end + 1);
  return 1;
}

// Joins `first` and then `second` as one text from `sender`, held to go to the others.
void str_join(const client& sender, std::string_view first, std::string_view second) {
  broadcast(&sender, first);
  broadcast(&sender, second);
}

// Relays the text of one read from `c` to the others: every piece with the sender's prefix, in
// order.
void relay_text(const client& c, std::string_view rest) {
  char prefix_buf[proto::kPrefixSize];
  const int prefix_len = std::snprintf(prefix_buf, sizeof prefix_buf, proto::kPrefix, c.id);
  const std::string_view prefix(prefix_buf, static_cast<std::size_t>(prefix_len));
  std::string_view piece;
  int result = 0;
  do {
    result = extract_message(rest, piece);
    // No line feed left: the rest is the last piece of this read, sent without one.
    if (result == 0) piece = rest;
    if (piece.empty()) continue;
    str_join(c, prefix, piece);
  } while (result == 1);
}

// Reads once from the client and relays what arrived to the others. Returns the read's count:
// positive after relaying, 0 when the client has left, negative on a read error. Nothing
// outlives the call; the buffers are released on every path.
int read_client(const client& c) {
  const std::unique_ptr<char[]> buf(new char[kReadSize + 1]);
  const ssize_t count = ::recv(c.fd, buf.get(), kReadSize, 0);
  if (count <= 0) return static_cast<int>(count);
  buf[static_cast<std::size_t>(count)] = '\0';
  // What arrived is handled as zero-terminated text: a zero byte ends what this read relays.
  relay_text(c, std::string_view(buf.get(), std::strlen(buf.get())));
  return static_cast<int>(count);
}

// One pass: wait, accept at most one newcomer and announce it, then read every client that the
// wait found readable, in order of arrival.
void run_pass(char (&notice)[proto::kNoticeSize]) {
  int highest = lsocket;
  FD_ZERO(&rfds);
  FD_ZERO(&wfds);
  FD_SET(lsocket, &rfds);
  for (const client& c : g_clients) {
    if (c.fd > highest) highest = c.fd;
    FD_SET(c.fd, &rfds);
    FD_SET(c.fd, &wfds);
  }
  io::wait_ready(highest + 1, &rfds, &wfds, lsocket);

  if (FD_ISSET(lsocket, &rfds)) {
    const int fd = io::accept_client(lsocket);
    if (fd >= 0) {
      // The newcomer was not part of this pass's wait, so it is in neither set: it gets nothing
      // in this pass, not even its own arrival notice, and is not read until the next.
      const client& c = new_client(fd);
      std::snprintf(notice, sizeof notice, proto::kArrived, c.id);
      broadcast(&c, notice);
    }
  }

  for (auto it = g_clients.begin(); it != g_clients.end();) {
    int result = 1;
    // A client cut off for not reading leaves at its next read, whatever it still has to say.
    if (FD_ISSET(it->fd, &rfds)) result = io::is_cut_off(it->fd) ? 0 : read_client(*it);
    if (result != 0) {
      ++it;
      continue;
    }
    // The leaver is still owed what was relayed before it went.
    deliver();
    const int id = it->id;
    it = close_client(it);
    std::snprintf(notice, sizeof notice, proto::kLeft, id);
    broadcast(nullptr, notice);
  }
  deliver();
}

}  // namespace

// The framing benchmark includes this file for its line handling alone.
#ifndef PARLET_NO_MAIN
int main(int argc, char** argv) {
  if (!io::settle_process()) return proto::kFailureStatus;
  if (argc != 2) {
    zel_print(proto::kDiagnosticFd, proto::kWrongArguments);
    return proto::kFailureStatus;
  }
  init(std::atoi(argv[1]));
  char notice[proto::kNoticeSize];
  try {
    for (;;) run_pass(notice);
  } catch (const std::bad_alloc&) {
    // Every allocation of the loop (a record, a read buffer) fails here, after the buffers in
    // hand have been released on the way out. The fatal path is taken once the handler is
    // left, so that the exception itself is released too: exit() from inside the handler
    // would leave it allocated.
  }
  fatal_error();
}
#endif  // PARLET_NO_MAIN
