// The ceiling: no server, and one thread of the generator fans one sender's lines out to the
// other clients with the relays' own means, so that a relay run has the best one thread can do on
// this machine beside it. The clients and their readers are the same as in a relay run.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bench/measure.hpp"
#include "tests/support/sockets.hpp"

namespace parlet::bench {

// The far ends of the clients' connections, which the fan-out thread writes to, and how.
struct Ceiling {
  parlet::test::Fd listener;
  int port = -1;
  std::vector<parlet::test::Fd> ends;  // every client's but the sender's
  parlet::test::Fd source_end;  // the sender's, open and silent, as a relay keeps its sender's
  int cpu = -1;                 // the fan-out thread's CPU; -1: any
  std::size_t batch = 0;        // the most one recipient is handed by one send
};

// A ceiling listening on a free loopback port for the clients; its port is -1 on failure.
Ceiling open_ceiling(int cpu, std::size_t batch);

// Accepts the client that has just connected, as the sender's end or as a recipient's; false
// when none was there.
bool accept_end(Ceiling& ceiling, bool sender);

// One measured run of the ceiling: run `rep`'s lines of `bytes` bytes, in the list relay's form
// for the client id `sender_id`, until `lines` are fanned out or `stop_us` has passed.
struct FanoutPlan {
  std::uint32_t rep = 0;
  std::size_t bytes = 0;
  std::uint64_t lines = 0;
  std::uint64_t stop_us = 0;
  int sender_id = 0;
};

// What the fan-out thread did: lines handed whole to every recipient, whether a recipient took
// nothing for too long, and the thread's CPU before and after, which stand in for a server's.
struct FanoutResult {
  std::uint64_t lines = 0;
  bool failed = false;
  Usage before, after;
};

// Runs the fan-out thread, and a thread that formats its batches ahead as a sending client
// formats its lines, until the plan is used up; returns when both are done.
FanoutResult fan_out(const Ceiling& ceiling, const FanoutPlan& plan);

}  // namespace parlet::bench
