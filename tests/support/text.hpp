// Text helpers for tests, bench and fuzz targets: patterned, numbered and repeated texts that show
// a cut or a swap in a comparison, and bytes escaped for a failure message. Pure functions, no I/O.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/framing_model.hpp"

namespace parlet::test {

// `n` bytes of lower-case letters in a cycle that `seed` shifts, so that texts cut apart or put
// together in the wrong order show up in a comparison.
inline std::string patterned(std::size_t n, int seed = 0) {
  std::string text(n, 'a');
  for (std::size_t i = 0; i < n; ++i) {
    text[i] = static_cast<char>('a' + (i + static_cast<std::size_t>(seed)) % 26);
  }
  return text;
}

// The texts one after the other.
inline std::string joined(const std::vector<std::string>& texts) {
  std::string all;
  for (const std::string& text : texts) all += text;
  return all;
}

// `count` numbered lines from client `from` as the others receive them, 111 bytes each with
// client 1's prefix: a pass whose texts are easy to count, and whose cuts show.
inline std::vector<std::string> numbered_texts(int from, std::size_t count) {
  std::vector<std::string> texts;
  char line[112];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(line, sizeof line, "line %06zu %s\n", i, std::string(88, 'x').c_str());
    texts.push_back(relayed(from, line));
  }
  return texts;
}

// `text` `count` times over.
inline std::string repeated(std::string_view text, std::size_t count) {
  std::string all;
  all.reserve(text.size() * count);
  for (std::size_t i = 0; i < count; ++i) all += text;
  return all;
}

// Takes `text` out of `stream` once; false when it is not there.
inline bool remove_once(std::string& stream, std::string_view text) {
  const std::size_t at = stream.find(text);
  if (at == std::string::npos) return false;
  stream.erase(at, text.size());
  return true;
}

// `stream` without any text that begins with `start`: each such text is taken out through its
// line feed (through the end, when it has none yet).
inline std::string without_texts_from(std::string stream, std::string_view start) {
  for (std::size_t at; (at = stream.find(start)) != std::string::npos;) {
    const std::size_t end = stream.find('\n', at);
    stream.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
  }
  return stream;
}

// How far `got` reads as whole texts of `expected`, in their order, some perhaps left out; both
// are runs of texts that each end at a line feed. `whole` is how many bytes of `got`, from its
// start, are such texts; `kept` how many texts they are; `missed` how many texts of `expected`
// they pass over; `next` where in `expected` the text after the last one matched begins. Each
// text is matched at its first occurrence from there on, which finds a match whenever one exists.
struct TextsWithin {
  std::size_t whole = 0;
  std::size_t kept = 0;
  std::size_t missed = 0;
  std::size_t next = 0;
};
inline TextsWithin whole_texts_within(std::string_view got, std::string_view expected) {
  TextsWithin r;
  while (r.whole < got.size()) {
    const std::size_t lf = got.find('\n', r.whole);
    if (lf == std::string_view::npos) break;
    const std::string_view text = got.substr(r.whole, lf + 1 - r.whole);
    std::size_t at = r.next;
    std::size_t passed = 0;
    while (at < expected.size() && expected.compare(at, text.size(), text) != 0) {
      const std::size_t end = expected.find('\n', at);
      at = end == std::string_view::npos ? expected.size() : end + 1;
      ++passed;
    }
    if (at >= expected.size()) break;
    r.whole += text.size();
    r.next = at + text.size();
    r.missed += passed;
    ++r.kept;
  }
  return r;
}

// Printable bytes for a failure message: control bytes and zero bytes escaped, at most `max`
// of them shown.
inline std::string escaped(std::string_view bytes, std::size_t max = 400) {
  std::string out;
  for (const char ch : bytes.substr(0, max)) {
    const auto b = static_cast<unsigned char>(ch);
    if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == 0) {
      out += "\\0";
    } else if (b < 0x20 || b >= 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += ch;
    }
  }
  if (bytes.size() > max) out += "...(" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

}  // namespace parlet::test
