// stall_probe: how long clients that never read hold up a relay. N such clients and two fast
// readers are connected; 80 senders hand the stopped server 60 KB each, so that one pass holds
// 4.8 MB for everyone; 0.2 s after the server goes on, a well-behaved client sends a line (and
// again every 50 ms, until both readers have one). A thin tool over the test support's session,
// flood and reader threads.
// SPDX-License-Identifier: MIT
//
// usage: stall_probe SERVER_BINARY NONREADERS [--senders-never-read | --staggered |
//                                              --read-then-stop | --steady]
// With --senders-never-read the clients that never read are 40 senders of 120 KB each instead,
// and the server is not stopped: NONREADERS is then ignored. With --staggered the clients that
// never read ask for receive buffers of different sizes, the i-th of N for 4 KiB + i MiB / N,
// so that their connections fill in different deliveries of the pass. With --read-then-stop
// they ask for 4 KiB receive buffers and read part of the pass before they stop, the i-th
// (from 1) i times 300,000 bytes, so that each stops in a delivery of its own choosing. With
// --steady they never stop: each asks for a 4 KiB receive buffer and reads 16 KiB every 50 ms
// (320 KiB a second) for good, so the server has to wait for them throughout the pass.
// Prints one line: the seconds from that line's send until each reader had it, and how many of
// the clients that never read the first reader saw leave.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/drained.hpp"
#include "tests/support/flood.hpp"
#include "tests/support/server_control.hpp"
#include "tests/support/session.hpp"
#include "tests/support/sockets.hpp"

namespace {

namespace test = parlet::test;
using test::Clock;
using namespace std::chrono_literals;

constexpr auto kGiveUp = 120s;

// Says what went wrong; the status the probe then ends with.
int failed(const char* what) {
  std::fprintf(stderr, "stall_probe: %s\n", what);
  return 2;
}

}  // namespace

// Every way out returns from here, so that the threads stop, the clients close and the server is
// killed and reaped on the way.
int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    return failed(
        "usage: stall_probe SERVER_BINARY NONREADERS [--senders-never-read | --staggered | "
        "--read-then-stop | --steady]");
  }
  const std::string_view mode = argc == 4 ? argv[3] : "";
  if (argc == 4 && mode != "--senders-never-read" && mode != "--staggered" &&
      mode != "--read-then-stop" && mode != "--steady") {
    return failed(
        "the third argument must be --senders-never-read, --staggered, --read-then-stop or "
        "--steady");
  }
  const bool senders_read = mode != "--senders-never-read";
  const bool staggered = mode == "--staggered";
  const bool read_then_stop = mode == "--read-then-stop";
  const bool steady = mode == "--steady";
  constexpr std::size_t kReadStep = 300000;
  const int senders = senders_read ? 80 : 40;
  const std::size_t per_sender = senders_read ? 60000 : 120000;
  const int nonreaders = senders_read ? std::atoi(argv[2]) : senders;

  // Clients 0 and 1 are the readers, 2 the well-behaved one, then the clients that never read
  // (unless the senders are those), then the senders. The fixture settles each newcomer, so ids
  // follow the order of connection.
  auto s = test::Session::start(argv[1]);
  if (!s) return failed("cannot connect");
  const int first_other = 3;
  const int other_count = senders_read ? nonreaders : 0;
  for (int id = 1; id < first_other; ++id) {
    if (s->add() != id) return failed("a client was not announced");
  }
  for (int i = 0; i < other_count; ++i) {
    int receive_buffer = 0;
    if (staggered) {
      receive_buffer = 4096 + static_cast<int>((std::int64_t{1} << 20) * i / nonreaders);
    }
    if (read_then_stop || steady) receive_buffer = 4096;
    if (s->add_connected(test::connect_once(s->port(), receive_buffer)) != first_other + i) {
      return failed("a client was not announced");
    }
  }
  const test::Flood flood =
      test::uniform_flood(first_other + other_count, senders, per_sender, 1000);
  for (int id = flood.first; id < flood.end(); ++id) {
    if (s->add() != id) return failed("a client was not announced");
  }

  // The readers read as the bytes come, each on a thread of its own that notes when the line
  // first reaches it.
  const std::string line_start = test::relayed(2, "marker ");
  std::optional<test::Drained> readers[2];
  for (int r = 0; r < 2; ++r)
    readers[r].emplace((*s)[static_cast<std::size_t>(r)].fd(), line_start);
  // The senders read too, and throw away what they get: only the clients counted as such
  // never read.
  std::vector<int> drained{(*s)[2].fd()};
  for (int id = flood.first; senders_read && id < flood.end(); ++id) {
    drained.push_back((*s)[static_cast<std::size_t>(id)].fd());
  }
  test::ReaderThreads threads;
  threads.threads.emplace_back([&] { test::discard_until(drained, threads.stop); });
  // Each client that reads and then stops takes its share of the pass, then reads no more; each
  // steady client takes 16 KiB every 50 ms until the probe ends.
  for (int i = 0; (read_then_stop || steady) && i < other_count; ++i) {
    const int fd = (*s)[static_cast<std::size_t>(first_other + i)].fd();
    const std::size_t budget = static_cast<std::size_t>(i + 1) * kReadStep;
    threads.threads.emplace_back([&threads, fd, budget, steady] {
      if (steady) {
        test::read_paced(fd, SIZE_MAX, 16 * 1024, 50ms, threads.stop);
      } else {
        test::read_paced(fd, budget, 64 * 1024, 0ms, threads.stop);
      }
    });
  }

  {
    std::optional<test::Paused> paused;
    if (senders_read) paused.emplace(s->server().pid());
    if (!test::send_batches(*s, flood)) return failed("a sender could not hand over its lines");
  }
  std::this_thread::sleep_for(200ms);
  // A reader that was full when the server last looked misses a line, so the line is sent
  // again every 50 ms until both readers have one; the time counts from the first.
  const auto sent = Clock::now();
  const auto both_have_it = [&] { return readers[0]->watched_at() && readers[1]->watched_at(); };
  for (int k = 0; !both_have_it(); ++k) {
    for (int r = 0; r < 2; ++r) {
      if (readers[r]->ended() && !readers[r]->watched_at()) {
        std::fprintf(stderr, "stall_probe: reader %d cut off after %zu bytes\n", r,
                     readers[r]->size());
        return 1;
      }
    }
    if (Clock::now() - sent > kGiveUp) return failed("the line never arrived");
    if (!(*s)[2].send("marker " + std::to_string(k) + "\n"))
      return failed("the line could not be sent");
    for (const auto next = Clock::now() + 50ms; Clock::now() < next && !both_have_it();) {
      std::this_thread::sleep_for(1ms);  // polling the readers' notes
    }
  }
  double after[2];
  for (int r = 0; r < 2; ++r) {
    after[r] = std::chrono::duration<double>(*readers[r]->watched_at() - sent).count();
  }
  // The departures of the clients that never read reach the readers before or with the line,
  // or in the passes just after it.
  const std::string departure = " just left\n";
  const auto settle = Clock::now() + 3s;
  while (readers[0]->count_so_far(departure) < static_cast<std::size_t>(nonreaders) &&
         Clock::now() < settle) {
    std::this_thread::sleep_for(20ms);  // polling the first reader's count
  }
  std::printf(
      "stall: server=%s nonreaders=%d senders=%d bytes_per_sender=%zu "
      "line_after_s=%.2f/%.2f nonreaders_left=%zu\n",
      argv[1], nonreaders, senders, flood.batch(flood.first).size(), after[0], after[1],
      readers[0]->count_so_far(departure));
  return 0;
}
