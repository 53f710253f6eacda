// parlet: the table relay. All state is fixed storage indexed by descriptor, nothing is
// allocated while it runs, and a client's bytes are collected until a line feed arrives, so a
// line goes out in one piece however many reads it took.
// SPDX-License-Identifier: MIT
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "protocol/protocol.hpp"
#include "relay/accept.hpp"
#include "relay/client.hpp"
#include "relay/core.hpp"
#include "relay/format.hpp"

namespace {

namespace relay = parlet::relay;
namespace proto = parlet::protocol;

// One slot per descriptor a readiness set can hold; accept_client refuses any other descriptor,
// so every descriptor that reaches the table indexes it safely.
constexpr int kSlots = FD_SETSIZE;
static_assert(kSlots == 1024);
// A pending line holds at most kMsgSize - 1 bytes before its terminating zero.
constexpr std::size_t kMsgSize = 1024;
// How much one receive takes at most.
constexpr std::size_t kReadSize = 120000;

struct client_slot {
  std::int32_t id;
  // The bytes received since the client's last line feed, as zero-terminated text.
  char msg[kMsgSize];
};
static_assert(sizeof(client_slot) == 1028);

// Static storage: a megabyte of slots does not belong on the stack.
std::array<client_slot, kSlots> slots;
// How far into each slot's msg bytes have been written since it was last empty; every byte past
// that is zero. So emptying a slot clears only that much, and a line that arrives whole while
// nothing is written to its sender's slot can go out from the read itself.
std::array<std::uint16_t, kSlots> written;
std::array<char, kReadSize> read_buf;
// What the relay knows of each recipient, the spare descriptor and the texts held to go out:
// every notice and relayed line is held there and handed to each recipient with the others of
// the pass by one send.
relay::core core;
// The longest text: a full pending line with its prefix and line feed. It fits in an empty
// outbox, so no text of this relay is ever split between two deliveries.
constexpr std::size_t kLineMax = proto::kPrefixSize + (kMsgSize - 1) + 1;
static_assert(relay::kOutboxSize >= kLineMax);

// The clients of the next pass, the listening socket among them, and the highest descriptor
// accepted so far. A client stays in the set from its arrival to its departure.
fd_set active_set;
int max_fd = -1;
std::int32_t next_id = 0;

// What one pass works on: the sets its wait leaves, and the bound of the wait, the sweep and
// every broadcast of the pass. The bound is never lowered when the highest client leaves.
struct pass {
  fd_set read_set;
  fd_set write_set;
  int max;
};

[[noreturn]] void error(const char* text) {
  const ssize_t ignored = ::write(proto::kDiagnosticFd, text, std::strlen(text));
  static_cast<void>(ignored);
  std::exit(proto::kFailureStatus);
}

// Sends every descriptor from 0 to `max` in `set`, in ascending order, all the held texts that
// may reach it, by one send each; then nothing is held.
void deliver(const fd_set* set, int max) {
  relay::deliver_held(core, [set, max](auto&& send) {
    for (int fd = 0; fd <= max; ++fd) {
      if (FD_ISSET(fd, set)) send(fd);
    }
  });
}

// Sends the text, made of `parts` one after the other, to every descriptor from 0 to `max` in
// `set` except `except`, in ascending order. It is held and goes out with the rest of the pass's
// texts, by deliver, as hold_text's split rule says.
void broadcast(std::initializer_list<std::string_view> parts, const fd_set* set, int max,
               int except) {
  relay::hold_text(core, parts, except, [set, max] { deliver(set, max); });
}

// Broadcasts a notice about client `id` to every descriptor of the pass but `except`.
void announce(const char* form, int id, int except, const pass& p) {
  broadcast({relay::notice_of(form, id).view()}, &p.write_set, p.max, except);
}

// Empties the slot of `fd`, leaving every byte of msg zero.
void empty_slot(int fd) {
  std::uint16_t& used = written[static_cast<std::size_t>(fd)];
  std::memset(slots[static_cast<std::size_t>(fd)].msg, 0, used);
  used = 0;
}

// Relays `text` up to its first zero byte, with the sender's prefix and a line feed: the bytes
// of "client %d: %s\n", from the prefix the read formatted once.
void relay_line(std::string_view text, int fd, std::string_view prefix, const fd_set* write_set,
                int pass_max) {
  const void* zero = std::memchr(text.data(), '\0', text.size());
  if (zero != nullptr)
    text = text.substr(0, static_cast<std::size_t>(static_cast<const char*>(zero) - text.data()));
  broadcast({prefix, text, std::string_view(&proto::kLineEnd, 1)}, write_set, pass_max, fd);
}

// Relays the slot's pending line and empties the slot.
void add_line(client_slot& slot, int fd, std::string_view prefix, const fd_set* write_set,
              int pass_max) {
  // The last byte of msg only ever holds a zero, so the pending text ends within the slot.
  relay_line(std::string_view(slot.msg, kMsgSize - 1), fd, prefix, write_set, pass_max);
  empty_slot(fd);
}

// Appends one read to the slot's pending line; each line whose line feed arrives is relayed. The
// write position starts at the first zero of the pending text, so bytes after a pending zero byte
// are written over. A pending line that is full and still has no line feed is relayed as it stands,
// so a long line reaches the others whole, in pieces, and nothing is ever written past the slot.
void append_read(client_slot& slot, int fd, std::size_t n, const fd_set* write_set, int pass_max) {
  const auto prefix_text = relay::prefix_of(slot.id);
  const std::string_view prefix = prefix_text.view();
  std::size_t pos = strnlen(slot.msg, kMsgSize - 1);
  const char* const data = read_buf.data();
  // The next line feed at or after i, or n when there is none; found once per line, not per run.
  std::size_t line_end = 0;
  std::size_t i = 0;
  while (i < n) {
    if (pos == kMsgSize - 1 && data[i] != proto::kLineEnd) {
      add_line(slot, fd, prefix, write_set, pass_max);
      pos = 0;
    }
    if (data[i] == proto::kLineEnd) {
      slot.msg[pos] = '\0';
      add_line(slot, fd, prefix, write_set, pass_max);
      pos = 0;
      ++i;
      continue;
    }
    if (line_end <= i) {
      const void* lf = std::memchr(data + i, proto::kLineEnd, n - i);
      line_end = lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - data) : n;
    }
    // A whole line in this read while nothing is written to the slot goes out from the read:
    // the slot would have held just that line, and stays empty.
    std::uint16_t& used = written[static_cast<std::size_t>(fd)];
    if (used == 0 && line_end < n && line_end - i <= kMsgSize - 1) {
      relay_line(std::string_view(data + i, line_end - i), fd, prefix, write_set, pass_max);
      i = line_end + 1;
      continue;
    }
    // Bytes up to the line feed, or as many as the pending line has room for; a zero byte among
    // them is taken like any other.
    const std::size_t run = std::min(line_end - i, kMsgSize - 1 - pos);
    std::memcpy(slot.msg + pos, data + i, run);
    pos += run;
    i += run;
    used = std::max(used, static_cast<std::uint16_t>(pos));
  }
}

// Registers a newcomer on `fd`: a reused descriptor starts afresh, with the next id and nothing
// pending. The newcomer was not part of this pass's wait: it is in neither set (see run_pass).
// Returns its id.
std::int32_t arrive(int fd, pass& p) {
  FD_SET(fd, &active_set);
  if (fd > max_fd) max_fd = fd;
  client_slot& slot = slots[static_cast<std::size_t>(fd)];
  slot.id = next_id;
  empty_slot(fd);
  announce(proto::kArrived, slot.id, fd, p);
  next_id = proto::id_after(next_id);
  return slot.id;
}

// Closes a client that has left and announces its departure. Whatever was pending for it is
// dropped unsent; release_client says what it is still sent.
void leave(int fd, pass& p) {
  FD_CLR(fd, &active_set);
  relay::release_client(core, fd, &p.write_set);
  announce(proto::kLeft, slots[static_cast<std::size_t>(fd)].id, fd, p);
}

// Begins a pass over the clients active now.
pass start_pass() {
  relay::start_pass(core);
  return pass{active_set, active_set, max_fd};
}

// One pass: wait, accept at most one newcomer and announce it, then read every client that the
// wait found readable, in ascending descriptor order, and deliver what the pass held. A newcomer
// was not part of the wait, so it gets nothing in this pass, not even its own arrival notice, and
// is not read until the next.
void run_pass(int listen_fd) {
  pass p = start_pass();
  relay::wait_ready(core, p.max + 1, &p.read_set, &p.write_set, listen_fd);

  if (FD_ISSET(listen_fd, &p.read_set)) {
    const int fd = relay::accept_client(core, listen_fd);
    if (fd >= 0) arrive(fd, p);
  }

  // Ascending descriptor order, not order of arrival. The listening socket is no client.
  for (int fd = 0; fd <= p.max; ++fd) {
    if (fd == listen_fd || !FD_ISSET(fd, &p.read_set)) continue;
    const ssize_t n = relay::receive(core, fd, read_buf.data(), read_buf.size());
    if (n > 0) {
      append_read(slots[static_cast<std::size_t>(fd)], fd, static_cast<std::size_t>(n),
                  &p.write_set, p.max);
    } else if (n == 0) {
      leave(fd, p);
    }
  }
  deliver(&p.write_set, p.max);
}

}  // namespace

// The framing benchmark and the framing fuzz targets include this file for the functions a pass
// is made of (arrive, append_read, leave, deliver, start_pass), and drive them without sockets.
#ifndef PARLET_NO_MAIN
int main(int argc, char** argv) {
  if (!relay::settle_process()) return proto::kFailureStatus;
  if (argc != 2) error(proto::kWrongArguments);
  const int port = std::atoi(argv[1]);
  if (port == -1) error(proto::kFatalError);

  const int listen_fd = relay::listen_on(core, port);
  if (listen_fd == -1) error(proto::kFatalError);

  FD_ZERO(&active_set);
  FD_SET(listen_fd, &active_set);
  max_fd = listen_fd;

  for (;;) run_pass(listen_fd);
}
#endif  // PARLET_NO_MAIN
