// parlet_list: the list relay. Clients stand in a heap list in order of arrival, and every read
// is relayed whole before the next one: text after a read's last line feed goes out at once,
// without a line feed of its own.
// SPDX-License-Identifier: MIT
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

#include "protocol/protocol.hpp"
#include "relay/accept.hpp"
#include "relay/core.hpp"
#include "relay/send.hpp"
#include "relay/wait.hpp"

namespace {

namespace relay = parlet::relay;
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
// Cut-off and stalled clients, the spare descriptor and the texts held to go out.
relay::core g_core;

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

// Creates the listening socket on 127.0.0.1 and the low 16 bits of `port`.
void init(int port) {
  lsocket = relay::listen_on(g_core, port);
  if (lsocket == -1) fatal_error();
}

// Registers an accepted descriptor at the tail of the list with the next id.
client& new_client(int fd) {
  g_clients.push_back(client{fd, g_id});
  g_id = proto::id_after(g_id);
  return g_clients.back();
}

// Unlinks and closes a client, which is first sent what was relayed before it went; returns the
// one that followed it, so a walk that removes as it goes never touches a removed record.
std::list<client>::iterator close_client(std::list<client>::iterator c) {
  relay::close(g_core, c->fd, &wfds);
  return g_clients.erase(c);
}

// Sends every listed client that the last wait found writable all the held texts that are not
// about itself, each client by one send, in order of arrival; then nothing is held.
void deliver() {
  if (!relay::holds_any(g_core)) return;
  for (const client& c : g_clients) {
    if (FD_ISSET(c.fd, &wfds)) relay::send_held(g_core, c.fd);
  }
  relay::finish_held(g_core);
  relay::clear_held(g_core);
}

// Hands the text, made of `first` and then `second`, to every listed client but `except` that
// the last wait found writable. It is held with the other texts of the pass and goes out with
// them, so each recipient gets all of a pass's texts by one send rather than one send each; when
// the held texts fill, they go first.
void broadcast(const client* except, std::string_view first, std::string_view second = {}) {
  const int except_fd = except != nullptr ? except->fd : -1;
  for (;;) {
    std::size_t taken = relay::hold_text(g_core, {first, second}, except_fd);
    const std::size_t from_first = std::min(taken, first.size());
    first.remove_prefix(from_first);
    second.remove_prefix(taken - from_first);
    if (first.empty() && second.empty()) return;
    deliver();
  }
}

// Detaches the first line of `rest`, line feed included, into `piece`. Both are views into the
// read buffer, so what follows the line is never copied: a read costs time linear in its size
// however many lines it holds. Returns whether a line was detached; when `rest` has no line
// feed, `piece` is empty and `rest` unchanged.
bool extract_message(std::string_view& rest, std::string_view& piece) {
  piece = {};
  const std::size_t end = rest.find(proto::kLineEnd);
  if (end == std::string_view::npos) return false;
  piece = rest.substr(0, end + 1);
  rest.remove_prefix(end + 1);
  return true;
}

// Joins `first` and then `second` into one text from `sender`, held to go to the others: they
// are copied one after the other where the pass's texts are held, never joined anywhere else.
void str_join(const client& sender, std::string_view first, std::string_view second) {
  broadcast(&sender, first, second);
}

// Relays the text of one read from `c` to the others: every piece with the sender's prefix, in
// order.
void relay_text(const client& c, std::string_view rest) {
  char prefix_buf[proto::kPrefixSize];
  const int prefix_len = std::snprintf(prefix_buf, sizeof prefix_buf, proto::kPrefix, c.id);
  const std::string_view prefix(prefix_buf, static_cast<std::size_t>(prefix_len));
  std::string_view piece;
  bool detached = false;
  do {
    detached = extract_message(rest, piece);
    // No line feed left: the rest is the last piece of this read, sent without one.
    if (!detached) piece = rest;
    if (piece.empty()) continue;
    str_join(c, prefix, piece);
  } while (detached);
}

// Reads once from the client and relays what arrived to the others. Returns the read's count:
// positive after relaying, 0 when the client has left, negative on a read error. Nothing
// outlives the call; the buffers are released on every path.
int read_client(const client& c) {
  const std::unique_ptr<char[]> buf(new char[kReadSize + 1]);
  const ssize_t count = relay::receive(g_core, c.fd, buf.get(), kReadSize);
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
  relay::wait_ready(g_core, highest + 1, &rfds, &wfds, lsocket);

  if (FD_ISSET(lsocket, &rfds)) {
    const int fd = relay::accept_client(g_core, lsocket);
    if (fd >= 0) {
      // The newcomer was not part of this pass's wait, so it is in neither set: it gets nothing
      // in this pass, not even its own arrival notice, and is not read until the next.
      const client& c = new_client(fd);
      std::snprintf(notice, sizeof notice, proto::kArrived, c.id);
      broadcast(&c, notice);
    }
  }

  for (auto it = g_clients.begin(); it != g_clients.end();) {
    const int result = FD_ISSET(it->fd, &rfds) ? read_client(*it) : 1;
    if (result != 0) {
      ++it;
      continue;
    }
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
  if (!relay::settle_process()) return proto::kFailureStatus;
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
