// Drives one scripted session against a relay started by a command line of its own (a server
// under valgrind, say): chat, partial lines, zero bytes, departures, then ends the server with
// SIGTERM while two clients are still connected. Prints what the process wrote to standard
// error and exits 0 when the session went as it should and the server died of that signal.
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>

#include "tests/robust/robust.hpp"

namespace {

using namespace parlet::test;
using namespace std::string_view_literals;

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
      if (!expect(c[static_cast<std::size_t>(i)].take_through(arrived(id), Clock::now() + 30s).has_value(),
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
      if (c[static_cast<std::size_t>(i)].take(want.size(), Clock::now() + 30s) != want) return false;
    }
    return true;
  };
  // Chat, a partial line, a line split over reads, a carriage return, zero bytes.
  if (!expect(relay(1, "hello\n", "hello\n"), "a line")) return false;
  if (!expect(relay(2, "a piece", "a piece"), "a piece")) return false;
  if (!expect(relay(2, " and the rest\n", " and the rest\n"), "the rest")) return false;
  if (!expect(relay(3, "cr\r\n", "cr\r\n"), "a carriage return")) return false;
  if (!expect(relay(1, "a\0b\nc\n"sv, "a"), "a zero byte")) return false;
  if (!expect(relay(3, "x\ny\nz", "x\n") , "lines in one read")) return false;
  for (int i = 0; i < 4; ++i) {
    if (i != 3 && c[static_cast<std::size_t>(i)].take(relayed(3, "y\n").size() + relayed(3, "z").size(), Clock::now() + 30s) != relayed(3, "y\n") + relayed(3, "z")) {
      return expect(false, "the rest of a read");
    }
  }
  if (!expect(relay(0, std::string(5000, 'L') + "\n", std::string(5000, 'L') + "\n"), "a long line")) return false;
  // Departures: one orderly, one with a pending piece.
  c[3].close();
  for (int i = 0; i < 3; ++i) {
    if (!expect(c[static_cast<std::size_t>(i)].take(left(3).size(), Clock::now() + 30s) == left(3), "a departure")) return false;
  }
  if (!expect(relay(2, "unfinished", "unfinished"), "an unfinished line")) return false;
  c[2].close();
  for (int i = 0; i < 2; ++i) {
    if (!expect(c[static_cast<std::size_t>(i)].take(left(2).size(), Clock::now() + 30s) == left(2), "a departure")) return false;
  }
  // The end: the two clients left are still listed, so their two records are in use at exit.
  // (The fatal path cannot be reached under the checker: a lowered address-space limit stops
  // the checker's own shadow memory before the server's allocation fails.)
  return expect(::kill(server.pid(), SIGTERM) == 0, "the server could not be signalled");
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
  if (!(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM)) {
    std::fprintf(stderr, "session_driver: the server ended with wait status %d\n", *status);
    return 2;
  }
  return 0;
}
