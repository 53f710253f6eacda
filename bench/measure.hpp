// The load generator's clock and what the kernel counts of the server, of the thread that stands
// in for one in the ceiling, and of the generator itself: CPU time, time on a CPU, peak size.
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

using Clock = std::chrono::steady_clock;

// Microseconds since the generator started. The lines carry it in 12 digits, so it starts at
// zero here rather than at the clock's own epoch, which may be weeks back.
inline std::uint64_t now_us() {
  static const Clock::time_point epoch = Clock::now();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - epoch).count());
}

// CPU time in ticks, time on a CPU from the scheduler, and peak resident size; -1 where unknown.
struct Usage {
  double cpu_s = -1;
  double sched_s = -1;
  long rss_kb = -1;
};

// What the kernel says of the server process `pid`; all unknown without one.
inline Usage process_usage(pid_t pid) {
  if (pid <= 0) return Usage{};
  return Usage{parlet::test::cpu_seconds(pid), parlet::test::sched_seconds(pid),
               parlet::test::status_kib(pid, "VmHWM")};
}

inline double seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// The calling thread's CPU time, user and system, and the scheduler's count of it: what the
// kernel counts for a single-threaded server, here for the thread that stands in for one.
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

// The CPUs this process may run on, as it was started (under taskset, fewer than the machine's).
inline int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// Puts the calling thread, and it alone, on the CPUs of `set`.
inline bool pin_thread(const cpu_set_t& set) {
  // Pid 0 is this thread only: the others stay where they were put.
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
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &all)) continue;
    CPU_SET(cpu, taken++ < n ? &first : &rest);
  }
  return true;
}

}  // namespace parlet::bench
