// The generator's clients: the reader threads that count what every client receives, and the
// sending clients that write numbered lines, flat out within a window or at a rate.
// SPDX-License-Identifier: MIT
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/parser.hpp"
#include "bench/tally.hpp"
#include "tests/support/sockets.hpp"

namespace parlet::bench {

// A flat-out sender keeps at most a window of lines beyond what client 0 has seen, so that what
// is measured is the relay's pace and not how much the kernel can buffer in front of it; and the
// senders together keep at most this much beyond the slowest client, so that a reader the
// machine holds up for a moment stalls them rather than missing what the relay sends while its
// socket is full (what a reader is behind is the sum over the senders). Paced by client 0 alone,
// a sender goes at one reader's pace, and readers slower than that miss texts.
inline constexpr std::uint64_t kSlowestBytes = 1024 * 1024;

// What the readers and the senders share while the clients are connected: when to stop, and
// how far each sender's lines have reached each client (one past the highest seq it has seen).
struct Progress {
  std::atomic<bool> stop{false};
  bool quickack = false;  // readers acknowledge every read at once
  std::size_t senders = 0;
  std::size_t clients = 0;
  // A client's entries, one per sender, fill a cache line at least, so that readers of
  // different clients do not write to one line.
  std::size_t stride = 0;
  std::unique_ptr<std::atomic<std::uint64_t>[]> seen;  // [client * stride + sender]

  void size_for(std::size_t clients_n, std::size_t senders_n) {
    clients = clients_n;
    senders = senders_n;
    stride = std::max<std::size_t>(senders_n, 8);
    seen = std::make_unique<std::atomic<std::uint64_t>[]>(clients * stride);
  }
  std::atomic<std::uint64_t>& at(std::size_t client, std::size_t sender) const {
    return seen[client * stride + sender];
  }
};

// One client connection and everything counted about what it received.
struct Conn {
  parlet::test::Fd fd;
  int index = 0;
  int sender = -1;  // sender index, or -1
  Parser parser;
  Tally tally;
  std::atomic<std::uint64_t> arrivals{0};
  bool closed = false;
  explicit Conn(std::size_t line_size) : parser(line_size) {}
};

// A reader thread: its own epoll set over a share of the clients.
struct Reader {
  parlet::test::Fd epoll;
  std::mutex mu;  // held while it parses; the main thread takes it between runs
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<std::uint64_t> cut_off{0};
  std::thread thread;
};

// Reads every client of `r`'s set as its data comes and counts it, until `progress` says stop.
void read_loop(Reader& r, Progress& progress);

// One sending client and the batch it is writing.
struct Sender {
  Conn* conn = nullptr;
  std::uint32_t index = 0;
  std::uint64_t seq = 0;      // lines handed to the kernel in whole batches, and the next seq
  std::uint64_t slowest = 0;  // how far its lines had reached every client when last looked at
  std::string batch;
  std::size_t off = 0;
  bool failed = false;
};

// What the senders write in one measured run, and until when.
struct SendPlan {
  std::uint32_t rep = 0;
  std::size_t bytes = 50;
  std::uint64_t lines = 0;
  std::uint64_t start_us = 0;
  std::uint64_t stop_us = 0;  // no new batch after this
  double rate_each = 0;       // lines per second per sender; 0: flat out
  int senders = 1;
  std::uint64_t window = 0;    // flat out: lines a sender may have beyond client 0's view
  bool by_first_only = false;  // flat out: no window beyond the slowest client
};

// Writes the lines of `mine`, in batches, until the plan's lines or time are used up; flat out,
// each within its windows.
void send_loop(std::vector<Sender*> mine, const SendPlan& plan, const Progress& progress);

}  // namespace parlet::bench
