// What both framing fuzz targets share: the input decoded into events from four clients, a relay's
// own framing driven through them, and every byte it sends compared with the test suite's model.
// The relay is reached only through a small glue struct that each target defines.
// SPDX-License-Identifier: MIT
#pragma once

#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "relay/core.hpp"
#include "tests/support/framing_model.hpp"
#include "tests/support/text.hpp"

namespace parlet::fuzz {

// Input layout. Byte 0 sets up the run: bit 0 makes sends partial (see g_recorder), bits 1-2
// pick the first id from kFirstIds: ids past 2147483647, the longest prefix, and a prefix that
// grows by a digit between two clients.
// Then events, each led by one byte: bits 0-1 the client, bits 2-4 the kind:
//   0-2  a read of 1 length byte, then that many bytes;
//   3    a read of 2 length bytes (little-endian), then the bytes;
//   4    a read of 3 length bytes, then the bytes;
//   5    a read of 3 length bytes, 1 pattern length byte (0 is 1) and the pattern: the pattern
//        repeated to that length, so that reads as long as the relay's are a few bytes of input;
//   6    the client leaves; when it has left already, a newcomer takes its place;
//   7    the pass ends: whatever is held goes out.
// Lengths are cut to the relay's read size and to the bytes left; a read of no bytes is skipped
// (a read of zero bytes is a departure, kind 6). A read from a client that has left is preceded
// by a newcomer's arrival. Reads stop once kReadBudget times the read size has been read, so a
// few kind-5 events cannot make one input take seconds.
inline constexpr int kClients = 4;
inline constexpr std::array<std::int32_t, 4> kFirstIds = {0, 2147483645, -2147483647 - 1,
                                                          999999998};
inline constexpr std::size_t kReadBudget = 2;

// What the relay hands one client's descriptor, as the stand-in for the kernel records it.
// The recorder (send_recorder.cpp) replaces sendmsg for the whole program: a send to any
// descriptor that is not a connected client fails the run, since then a relay has sent to a
// client after it left. With `partial`, a send takes a random part of what it is offered and
// sometimes nothing (EAGAIN, never twice running), so the relays' owed-bytes path runs too.
// Every client here reads all it is handed at once, as the recorder keeps it: nothing stays
// unacknowledged. It starts as such a reader of the relay `c` would be once the relay has found
// its connection full and it has read on, with more waiting in hand than any run can spend, so
// that every send the recorder refuses is waited for however slowly the machine runs: a wait for
// a descriptor that is always ready takes microseconds, but a starved fuzzer can take longer
// than the most a client may save, and the model foresees no misses.
inline void reads_all(parlet::relay::core& c, int fd) {
  parlet::relay::recipient& who = parlet::relay::record_of(c.who, fd);
  who.earning = true;
  who.credit = std::chrono::hours{1};
}

struct recorder {
  std::array<std::string*, FD_SETSIZE> streams{};
  std::array<bool, FD_SETSIZE> refused_last{};
  bool partial = false;
  std::uint64_t state = 0;

  std::uint64_t next() {
    // xorshift64: cheap and the same for the same input, as libFuzzer needs.
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
};
inline recorder g_recorder;

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "framing fuzz: %s\n", what);
  std::abort();
}

// One of the four clients: its descriptor (-1 once it has left), its id, what the relay sent it
// and what the model says it must have been sent; bytes before `checked` have been compared.
struct peer {
  int fd = -1;
  int id = 0;
  std::string got;
  std::string want;
  std::size_t checked = 0;
};

// Compares what `p` was sent with the model: a prefix of it while texts may still be held, all of
// it once the relay has delivered.
inline void check(peer& p, int k, bool delivered) {
  const std::size_t n = std::min(p.got.size(), p.want.size());
  const auto diff = std::mismatch(p.got.begin() + static_cast<std::ptrdiff_t>(p.checked),
                                  p.got.begin() + static_cast<std::ptrdiff_t>(n),
                                  p.want.begin() + static_cast<std::ptrdiff_t>(p.checked));
  const auto at = static_cast<std::size_t>(diff.first - p.got.begin());
  if (at == n && p.got.size() <= p.want.size() && (!delivered || p.got.size() == p.want.size())) {
    p.checked = n;
    return;
  }
  // How many bytes from the first that differs are shown of each side.
  constexpr std::size_t kExcerpt = 40;
  std::fprintf(stderr,
               "framing fuzz: client %d (id %d) was sent %zu bytes, the model says %zu; "
               "from byte %zu it got \"%s\", the model \"%s\"\n",
               k, p.id, p.got.size(), p.want.size(), at,
               test::escaped(std::string_view(p.got).substr(at), kExcerpt).c_str(),
               test::escaped(std::string_view(p.want).substr(at), kExcerpt).c_str());
  std::abort();
}

// Reads the input front to back; past its end, every byte is zero.
struct reader {
  const std::uint8_t* at;
  std::size_t left;

  bool empty() const { return left == 0; }
  std::uint8_t byte() {
    if (left == 0) return 0;
    --left;
    return *at++;
  }
  std::size_t number(int bytes) {
    std::size_t n = 0;
    for (int i = 0; i < bytes; ++i) n |= std::size_t{byte()} << (8 * i);
    return n;
  }
  std::string_view take(std::size_t n) {
    n = std::min(n, left);
    const std::string_view s(reinterpret_cast<const char*>(at), n);
    at += n;
    left -= n;
    return s;
  }
};

// Runs one input through `relay`, whose framing `model` follows. `Relay` is the target's glue:
// kReadSize, reset(first_id), arrive(fd) returning the id, read(fd, bytes), leave(fd) (which
// closes fd), end_pass() and close_all(). Aborts on the first byte that differs from the model.
template <class Relay>
int run(Relay& relay, test::RelayModel model, const std::uint8_t* data, std::size_t size) {
  reader in{data, size};
  const std::uint8_t setup = in.byte();
  g_recorder.partial = (setup & 1) != 0;
  g_recorder.state = 0x9e3779b97f4a7c15u ^ setup;
  g_recorder.refused_last = {};
  relay.reset(kFirstIds[static_cast<std::size_t>((setup >> 1) & 3)]);
  std::array<peer, kClients> peers;

  auto delivered = [&] {
    relay.end_pass();
    for (int k = 0; k < kClients; ++k) {
      if (peers[static_cast<std::size_t>(k)].fd >= 0)
        check(peers[static_cast<std::size_t>(k)], k, true);
    }
  };
  // A newcomer in the place of client k: it arrives in a pass of its own, and is first read, and
  // first sent anything, in the pass after.
  auto arrive = [&](int k) {
    delivered();
    const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0 || fd >= FD_SETSIZE) fail("no descriptor for a client");
    peer& p = peers[static_cast<std::size_t>(k)];
    p = peer{};
    p.fd = fd;
    g_recorder.streams[static_cast<std::size_t>(fd)] = &p.got;
    p.id = relay.arrive(fd);
    for (peer& other : peers) {
      if (&other != &p && other.fd >= 0) other.want += test::arrived(p.id);
    }
    delivered();
  };
  // Adds `text` to what every connected client but `sender` must be sent.
  auto expect = [&](const peer& sender, const std::string& text) {
    for (peer& other : peers) {
      if (&other != &sender && other.fd >= 0) other.want += text;
    }
  };

  for (int k = 0; k < kClients; ++k) arrive(k);
  std::size_t budget = kReadBudget * Relay::kReadSize;
  std::string bytes;
  while (!in.empty()) {
    const std::uint8_t head = in.byte();
    const int k = head & 3;
    peer& p = peers[static_cast<std::size_t>(k)];
    const int kind = (head >> 2) & 7;
    if (kind == 6) {
      if (p.fd < 0) {
        arrive(k);
        continue;
      }
      // Whatever was held before it left still reaches the leaver; its pending text does not
      // reach anyone.
      const int fd = p.fd;
      relay.leave(fd);
      check(p, k, true);
      g_recorder.streams[static_cast<std::size_t>(fd)] = nullptr;
      p.fd = -1;
      expect(p, model.leave(p.id));
    } else if (kind == 7) {
      delivered();
      continue;
    } else {
      if (kind == 5) {
        const std::size_t n = std::min(in.number(3), Relay::kReadSize);
        const std::string_view pattern = in.take(std::max<std::size_t>(in.byte(), 1));
        if (pattern.empty()) break;
        bytes.clear();
        while (bytes.size() < n) bytes.append(pattern.substr(0, n - bytes.size()));
      } else {
        const int width = kind <= 2 ? 1 : kind - 1;
        bytes.assign(in.take(std::min(in.number(width), Relay::kReadSize)));
      }
      if (bytes.empty()) continue;
      if (bytes.size() > budget) break;
      budget -= bytes.size();
      if (p.fd < 0) arrive(k);
      expect(p, model.read(p.id, bytes));
      relay.read(p.fd, bytes);
    }
    for (int j = 0; j < kClients; ++j) {
      if (peers[static_cast<std::size_t>(j)].fd >= 0)
        check(peers[static_cast<std::size_t>(j)], j, false);
    }
  }
  delivered();
  relay.close_all();
  g_recorder.streams = {};
  return 0;
}

}  // namespace parlet::fuzz
