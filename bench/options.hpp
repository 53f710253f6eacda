// The load generator's options: what one invocation measures, against which server or as the
// ceiling. Parsed from one table of name, field and help text, which gives the usage text too.
// SPDX-License-Identifier: MIT
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "bench/parser.hpp"
#include "relay/core.hpp"

namespace parlet::bench {

struct Options {
  int port = 0;
  pid_t pid = 0;
  Format format = Format::ours;
  std::string label;  // empty: "server", or "ceiling" for the ceiling
  int clients = 10;
  int senders = 1;
  std::size_t bytes = 50;
  std::uint64_t lines = 1000;
  double duration = 0;  // seconds of sending per run; 0: until the lines are sent
  double rate = 0;      // lines per second in total; 0: flat out
  int repeat = 1;
  int first_rep = 1;      // the number of the first measured run, in its lines and its summary
  double idle = 0;        // seconds of silence to measure the server's CPU over
  int threads = 0;        // reader threads; 0: from the CPUs this process may use
  double quiet = 1.0;     // a run ends this long after the last delivery once all is sent
  double deadline = 0;    // the whole process ends after this many seconds, whatever happens
  bool quickack = false;  // readers acknowledge every read at once instead of delaying it
  bool by_first = false;  // flat-out senders wait for client 0 alone (clients.hpp)
  int reader_cpus = 0;    // readers on the first this many allowed CPUs, the rest on the others
  bool ceiling = false;   // no server: one thread of ours fans the lines out itself
  int fanout_cpu = -1;    // the CPU that thread runs on; -1: any
  // The most the ceiling hands a recipient per send; by default what a relay holds for one.
  std::size_t batch = relay::kBatchSize;
  bool free_port = false;  // print a free loopback port and do nothing else
  bool operator==(const Options&) const = default;
};

// The options of `argv`, or nothing when they are not a valid invocation.
std::optional<Options> parse_options(int argc, char** argv);

// What the generator takes, one line per option, from the same table as parse_options.
std::string usage_text();

}  // namespace parlet::bench
