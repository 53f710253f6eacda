// The relays' constants the benchmark measures against: the outbox, from the relay's own header,
// and each server's read size, from its own source (read_size_list.cpp, read_size_table.cpp).
// `load --constants` prints them, so the data file and the page never copy them by hand.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>

#include "relay/outbox.hpp"

namespace parlet::bench {

// What one delivery hands a recipient at most. The one place bench/ names the relay's outbox.
inline constexpr std::size_t kOutbox = relay::kOutboxSize;

// The most one read of a client takes, in parlet_list and in parlet.
std::size_t list_read_size();
std::size_t table_read_size();

}  // namespace parlet::bench
