// What the kernel counts of a running process, read from /proc/PID: CPU time in clock ticks,
// time on a CPU as the scheduler counts it, whether it sleeps, and the figures of its status.
// No test framework in it.
// SPDX-License-Identifier: MIT
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

namespace parlet::test {

// CPU time, user and system, that the process has used so far, in seconds. The kernel counts
// it in clock ticks (10 ms here), so a short idle stretch reads as 0. Negative when the record
// cannot be read (the process has gone).
inline double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces; the numbered fields follow its last ')'.
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return -1;
  std::istringstream fields(text.substr(name_end + 1));
  std::string skipped;
  // Fields 3 (state) to 13 come before utime (14) and stime (15).
  for (int field = 3; field <= 13; ++field) fields >> skipped;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  if (!(fields >> utime >> stime)) return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Time the process's main thread has spent on a CPU, in seconds, from the scheduler's count in
// nanoseconds: finer than cpu_seconds, so it tells a few microseconds of work from none. For a
// single-threaded server that is all of its time. Negative when the record cannot be read.
inline double sched_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  unsigned long long ns = 0;
  if (!(in >> ns)) return -1;
  return static_cast<double>(ns) / 1e9;
}

// Whether the process is asleep, as /proc/PID/stat has it. A relay sleeps only in its wait, so
// once it is seen asleep whatever it was doing before has run to its end.
inline bool asleep(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces; the state follows its last ')'.
  const std::size_t name_end = text.rfind(')');
  return name_end != std::string::npos && text.compare(name_end, 4, ") S ") == 0;
}

// A figure in KiB from /proc/PID/status, by the name before its colon ("VmHWM" is the peak
// resident size, "VmSize" the address space mapped now). -1 when the process has gone or has
// no such line.
inline long status_kib(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

}  // namespace parlet::test
