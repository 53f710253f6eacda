// Models of the two relays' framing: what the other clients receive for each read from a client,
// and what becomes of a client's pending text when it leaves. Pure functions and plain structs,
// no I/O and no state outside the objects, so a fuzz target can use them in-process too.
// SPDX-License-Identifier: MIT
#pragma once

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace parlet::test {

// The texts as the others receive them: the two notices, and a relayed text behind its prefix.
inline std::string arrived(int id) {
  return "server: client " + std::to_string(id) + " just arrived\n";
}
inline std::string left(int id) { return "server: client " + std::to_string(id) + " just left\n"; }
inline std::string relayed(int id, std::string_view text) {
  return "client " + std::to_string(id) + ": " + std::string(text);
}

// What the list relay sends the others for one read from client `id`: the read is text up to its
// first zero byte, cut after every line feed, each non-empty piece behind the prefix.
inline std::string list_relay_read(int id, std::string_view read) {
  std::string out;
  std::string_view text = read.substr(0, read.find('\0'));
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::size_t len = end == std::string_view::npos ? text.size() : end + 1;
    out += relayed(id, text.substr(0, len));
    text.remove_prefix(len);
  }
  return out;
}

// What the others receive when client `id` leaves the list relay: the notice alone, since every
// read was relayed whole and nothing is pending.
inline std::string list_relay_leave(int id) { return left(id); }

// The longest line the table relay holds for a client; a longer one goes out in pieces.
inline constexpr std::size_t kTablePendingMax = 1023;

// A line of `line` (no line feed of its own) as the table relay relays it from client `id`, when
// it arrives in reads that each end within it: pieces of at most 1,023 bytes, each behind the
// prefix and followed by a line feed, cut where the pending line fills. An empty line is one
// piece.
inline std::vector<std::string> table_relay_pieces(int id, std::string_view line) {
  std::vector<std::string> pieces;
  std::size_t at = 0;
  do {
    const std::string_view piece = line.substr(at, kTablePendingMax);
    pieces.push_back(relayed(id, piece) + "\n");
    at += kTablePendingMax;
  } while (at < line.size());
  return pieces;
}

// The table relay: per client, every byte stored since its last relayed line, those after a zero
// byte included, because a later read writes from the first zero on and the bytes beyond what it
// writes are still there. A relayed line is what was stored up to the first zero.
struct TableRelayModel {
  std::map<int, std::string> stored;  // by client id

  static std::string line(int id, std::string_view text) {
    return relayed(id, text.substr(0, text.find('\0'))) + "\n";
  }

  // What the others receive for one read from client `id`.
  std::string read(int id, std::string_view bytes) {
    std::string& pending = stored[id];
    std::string out;
    std::size_t pos = std::min(pending.find('\0'), pending.size());
    if (pos > kTablePendingMax) pos = kTablePendingMax;
    for (const char byte : bytes) {
      if (byte == '\n') {
        out += line(id, std::string_view(pending).substr(0, pos));
        pending.clear();
        pos = 0;
        continue;
      }
      if (pos == kTablePendingMax) {
        // Full without a line feed: relayed as it stands, and the byte starts a new line.
        out += line(id, pending);
        pending.clear();
        pos = 0;
      }
      if (pos < pending.size()) {
        pending[pos] = byte;
      } else {
        pending.push_back(byte);
      }
      ++pos;
    }
    return out;
  }

  // What the others receive when client `id` leaves: the notice alone; its pending text is
  // dropped unsent.
  std::string leave(int id) {
    stored.erase(id);
    return left(id);
  }
};

// Either relay's framing, chosen when it is made: what a test compares a relay with.
struct RelayModel {
  bool table = false;
  TableRelayModel table_model;

  std::string read(int id, std::string_view bytes) {
    return table ? table_model.read(id, bytes) : list_relay_read(id, bytes);
  }
  std::string leave(int id) { return table ? table_model.leave(id) : list_relay_leave(id); }
};

}  // namespace parlet::test
