// The two texts both servers format from an id: a sender's prefix ("client N: "), once per read,
// and a notice about a client. Each is formatted into a buffer of its own that holds the longest
// id, and is seen as a view of exactly its bytes.
// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>
#include <string_view>

#include "protocol/protocol.hpp"

namespace parlet::relay {

// A text formatted from one of the protocol's forms and an id.
template <std::size_t N>
struct formatted {
  std::array<char, N> bytes;
  std::size_t len;

  std::string_view view() const { return std::string_view(bytes.data(), len); }
};

namespace detail {

template <std::size_t N>
inline formatted<N> format_id(const char* form, int id) {
  formatted<N> text;
  const int n = std::snprintf(text.bytes.data(), N, form, id);
  text.len = static_cast<std::size_t>(n);
  return text;
}

}  // namespace detail

// The prefix of every text relayed from client `id`.
inline formatted<protocol::kPrefixSize> prefix_of(int id) {
  return detail::format_id<protocol::kPrefixSize>(protocol::kPrefix, id);
}

// A notice about client `id`: `form` is protocol::kArrived or protocol::kLeft.
inline formatted<protocol::kNoticeSize> notice_of(const char* form, int id) {
  return detail::format_id<protocol::kNoticeSize>(form, id);
}

}  // namespace parlet::relay
