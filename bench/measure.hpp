// The generator's clock, what the kernel counts of the server, of the ceiling's thread and of the
// generator itself, and the CPUs its threads are put on.
// SPDX-License-Identifier: MIT
#pragma once

#include <sched.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "tests/support/proc.hpp"

namespace parlet::bench {

// Microseconds since the generator started: the lines carry it in 12 digits, so it starts at
// zero here rather than at the clock's own epoch, which may be weeks back.
inline std::uint64_t now_us() {
  using Clock = std::chrono::steady_clock;
  static const Clock::time_point epoch = Clock::now();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - epoch).count());
}

// CPU time in ticks, time on a CPU from the scheduler, and peak resident size; -1 where unknown.
struct Usage {
  double cpu_s = -1, sched_s = -1;
  long rss_kb = -1;
};

// The server process `pid`'s; all unknown without one.
inline Usage process_usage(pid_t pid) {
  if (pid <= 0) return Usage{};
  return Usage{parlet::test::cpu_seconds(pid), parlet::test::sched_seconds(pid),
               parlet::test::status_kib(pid, "VmHWM")};
}

inline double seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// The calling thread's, as the kernel counts a single-threaded server: for the ceiling's thread.
inline Usage thread_usage() {
  rusage ru{};
  ::getrusage(RUSAGE_THREAD, &ru);
  return Usage{seconds(ru.ru_utime) + seconds(ru.ru_stime), parlet::test::sched_seconds(::gettid()),
               -1};
}

// The generator's own CPU time, to tell whether it, rather than the server, set the pace.
inline double own_cpu_s() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

// The CPUs this process may run on (under taskset, fewer than the machine's).
inline int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof set, &set) != 0 ? 1 : std::max(1, CPU_COUNT(&set));
}

// Puts the calling thread, and it alone (pid 0), on the CPUs of `set`.
inline bool pin_thread(const cpu_set_t& set) {
  return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

// Splits the CPUs this process may use into its first `n` and the rest; false when there are
// not more than `n`.
inline bool split_cpus(int n, cpu_set_t& first, cpu_set_t& rest) {
  cpu_set_t all;
  CPU_ZERO(&all);
  CPU_ZERO(&first);
  CPU_ZERO(&rest);
  if (::sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) <= n) return false;
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, taken++ < n ? &first : &rest);
  }
  return true;
}

}  // namespace parlet::bench
