// The load generator's line: numbered, time-stamped, checksummed, of a fixed size, and the batches
// of them in the list relay's form that the ceiling writes itself. Read back byte for byte, so
// a reader tells an intact line from any damaged one.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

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
  std::uint32_t rep = 0;
  std::uint32_t sender = 0;
  std::uint64_t seq = 0;
  std::uint64_t sent_us = 0;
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
  for (std::size_t i = 0; i < len; ++i) {
    run += p[i];
    h += run;
  }
  return h % 100000;
}

// Writes a line of exactly `size` bytes (size >= kMinLineSize) at `out`. Formatted by hand:
// a flat-out sender writes millions of lines a second.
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
  for (int k = 5; k >= 1; --k) {
    tail[k] = static_cast<char>('0' + sum % 10);
    sum /= 10;
  }
  tail[6] = '\n';
}

inline std::string make_line(std::size_t size, const LineFields& f) {
  std::string s(size, '\0');
  format_line(s.data(), size, f);
  return s;
}

// The list relay's form of a relayed line: "client ID: " before it.
inline std::string relay_prefix(int id) { return cat("client ", std::to_string(id), ": "); }

// Fills `batch` with `count` lines of `size` bytes from `first.seq` on, each behind `prefix`, as
// a relay would hand them to a recipient in one send. The ceiling run writes these itself, so
// its readers parse and count exactly what they do in a relay run.
inline void fill_batch(std::string& batch, std::string_view prefix, std::size_t size,
                       const LineFields& first, std::size_t count) {
  const std::size_t each = prefix.size() + size;
  batch.resize(count * each);
  LineFields f = first;
  for (std::size_t k = 0; k < count; ++k, ++f.seq) {
    char* at = batch.data() + k * each;
    std::memcpy(at, prefix.data(), prefix.size());
    format_line(at + prefix.size(), size, f);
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
  f.rep = static_cast<std::uint32_t>(v[0]);
  f.sender = static_cast<std::uint32_t>(v[1]);
  f.seq = v[2];
  f.sent_us = v[3];
  return true;
}

}  // namespace parlet::bench
