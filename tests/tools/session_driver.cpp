// Drives one scripted session against a relay started by a command line of its own (under
// valgrind, say): chat, partial lines, zero bytes, departures, then memory that cannot be had;
// exits 0 when it went as it should and the server ended with "Fatal error" and status 1.
// SPDX-License-Identifier: MIT
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>

#include "tests/support/server_control.hpp"
#include "tests/support/session.hpp"

namespace {

using namespace parlet::test;
using namespace std::string_view_literals;

// Room left above what the server has mapped when the limit is lowered: short of a read buffer
// of 420,001 bytes, enough for the checker's own small needs.
constexpr long kHeadroomKib = 256;
// Lines sent after the limit is lowered before the session gives up waiting for the end.
constexpr int kMaxLinesToTheEnd = 200;

bool expect(bool ok, const char* what) {
  if (!ok) std::fprintf(stderr, "session_driver: %s\n", what);
  return ok;
}

// The session itself; false at the first step that went wrong.
bool run(Process& server, int port) {
  std::vector<Client> c;
  const auto deadline = Clock::now() + 60s;  // valgrind starts slowly
  while (Clock::now() < deadline) {
    Fd fd = connect_once(port);
    if (fd.valid()) {
      c.emplace_back(std::move(fd));
      break;
    }
    if (server.wait_exit(Clock::now())) return expect(false, "the server ended before listening");
    ::usleep(10000);  // polling for the listening socket to appear
  }
  if (!expect(!c.empty(), "the server never listened")) return false;
  for (int id = 1; id <= 3; ++id) {
    c.emplace_back(connect_once(port));
    for (int i = 0; i < id; ++i) {
      if (!expect(c[static_cast<std::size_t>(i)]
                      .take_through(arrived(id), Clock::now() + 30s)
                      .has_value(),
                  "an arrival notice never came")) {
        return false;
      }
    }
  }
  auto relay = [&](int from, std::string_view bytes, std::string_view seen) {
    if (!c[static_cast<std::size_t>(from)].send(bytes)) return false;
    for (int i = 0; i < static_cast<int>(c.size()); ++i) {
      if (i == from || !c[static_cast<std::size_t>(i)].valid()) continue;
      const std::string want = relayed(from, seen);
      if (c[static_cast<std::size_t>(i)].take(want.size(), Clock::now() + 30s) != want)
        return false;
    }
    return true;
  };
  // Chat, a partial line, a line split over reads, a carriage return, zero bytes.
  if (!expect(relay(1, "hello\n", "hello\n"), "a line")) return false;
  if (!expect(relay(2, "a piece", "a piece"), "a piece")) return false;
  if (!expect(relay(2, " and the rest\n", " and the rest\n"), "the rest")) return false;
  if (!expect(relay(3, "cr\r\n", "cr\r\n"), "a carriage return")) return false;
  if (!expect(relay(1, "a\0b\nc\n"sv, "a"), "a zero byte")) return false;
  if (!expect(relay(3, "x\ny\nz", "x\n"), "lines in one read")) return false;
  for (int i = 0; i < 4; ++i) {
    if (i != 3 && c[static_cast<std::size_t>(i)].take(
                      relayed(3, "y\n").size() + relayed(3, "z").size(), Clock::now() + 30s) !=
                      relayed(3, "y\n") + relayed(3, "z")) {
      return expect(false, "the rest of a read");
    }
  }
  if (!expect(relay(0, std::string(5000, 'L') + "\n", std::string(5000, 'L') + "\n"),
              "a long line"))
    return false;
  // Departures: one orderly, one with a pending piece.
  c[3].close();
  for (int i = 0; i < 3; ++i) {
    if (!expect(c[static_cast<std::size_t>(i)].take(left(3).size(), Clock::now() + 30s) == left(3),
                "a departure"))
      return false;
  }
  if (!expect(relay(2, "unfinished", "unfinished"), "an unfinished line")) return false;
  c[2].close();
  for (int i = 0; i < 2; ++i) {
    if (!expect(c[static_cast<std::size_t>(i)].take(left(2).size(), Clock::now() + 30s) == left(2),
                "a departure"))
      return false;
  }
  // The end: a fatal error while two clients are still listed. The address-space limit is
  // lowered to what is mapped now and a little more; then client 1 sends lines until a read
  // buffer cannot be had. Under a checker that holds freed blocks back, each read buffer soon
  // needs a new mapping, which no longer fits. Every line before that one reaches client 0.
  const long mapped = status_kib(server.pid(), "VmSize");
  if (!expect(mapped > 0, "the server's size could not be read")) return false;
  if (!expect(set_soft_limit(server.pid(), RLIMIT_AS,
                             static_cast<rlim_t>(mapped + kHeadroomKib) * 1024),
              "the server's address-space limit could not be lowered")) {
    return false;
  }
  const std::string line = relayed(1, "until memory runs out\n");
  bool ended = false;
  for (int i = 0; i < kMaxLinesToTheEnd && !ended; ++i) {
    if (!expect(c[1].send("until memory runs out\n"), "a line before the end")) return false;
    const std::string got = c[0].take(line.size(), Clock::now() + 30s);
    ended = c[0].eof();
    if (!expect(got == line || (ended && got.empty()), "a line before the end went wrong")) {
      return false;
    }
  }
  if (!expect(ended, "memory never ran out")) return false;
  if (!expect(c[1].wait_closed(Clock::now() + 30s), "the sender's connection did not end")) {
    return false;
  }
  return expect(c[1].pending().empty(), "the sender was sent something");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: session_driver COMMAND [ARG...]  (the port is appended)\n");
    return 2;
  }
  const int port = free_port();
  std::vector<std::string> args(argv + 2, argv + argc);
  args.push_back(std::to_string(port));
  Process server = Process::spawn(argv[1], args);
  const bool ok = run(server, port);
  const auto status = server.wait_exit(Clock::now() + 120s);
  const std::string err = server.stderr_text(Clock::now() + 10s);
  std::fwrite(err.data(), 1, err.size(), stdout);
  if (!ok || !status) return 2;
  if (!(WIFEXITED(*status) && WEXITSTATUS(*status) == 1)) {
    std::fprintf(stderr, "session_driver: the server ended with wait status %d\n", *status);
    return 2;
  }
  // The checker writes to the same stream, each of its lines marked; the server's own text is a
  // line of its own.
  if (err.find("Fatal error\n") == std::string::npos) {
    std::fprintf(stderr, "session_driver: no \"Fatal error\" from the server\n");
    return 2;
  }
  return 0;
}
