// The byte-stream parser of one client's connection: finds the server's prefixes and notices in
// each wire form it is compared with, joins a line relayed in pieces, and hands every line to
// the tally. Fed in chunks cut anywhere, it counts the same.
// SPDX-License-Identifier: MIT
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bench/line.hpp"
#include "bench/tally.hpp"

namespace parlet::bench {

// What the server puts around a relayed text, and so how the parser finds the lines.
enum class Format {
  ours,    // "client %d: " before every line or piece, "server: ..." notices
  chat,    // "<user%d> " before every relayed read, "<announce> ..." lines
  broker,  // raw bytes; the generator's own "#k" lines mark a newcomer
};

inline bool parse_format(std::string_view name, Format& out) {
  if (name == "ours")
    out = Format::ours;
  else if (name == "chat")
    out = Format::chat;
  else if (name == "broker")
    out = Format::broker;
  else
    return false;
  return true;
}

// Server texts that are no relayed line, as the parser recognised them.
struct Notices {
  std::uint64_t arrivals = 0;    // ours "just arrived", chat "is connected as", broker "#k"
  std::uint64_t departures = 0;  // ours "just left", chat "is disconnected"
  std::uint64_t junk = 0;        // bytes in no known form, skipped to the next line feed
};

// The byte-stream parser of one connection. Pieces that arrive under the same sender key
// (a "client N: " or "<userN> " prefix) are joined until a line feed completes the line, so a
// line the server relayed in several pieces, with other senders' texts between them, still
// counts as one line.
class Parser {
 public:
  explicit Parser(std::size_t line_size) : size_(line_size) {
    for (const char c : std::string_view("0123456789,."))
      body_[static_cast<unsigned char>(c)] = true;
  }

  Notices notices;

  // Feeds the next bytes received; lines and corrupt lines go to `tally`.
  void feed(const char* data, std::size_t len, Tally& tally, std::uint64_t now_us) {
    std::size_t i = 0;
    while (i < len) {
      switch (mode_) {
        case Mode::header:
          i = header(data, len, i, tally);
          break;
        case Mode::body:
          i = body(data, len, i, tally, now_us);
          break;
        case Mode::notice:
          i = notice(data, len, i);
          break;
        case Mode::skip: {
          const void* nl = std::memchr(data + i, '\n', len - i);
          if (!nl) return;
          i = static_cast<std::size_t>(static_cast<const char*>(nl) - data) + 1;
          mode_ = Mode::header;
          break;
        }
      }
    }
  }

  // Forgets pieces still waiting for their line feed (between measured runs).
  void drop_partials() {
    partials_.clear();
    open_partials_ = 0;
  }

 private:
  enum class Mode { header, body, notice, skip };
  enum class Kind { incomplete, line, notice, junk };

  std::size_t size_;
  std::array<bool, 256> body_{};
  Mode mode_ = Mode::header;
  std::string hdr_;
  int key_ = 0;  // sender key of the text being read; broker has just one stream
  std::unordered_map<int, std::string> partials_;
  std::size_t open_partials_ = 0;

  // Whether `hdr` is, or may still become, one of the server's prefixes or notices.
  Kind classify(std::string_view hdr, int& key) const {
    auto numbered = [&](std::string_view lead, std::string_view tail) {
      const std::size_t n = std::min(hdr.size(), lead.size());
      if (hdr.substr(0, n) != lead.substr(0, n)) return Kind::junk;
      if (hdr.size() <= lead.size()) return Kind::incomplete;
      std::size_t i = lead.size();
      if (hdr[i] == '-') ++i;
      long long id = 0;
      const std::size_t digits = i;
      while (i < hdr.size() && hdr[i] >= '0' && hdr[i] <= '9' && id < 10000000000LL) {
        id = id * 10 + (hdr[i++] - '0');
      }
      if (i == hdr.size()) return Kind::incomplete;
      if (i == digits) return Kind::junk;
      const std::string_view rest = hdr.substr(i);
      const std::size_t m = std::min(rest.size(), tail.size());
      if (rest.substr(0, m) != tail.substr(0, m)) return Kind::junk;
      if (rest.size() < tail.size()) return Kind::incomplete;
      key = static_cast<int>(hdr[lead.size()] == '-' ? -id : id);
      return Kind::line;
    };
    auto fixed = [&](std::string_view lead) {
      const std::size_t n = std::min(hdr.size(), lead.size());
      if (hdr.substr(0, n) != lead.substr(0, n)) return Kind::junk;
      return hdr.size() < lead.size() ? Kind::incomplete : Kind::notice;
    };
    if (hdr[0] == '#') return Kind::notice;
    for (const Kind k : {numbered("client ", ": "), numbered("<user", "> "), fixed("server: "),
                         fixed("<announce> ")}) {
      if (k != Kind::junk) return k;
    }
    return Kind::junk;
  }

  std::size_t header(const char* data, std::size_t len, std::size_t i, Tally& tally) {
    if (hdr_.empty() && body_[static_cast<unsigned char>(data[i])]) {
      // Text with no prefix: the next line of a chat relay's read, or any broker text.
      mode_ = Mode::body;
      return i;
    }
    // Fast path for a whole "client N: " prefix inside this chunk.
    if (hdr_.empty() && len - i > 7 && std::memcmp(data + i, "client ", 7) == 0) {
      std::size_t j = i + 7;
      int id = 0;
      while (j < len && j < i + 18 && data[j] >= '0' && data[j] <= '9')
        id = id * 10 + (data[j++] - '0');
      if (j + 1 < len && j > i + 7 && data[j] == ':' && data[j + 1] == ' ') {
        start_piece(id);
        return j + 2;
      }
    }
    hdr_.push_back(data[i]);
    int key = 0;
    switch (classify(hdr_, key)) {
      case Kind::incomplete:
        break;
      case Kind::line:
        hdr_.clear();
        start_piece(key);
        break;
      case Kind::notice:
        mode_ = Mode::notice;
        break;
      case Kind::junk:
        ++notices.junk;
        ++tally.corrupt;
        mode_ = hdr_.back() == '\n' ? Mode::header : Mode::skip;
        hdr_.clear();
        break;
    }
    return i + 1;
  }

  void start_piece(int key) {
    key_ = key;
    mode_ = Mode::body;
  }

  // Reads the notice up to its line feed, keeping only its start, which tells what it is.
  std::size_t notice(const char* data, std::size_t len, std::size_t i) {
    const void* nl = std::memchr(data + i, '\n', len - i);
    const std::size_t end =
        nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data) : len;
    if (hdr_.size() < 96) hdr_.append(data + i, std::min(end - i, 96 - hdr_.size()));
    if (!nl) return len;
    const std::string_view h = hdr_;
    if (h[0] == '#' || h.find("just arrived") != h.npos || h.find("is connected as") != h.npos) {
      ++notices.arrivals;
    } else if (h.find("just left") != h.npos || h.find("is disconnected") != h.npos) {
      ++notices.departures;
    }
    hdr_.clear();
    mode_ = Mode::header;
    return end + 1;
  }

  std::size_t body(const char* data, std::size_t len, std::size_t i, Tally& tally,
                   std::uint64_t now_us) {
    // Fast path: a whole line right here, nothing pending for this sender. parse_line checks
    // every byte, so a success is exactly one intact line and the scan below is not needed.
    LineFields f;
    if (open_partials_ == 0 && len - i >= size_ && data[i + size_ - 1] == '\n' &&
        parse_line(std::string_view(data + i, size_), size_, f)) {
      tally.line(f, now_us);
      mode_ = Mode::header;
      return i + size_;
    }
    std::size_t j = i;
    while (j < len && body_[static_cast<unsigned char>(data[j])]) ++j;
    const bool complete = j < len && data[j] == '\n';
    std::string* partial = nullptr;
    if (open_partials_ > 0) {
      auto it = partials_.find(key_);
      if (it != partials_.end() && !it->second.empty()) partial = &it->second;
    }
    if (complete) {
      if (partial) {
        // Cap what is kept: a runaway line is corrupt whatever follows.
        if (partial->size() < 4 * size_) partial->append(data + i, j + 1 - i);
        finish(*partial, tally, now_us);
        partial->clear();
        --open_partials_;
      } else {
        finish(std::string_view(data + i, j + 1 - i), tally, now_us);
      }
      mode_ = Mode::header;
      return j + 1;
    }
    // The piece goes on in a later chunk, or ended without a line feed (the next byte starts
    // another prefix): keep it for this sender.
    if (j > i) {
      if (!partial) {
        partial = &partials_[key_];
        ++open_partials_;
      }
      if (partial->size() < 4 * size_) partial->append(data + i, j - i);
    }
    if (j < len) mode_ = Mode::header;
    return j;
  }

  void finish(std::string_view line, Tally& tally, std::uint64_t now_us) {
    LineFields f;
    if (parse_line(line, size_, f))
      tally.line(f, now_us);
    else
      ++tally.corrupt;
  }
};

}  // namespace parlet::bench
