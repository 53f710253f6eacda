// The relay core's state and its rules in numbers: everything both servers keep per descriptor
// beside their own tables (who was cut off, who stalls, what is held to go out), the spare
// descriptor and the accept pause, in one struct that each server owns once.
// SPDX-License-Identifier: MIT
#pragma once

#include <limits.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>

namespace parlet::relay {

using Clock = std::chrono::steady_clock;

// How long the relay may wait for recipients in one pass, all its waits for all of them added
// up (start_pass begins it afresh). A reader that keeps up takes a pass in far less; clients that
// stop or fall behind, however many, must not hold up the others for longer than this. The time
// spent handing bytes to those that take them does not count: it is the relay's own work, which a
// slow machine must not turn against fast readers.
inline constexpr std::chrono::milliseconds kPassWait{1000};

// How long a client may stay unwritable, across passes, without draining anything of its queue
// before the stall watch cuts it off (wait.hpp). The same second as kPassWait, as a separate rule:
// one bounds the loop's waiting, the other how long a stopped reader looks connected.
inline constexpr std::chrono::milliseconds kStallGrace{1000};

// The most bytes held for one delivery.
inline constexpr std::size_t kBatchSize = 256 * 1024;

// How long the relay may wait for one recipient that less than kStuckProgress reaches meanwhile.
// One that has stopped reading would otherwise spend the pass's whole wait, and a reader that
// keeps the rule would find none of it left in the pass's later deliveries; a reader that keeps
// up takes that much far sooner than this, however slowly it reads.
inline constexpr std::chrono::milliseconds kStuckWait{150};
// How much must reach a recipient for the relay to see it reading rather than stuck. What
// reaches it is what its side has acknowledged, not what its socket took: the system lets a send
// buffer grow while nobody reads, and a connection whose reader has stopped still takes a few
// bytes now and then (what its last window allowed, the probes of a closed window); neither may
// start its wait afresh.
inline constexpr long long kStuckProgress = 4096;

// How long accepting stays paused when neither a descriptor for a connection nor the spare can
// be had.
inline constexpr std::chrono::milliseconds kAcceptRetry{100};

// The most pieces one sendmsg takes: the system's limit.
inline constexpr std::size_t kMaxPieces = IOV_MAX;

// The texts of one delivery, held until they go out together: every recipient is handed all the
// texts that are not about itself, in order, by one send. A text is a run of bytes and the
// descriptor it must not reach; runs for the same exclusion that follow each other are one.
struct outbox {
  struct text {
    std::size_t begin;
    std::size_t end;
    int except;
  };
  std::array<char, kBatchSize> bytes;
  std::size_t len = 0;
  // A recipient is sent at most one piece per held text.
  std::array<text, 1024> texts;
  std::size_t count = 0;
};
static_assert(std::tuple_size_v<decltype(outbox::texts)> <= kMaxPieces,
              "a recipient's share of the held texts must fit in one send");

// A recipient that could not take all of the held texts at once: how much its socket has taken,
// how long the relay has waited for it since kStuckProgress more bytes reached it, and how many
// had reached it then (what its socket took less what it still holds unacknowledged).
struct pending_send {
  int fd;
  std::size_t taken;
  Clock::duration idle{};
  long long reached = 0;
};

// A client that the write check found unwritable: since when, and how much of what it was sent
// was still queued then. `since` is the epoch while it is writable.
struct stall {
  Clock::time_point since;
  int queued;
};

// Everything of the relay core, for the life of the process. Indexed by descriptor where it is
// per client, so a descriptor must be forgotten (release_client does it) before it is reused.
struct core {
  // Clients cut off: their connection is shut down, they get nothing more, and their next read
  // counts as a departure.
  fd_set cut_off{};
  std::array<stall, FD_SETSIZE> stalls{};
  outbox out;
  // Recipients of the held texts still owed part of them, within one delivery.
  std::array<pending_send, FD_SETSIZE> pending;
  std::size_t pending_count = 0;
  // How long the relay has waited for recipients in this pass; start_pass begins it afresh.
  Clock::duration pass_waited{};
  // Kept open so that a connection can still be taken off the queue and closed when the process
  // is out of descriptors; see accept_client.
  int spare_fd = -1;
  // When a paused accept is tried again; the epoch while accepting is not paused.
  Clock::time_point accept_resume{};
};

// What the operations share and the servers never call.
namespace detail {

inline bool is_cut_off(const core& c, int fd) { return FD_ISSET(fd, &c.cut_off); }

// The bytes sent to `fd` that its side has not acknowledged yet.
inline int queued_bytes(int fd) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return 0;
  return queued;
}

// Shutting down both ways makes the descriptor readable at once, so the loop finds it in its next
// wait and takes it through the normal departure path; sends to it fail from now on.
inline void cut_off(core& c, int fd) {
  ::shutdown(fd, SHUT_RDWR);
  FD_SET(fd, &c.cut_off);
}

}  // namespace detail
}  // namespace parlet::relay
