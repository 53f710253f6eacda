// What the generator's readers count: its numbered, checksummed lines, the parser of each
// server's wire form around them, and one client's exact tally of a run with its latencies.
// SPDX-License-Identifier: MIT
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace parlet::bench {

// Texts joined without "literal" + string, which g++ 12 at -O3 warns about wrongly.
template <typename... Parts>
std::string cat(const Parts&... parts) {
  std::string out;
  (out.append(std::string_view(parts)), ...);
  return out;
}

// One generated line: "rep,sender,seq,sent_us," in fixed widths of 3, 5, 10 and 12 digits,
// padded with '.' to its size, then a comma, a five-digit checksum of everything before that
// comma, and a line feed. Only digits, ',' and '.' in it, so no byte of a line can start a
// server prefix or notice; fixed widths let the readers check a line without a branch per byte.
struct LineFields {
  std::uint32_t rep = 0, sender = 0;
  std::uint64_t seq = 0, sent_us = 0;
};

inline constexpr std::size_t kFieldWidth[4] = {3, 5, 10, 12};
inline constexpr std::size_t kHeadSize = 3 + 5 + 10 + 12 + 4;  // with a comma after each
inline constexpr std::size_t kTailSize = 7;                    // ",KKKKK\n"
inline constexpr std::size_t kMinLineSize = kHeadSize + kTailSize;

inline std::uint32_t checksum(const char* text, std::size_t len) {
  // Byte i weighted by len - i, as running sums: any one changed byte changes the sum by less
  // than 100,000 (in a line of up to 390 bytes), so it always shows.
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  std::uint32_t run = 0, h = 0;
  for (std::size_t i = 0; i < len; ++i) h += run += p[i];
  return h % 100000;
}

// Writes a line of exactly `size` bytes at `out`, by hand: a sender writes millions a second.
inline void format_line(char* out, std::size_t size, const LineFields& f) {
  const std::uint64_t values[4] = {f.rep % 1000, f.sender % 100000, f.seq % 10000000000ULL,
                                   f.sent_us % 1000000000000ULL};
  char* p = out;
  for (std::size_t k = 0; k < 4; ++k) {
    std::uint64_t v = values[k];
    for (std::size_t d = kFieldWidth[k]; d-- > 0; v /= 10) p[d] = static_cast<char>('0' + v % 10);
    p += kFieldWidth[k];
    *p++ = ',';
  }
  const std::size_t body = size - kTailSize;
  std::memset(p, '.', body - kHeadSize);
  std::uint32_t sum = checksum(out, body);
  char* tail = out + body;
  tail[0] = ',';
  for (int k = 5; k >= 1; --k, sum /= 10) tail[k] = static_cast<char>('0' + sum % 10);
  tail[6] = '\n';
}

// The list relay's form of a relayed line: "client ID: " before it.
inline std::string relay_prefix(int id) { return cat("client ", std::to_string(id), ": "); }

// `count` lines of `size` bytes from `first.seq` on, each behind `prefix`, as a relay hands them
// to a recipient in one send; the ceiling writes these itself.
inline void fill_batch(std::string& batch, std::string_view prefix, std::size_t size, LineFields f,
                       std::size_t count) {
  const std::size_t each = prefix.size() + size;
  batch.resize(count * each);
  for (std::size_t k = 0; k < count; ++k, ++f.seq) {
    std::memcpy(batch.data() + k * each, prefix.data(), prefix.size());
    format_line(batch.data() + k * each + prefix.size(), size, f);
  }
}

// The k <= 8 decimal digits at p[at, at + k) of a line of `size` bytes, eight bytes at a time;
// `bad` gets a bit when any of them is no digit. Reads only bytes of the line.
inline std::uint64_t read_digits(const unsigned char* p, std::size_t at, std::size_t k,
                                 std::size_t size, std::uint64_t& bad) {
  constexpr std::uint64_t kZeros = 0x3030303030303030ULL;
  std::uint64_t v = 0;
  const std::uint64_t fill = k == 8 ? 0 : (~0ULL >> (8 * k));  // the low 8 - k bytes
  if (at + 8 <= size) {
    std::memcpy(&v, p + at, 8);
    v <<= 8 * (8 - k);  // little-endian: the first digit lands in byte 8 - k
  } else {
    std::memcpy(&v, p + at + k - 8, 8);
  }
  v = (v & ~fill) | (kZeros & fill);  // leading zeros in the bytes that are not this field's
  bad |=
      ((v & 0xF0F0F0F0F0F0F0F0ULL) | (((v + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) >> 4)) ^
      0x3333333333333333ULL;
  v = ((v & 0x0F0F0F0F0F0F0F0FULL) * 2561) >> 8;
  v = ((v & 0x00FF00FF00FF00FFULL) * 6553601) >> 16;
  return ((v & 0x0000FFFF0000FFFFULL) * 42949672960001ULL) >> 32;
}

// Reads the fields back; false when the line is not exactly one intact generated line.
inline bool parse_line(std::string_view line, std::size_t size, LineFields& f) {
  if (line.size() != size || size < kMinLineSize) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(line.data());
  const std::size_t body = size - kTailSize;
  std::uint64_t bad = (p[body] != ',') | (p[size - 1] != '\n');
  const std::uint64_t sum = read_digits(p, body + 1, 5, size, bad);
  std::uint64_t v[4];
  std::size_t at = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const std::size_t n = kFieldWidth[k];
    v[k] = n > 8 ? read_digits(p, at, n - 8, size, bad) * 100000000ULL +
                       read_digits(p, at + n - 8, 8, size, bad)
                 : read_digits(p, at, n, size, bad);
    at += n;
    bad |= p[at++] != ',';
  }
  for (std::size_t i = kHeadSize; i < body; ++i) bad |= p[i] != '.';
  if (bad || sum != checksum(line.data(), body)) return false;
  f = LineFields{static_cast<std::uint32_t>(v[0]), static_cast<std::uint32_t>(v[1]), v[2], v[3]};
  return true;
}

// Latency in microseconds, in buckets of 1/32 of a power of two (about 3% wide).
struct Histogram {
  static constexpr int kLinear = 64, kSub = 32;
  std::array<std::uint64_t, kLinear + 58 * kSub> counts{};
  std::uint64_t total = 0, max = 0;

  static std::size_t index(std::uint64_t v) {
    if (v < kLinear) return static_cast<std::size_t>(v);
    const int e = 63 - std::countl_zero(v);  // >= 6
    return static_cast<std::size_t>(kLinear + (e - 6) * kSub +
                                    static_cast<int>((v >> (e - 5)) & (kSub - 1)));
  }
  static std::uint64_t lower_bound(std::size_t idx) {
    if (idx < kLinear) return idx;
    const std::size_t e = (idx - kLinear) / kSub + 6, sub = (idx - kLinear) % kSub;
    return (std::uint64_t{1} << e) + (std::uint64_t{sub} << (e - 5));
  }
  void add(std::uint64_t v) {
    ++counts[index(v)];
    ++total;
    max = std::max(max, v);
  }
  void merge(const Histogram& o) {
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] += o.counts[i];
    total += o.total;
    max = std::max(max, o.max);
  }
  // The lower edge of the bucket holding the q-quantile; 0 when empty.
  std::uint64_t quantile(double q) const {
    if (total == 0) return 0;
    const auto rank = static_cast<std::uint64_t>(q * static_cast<double>(total - 1)) + 1;
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
      if ((seen += counts[i]) >= rank) return std::min(lower_bound(i), max);
    }
    return max;
  }
};

// What one client received in one measured run, counted exactly: every (sender, seq) is a bit,
// so a line lost, duplicated, out of order, stale or misrouted shows in its own count.
struct Tally {
  std::uint32_t rep = 0;
  int self = -1;  // this client's sender index, or -1 when it does not send
  std::uint64_t unique = 0, duplicated = 0, out_of_order = 0, corrupt = 0, stale = 0, misrouted = 0;
  std::uint64_t last_us = 0;  // when the last intact line arrived
  Histogram latency;
  struct Stream {
    std::vector<std::uint64_t> bits;
    std::uint64_t next = 0;  // one past the highest seq seen
  };
  std::vector<Stream> from;  // by sender index

  void reset(std::uint32_t new_rep, int senders, int self_index) {
    *this = Tally{};
    rep = new_rep;
    self = self_index;
    from.resize(static_cast<std::size_t>(senders));
  }

  void line(const LineFields& f, std::uint64_t now_us) {
    if (f.rep != rep % 1000) {
      ++stale;
      return;
    }
    if (f.sender >= from.size() || static_cast<int>(f.sender) == self) {
      ++misrouted;
      return;
    }
    Stream& s = from[f.sender];
    const std::size_t word = static_cast<std::size_t>(f.seq / 64);
    if (word >= s.bits.size()) s.bits.resize(std::max(word + 1, s.bits.size() * 2), 0);
    const std::uint64_t bit = std::uint64_t{1} << (f.seq % 64);
    if (s.bits[word] & bit) {
      ++duplicated;
      return;
    }
    s.bits[word] |= bit;
    ++unique;
    if (f.seq + 1 < s.next) ++out_of_order;
    s.next = std::max(s.next, f.seq + 1);
    latency.add(now_us > f.sent_us ? now_us - f.sent_us : 0);
    last_us = std::max(last_us, now_us);
  }

  void merge_counts(const Tally& o) {
    unique += o.unique;
    duplicated += o.duplicated;
    out_of_order += o.out_of_order;
    corrupt += o.corrupt;
    stale += o.stale;
    misrouted += o.misrouted;
    last_us = std::max(last_us, o.last_us);
    latency.merge(o.latency);
  }
};

// What the server puts around a relayed text, and so how the parser finds the lines.
enum class Format {
  ours,    // "client %d: " before every line or piece, "server: ..." notices
  chat,    // "<user%d> " before every relayed read, "<announce> ..." lines
  broker,  // raw bytes; the generator's own "#k" lines mark a newcomer
};

// The byte-stream parser of one connection, fed in chunks cut anywhere. Pieces under the same
// sender key (a "client N: " or "<userN> " prefix) are joined until a line feed completes the
// line, so a line relayed in pieces with other senders' texts between them counts as one.
class Parser {
 public:
  explicit Parser(std::size_t line_size) : size_(line_size) {
    for (const char c : std::string_view("0123456789,.")) body_[static_cast<unsigned char>(c)] = 1;
  }

  std::uint64_t arrivals = 0;  // ours "just arrived", chat "is connected as", broker "#k"

  // Feeds the next bytes received; lines and corrupt texts go to `tally`.
  void feed(const char* data, std::size_t len, Tally& tally, std::uint64_t now_us) {
    std::size_t i = 0;
    while (i < len) {
      if (mode_ == Mode::header) {
        i = header(data, len, i, tally);
      } else if (mode_ == Mode::body) {
        i = body(data, len, i, tally, now_us);
      } else if (mode_ == Mode::notice) {
        i = notice(data, len, i);
      } else {  // skipping junk to the next line feed
        const void* nl = std::memchr(data + i, '\n', len - i);
        if (!nl) return;
        i = static_cast<std::size_t>(static_cast<const char*>(nl) - data) + 1;
        mode_ = Mode::header;
      }
    }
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

  // Whether `h` is, or may still become, one of the server's prefixes or notices.
  static Kind classify(std::string_view h, int& key) {
    if (h[0] == '#') return Kind::notice;
    // Whether the shorter of `a` and `b` begins the other.
    auto agree = [](std::string_view a, std::string_view b) {
      return a.substr(0, b.size()) == b.substr(0, a.size());
    };
    // `lead`, and for a prefix (a `tail` given) an id and the tail.
    auto match = [&](std::string_view lead, std::string_view tail) {
      if (!agree(h, lead)) return Kind::junk;
      if (tail.empty()) return h.size() < lead.size() ? Kind::incomplete : Kind::notice;
      if (h.size() <= lead.size()) return Kind::incomplete;
      std::size_t i = lead.size() + (h[lead.size()] == '-');
      const std::size_t digits = i;
      long long id = 0;
      while (i < h.size() && h[i] >= '0' && h[i] <= '9' && id < 10000000000LL) {
        id = id * 10 + (h[i++] - '0');
      }
      if (i == h.size()) return Kind::incomplete;
      if (i == digits || !agree(h.substr(i), tail)) return Kind::junk;
      if (h.size() - i < tail.size()) return Kind::incomplete;
      key = static_cast<int>(h[lead.size()] == '-' ? -id : id);
      return Kind::line;
    };
    for (const Kind k : {match("client ", ": "), match("<user", "> "), match("server: ", ""),
                         match("<announce> ", "")}) {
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
      while (j < len && j < i + 18 && data[j] >= '0' && data[j] <= '9') {
        id = id * 10 + (data[j++] - '0');
      }
      if (j + 1 < len && j > i + 7 && data[j] == ':' && data[j + 1] == ' ') {
        key_ = id;
        mode_ = Mode::body;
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
        key_ = key;
        mode_ = Mode::body;
        break;
      case Kind::notice:
        mode_ = Mode::notice;
        break;
      case Kind::junk:
        ++tally.corrupt;
        mode_ = hdr_.back() == '\n' ? Mode::header : Mode::skip;
        hdr_.clear();
        break;
    }
    return i + 1;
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
      ++arrivals;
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
    std::string* partial = nullptr;
    if (open_partials_ > 0) {
      auto it = partials_.find(key_);
      if (it != partials_.end() && !it->second.empty()) partial = &it->second;
    }
    if (j < len && data[j] == '\n') {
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
    if (parse_line(line, size_, f)) {
      tally.line(f, now_us);
    } else {
      ++tally.corrupt;
    }
  }
};

}  // namespace parlet::bench
