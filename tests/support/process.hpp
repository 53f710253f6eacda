// Server processes started by a test or a probe: a process owner that kills and reaps in its
// destructor, its standard error read with a deadline, and environment set for the servers it
// starts. No test framework in here.
// SPDX-License-Identifier: MIT
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/sockets.hpp"

extern char** environ;

namespace parlet::test {

// Sets an environment variable for the servers started while it lives, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A started server process, killed and reaped when its owner goes.
class Process {
 public:
  Process() = default;
  Process(Process&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), err_(std::move(other.err_)), status_(other.status_) {}
  Process& operator=(Process&&) = delete;
  ~Process() { kill(); }

  // What the started process gets as its standard descriptors.
  enum class Standard {
    kErrorPiped,       // standard error on a pipe that stderr_text() reads
    kErrorToDeadPipe,  // standard error on a pipe whose reading end is already closed
    kAllClosed,        // descriptors 0, 1 and 2 all closed
  };

  // Starts `path` with `args`; by default its standard error goes to a pipe that stderr_text()
  // reads.
  static Process spawn(const std::string& path, const std::vector<std::string>& args,
                       Standard standard = Standard::kErrorPiped) {
    Process p;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return p;
    if (standard == Standard::kErrorToDeadPipe) {
      ::close(pipe_fds[0]);
      pipe_fds[0] = -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (standard == Standard::kAllClosed) {
      for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addclose(&actions, fd);
    } else {
      posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    }
    p.start(path, args, actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    p.err_.reset(pipe_fds[0]);
    return p;
  }

  // Starts `path` with `args`, its standard input and output on `in` and `out` (-1: /dev/null)
  // and its standard error this process's own: a server or a helper program that a probe runs,
  // whose messages go where the probe's go.
  static Process spawn_sharing(const std::string& path, const std::vector<std::string>& args,
                               int in = -1, int out = -1) {
    Process p;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const auto& [fd, target, flags] :
         {std::array{in, 0, O_RDONLY}, std::array{out, 1, O_WRONLY}}) {
      if (fd >= 0) posix_spawn_file_actions_adddup2(&actions, fd, target);
      if (fd < 0) posix_spawn_file_actions_addopen(&actions, target, "/dev/null", flags, 0);
    }
    p.start(path, args, actions);
    posix_spawn_file_actions_destroy(&actions);
    return p;
  }

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !status_; }

  // Waits for the process to end by itself; its wait status, or none at the deadline.
  std::optional<int> wait_exit(Clock::time_point deadline) {
    while (!status_ && pid_ > 0) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        status_ = status;
        break;
      }
      if (r < 0 || Clock::now() >= deadline) break;
      ::usleep(2000);  // polling the child's state, not waiting for the server to catch up
    }
    return status_;
  }

  // Everything the process wrote to standard error until it closed it (it ended).
  std::string stderr_text(Clock::time_point deadline) {
    std::string text;
    char buf[512];
    while (err_.valid() && wait_for(err_.get(), POLLIN, deadline)) {
      const ssize_t n = ::read(err_.get(), buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
  }

  // Sends `sig` while the process is still this owner's: never once it has been reaped, when its
  // PID may have gone to another process.
  bool signal(int sig) const { return running() && ::kill(pid_, sig) == 0; }

  void kill() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      status_ = status;
    }
  }

 private:
  // Starts `path` (looked up on PATH when it holds no slash) with `args` and `actions`, with no
  // signal blocked, whatever the starting thread blocks: a probe blocks the signals that end it.
  void start(const std::string& path, const std::vector<std::string>& args,
             const posix_spawn_file_actions_t& actions) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t unblocked;
    sigemptyset(&unblocked);
    posix_spawnattr_setsigmask(&attributes, &unblocked);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    if (posix_spawnp(&pid, path.c_str(), &actions, &attributes, argv.data(), environ) == 0) {
      pid_ = pid;
    }
    posix_spawnattr_destroy(&attributes);
  }

  pid_t pid_ = -1;
  Fd err_;
  std::optional<int> status_;
};

}  // namespace parlet::test
