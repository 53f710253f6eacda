// parlet_list: the list relay. Clients stand in a heap list in order of arrival, and every read
// is relayed whole before the next one: text after a read's last line feed goes out at once,
// without a line feed of its own.
// SPDX-License-Identifier: MIT
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <new>
#include <string_view>

#include "protocol/protocol.hpp"
#include "relay/accept.hpp"
#include "relay/client.hpp"
#include "relay/core.hpp"
#include "relay/format.hpp"

namespace {

namespace relay = parlet::relay;
namespace proto = parlet::protocol;

// How much one receive takes at most; a line of any length within it goes out as one piece.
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
// What the relay knows of each recipient, the spare descriptor and the texts held to go out.
relay::core core;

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
  // What was relayed before the failure still goes out: holding it needed no memory. This is
  // still the pass that failed, so it waits only for what is left of that pass's wait.
  deliver();
  free_all();
  std::exit(proto::kFailureStatus);
}

// Creates the listening socket on 127.0.0.1 and the low 16 bits of `port`.
void init(int port) {
  lsocket = relay::listen_on(core, port);
  if (lsocket == -1) fatal_error();
}

// Registers an accepted descriptor at the tail of the list with the next id.
client& new_client(int fd) {
  g_clients.push_back(client{fd, g_id});
  g_id = proto::id_after(g_id);
  return g_clients.back();
}

// Unlinks and closes a client (release_client says what a leaver is still sent); returns the one
// that followed it, so a walk that removes as it goes never touches a removed record.
std::list<client>::iterator close_client(std::list<client>::iterator c) {
  relay::release_client(core, c->fd, &wfds);
  return g_clients.erase(c);
}

// Sends every listed client that the last wait found writable all the held texts that are not
// about itself, each client by one send, in order of arrival; then nothing is held.
void deliver() {
  relay::deliver_held(core, [](auto&& send) {
    for (const client& c : g_clients) {
      if (FD_ISSET(c.fd, &wfds)) send(c.fd);
    }
  });
}

// Hands the text, made of `first` and then `second`, to every listed client but `except` that
// the last wait found writable. It is held with the other texts of the pass and goes out with
// them, by deliver, as hold_text's split rule says.
void broadcast(const client* except, std::string_view first, std::string_view second = {}) {
  const int except_fd = except != nullptr ? except->fd : -1;
  relay::hold_text(core, {first, second}, except_fd, [] { deliver(); });
}

// Broadcasts a notice about client `id` to every listed client but `except`.
void announce(const char* form, int id, const client* except) {
  broadcast(except, relay::notice_of(form, id).view());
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

// Joins `first` and then `second` into one text from `sender` and broadcasts it: the two are
// copied one after the other into the held texts of the pass, so a piece is copied only once.
void str_join(const client& sender, std::string_view first, std::string_view second) {
  broadcast(&sender, first, second);
}

// Relays the text of one read from `c` to the others: every piece with the sender's prefix, in
// order.
void relay_text(const client& c, std::string_view rest) {
  const auto prefix_text = relay::prefix_of(c.id);
  const std::string_view prefix = prefix_text.view();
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

// Relays the `count` bytes a read left in `buf`, which has room for one more, to the others.
void relay_read(const client& c, char* buf, std::size_t count) {
  buf[count] = '\0';
  // What arrived is handled as zero-terminated text: a zero byte ends what this read relays.
  relay_text(c, std::string_view(buf, std::strlen(buf)));
}

// Reads once from the client and relays what arrived to the others. Returns the read's count:
// positive after relaying, 0 when the client has left, negative on a read error. Nothing
// outlives the call; the buffers are released on every path.
int read_client(const client& c) {
  const std::unique_ptr<char[]> buf(new char[kReadSize + 1]);
  const ssize_t count = relay::receive(core, c.fd, buf.get(), kReadSize);
  if (count <= 0) return static_cast<int>(count);
  relay_read(c, buf.get(), static_cast<std::size_t>(count));
  return static_cast<int>(count);
}

// Registers a newcomer and announces it to the others. It was not part of this pass's wait, so
// it is in neither set: see run_pass.
const client& arrive(int fd) {
  const client& c = new_client(fd);
  announce(proto::kArrived, c.id, &c);
  return c;
}

// Closes a client that has left and announces its departure to the rest; returns the client
// that followed it.
std::list<client>::iterator leave(std::list<client>::iterator it) {
  const int id = it->id;
  it = close_client(it);
  announce(proto::kLeft, id, nullptr);
  return it;
}

// Begins a pass: every listed client is waited on for reading and checked for writing, the
// listening socket for a newcomer. Returns the highest descriptor among them.
int start_pass() {
  relay::start_pass(core);
  int highest = lsocket;
  FD_ZERO(&rfds);
  FD_ZERO(&wfds);
  FD_SET(lsocket, &rfds);
  for (const client& c : g_clients) {
    if (c.fd > highest) highest = c.fd;
    FD_SET(c.fd, &rfds);
    FD_SET(c.fd, &wfds);
  }
  return highest;
}

// One pass: wait, accept at most one newcomer and announce it, then read every client that the
// wait found readable, in order of arrival, and deliver what the pass held. A newcomer was not
// part of the wait, so it gets nothing in this pass, not even its own arrival notice, and is not
// read until the next.
void run_pass() {
  const int highest = start_pass();
  relay::wait_ready(core, highest + 1, &rfds, &wfds, lsocket);

  if (FD_ISSET(lsocket, &rfds)) {
    const int fd = relay::accept_client(core, lsocket);
    if (fd >= 0) arrive(fd);
  }

  for (auto it = g_clients.begin(); it != g_clients.end();) {
    const int result = FD_ISSET(it->fd, &rfds) ? read_client(*it) : 1;
    if (result != 0) {
      ++it;
      continue;
    }
    it = leave(it);
  }
  deliver();
}

}  // namespace

// The framing benchmark and the framing fuzz targets include this file for the functions a pass
// is made of (arrive, relay_read, leave, deliver, start_pass), and drive them without sockets.
#ifndef PARLET_NO_MAIN
int main(int argc, char** argv) {
  if (!relay::settle_process()) return proto::kFailureStatus;
  if (argc != 2) {
    zel_print(proto::kDiagnosticFd, proto::kWrongArguments);
    return proto::kFailureStatus;
  }
  init(std::atoi(argv[1]));
  try {
    for (;;) run_pass();
  } catch (const std::bad_alloc&) {
    // Every allocation of the loop (a record, a read buffer) fails here, after the buffers in
    // hand have been released on the way out. The fatal path is taken once the handler is
    // left, so that the exception itself is released too: exit() from inside the handler
    // would leave it allocated.
  }
  fatal_error();
}
#endif  // PARLET_NO_MAIN
