// The flood of the stall tests and probes: senders from one id on each hand over a batch of
// lines while the server is stopped, so that its next pass holds all of them for everyone. What
// each client must receive of it is worked out here, before it goes in. No test framework in here.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/framing_model.hpp"
#include "tests/support/session.hpp"
#include "tests/support/text.hpp"

namespace parlet::test {

// One batch per sender, the senders' ids one after the other from `first`.
struct Flood {
  int first = 0;
  std::vector<std::string> batches;

  // One past the last sender's id.
  int end() const { return first + static_cast<int>(batches.size()); }
  bool sends(int id) const { return id >= first && id < end(); }
  const std::string& batch(int id) const {
    return batches.at(static_cast<std::size_t>(id - first));
  }

  // What client `id` receives of the flood, in read order: every batch but its own, each line
  // behind its sender's prefix. The lines are shorter than the table relay's pending line, so
  // both relays relay them alike.
  std::string to(int id) const {
    std::string want;
    for (int from = first; from < end(); ++from) {
      if (from != id) want += list_relay_read(from, batch(from));
    }
    return want;
  }
};

// `senders` senders from id `first`, each with `lines` lines, line `l` of sender `id` being
// line_of(id, l).
template <class LineOf>
Flood flood_of(int first, int senders, int lines, const LineOf& line_of) {
  Flood flood{first, std::vector<std::string>(static_cast<std::size_t>(senders))};
  for (int id = first; id < flood.end(); ++id) {
    std::string& batch = flood.batches[static_cast<std::size_t>(id - first)];
    for (int l = 0; l < lines; ++l) batch += line_of(id, l);
  }
  return flood;
}

// `senders` senders from id `first`, each with `lines` lines that open with the sender's id and
// the line's number, then `padding` bytes: a line lost, cut or out of its order shows in a
// comparison.
inline Flood numbered_flood(int first, int senders, int lines, std::size_t padding) {
  const std::string pad(padding, 'p');
  return flood_of(first, senders, lines, [&pad](int id, int l) {
    return std::to_string(id) + " " + std::to_string(l) + pad + "\n";
  });
}

// As numbered_flood, but every line is `line_bytes` long, its line feed included: the sender's
// id, the line's number and a space, then padding up to that length.
inline Flood even_numbered_flood(int first, int senders, int lines, std::size_t line_bytes) {
  return flood_of(first, senders, lines, [line_bytes](int id, int l) {
    const std::string head = std::to_string(id) + " " + std::to_string(l) + " ";
    return head + std::string(line_bytes - 1 - head.size(), 'p') + "\n";
  });
}

// As many lines of `line_bytes` bytes, its line feed included, as fit in `bytes`: `fill` and
// then a line feed each.
inline std::string filler_lines(std::size_t bytes, std::size_t line_bytes, char fill = 'x') {
  return repeated(std::string(line_bytes - 1, fill) + "\n", bytes / line_bytes);
}

// `senders` senders from id `first`, each with the same batch: filler_lines of `line_bytes`, as
// many as fit in `bytes_per_sender`.
inline Flood uniform_flood(int first, int senders, std::size_t bytes_per_sender,
                           std::size_t line_bytes) {
  return Flood{first, std::vector<std::string>(static_cast<std::size_t>(senders),
                                               filler_lines(bytes_per_sender, line_bytes))};
}

// Each sender of `s` sends its batch, the lowest id first; false when one would not take it.
// Meant for while the server is stopped (Paused), so that one pass reads every batch.
inline bool send_batches(Session& s, const Flood& flood) {
  for (int id = flood.first; id < flood.end(); ++id) {
    if (!s[static_cast<std::size_t>(id)].send(flood.batch(id))) return false;
  }
  return true;
}

}  // namespace parlet::test
