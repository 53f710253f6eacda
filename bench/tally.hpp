// What one client received in one measured run, counted exactly: each (sender, seq) is one bit,
// so a line lost, duplicated, out of order, stale or misrouted shows in its own count; and the
// latency histogram beside it.
// SPDX-License-Identifier: MIT
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <vector>

#include "bench/line.hpp"

namespace parlet::bench {

// Latency in microseconds, in buckets of 1/32 of a power of two (about 3% wide).
struct Histogram {
  static constexpr int kLinear = 64;
  static constexpr int kSub = 32;
  std::array<std::uint64_t, kLinear + 58 * kSub> counts{};
  std::uint64_t total = 0;
  std::uint64_t max = 0;

  static std::size_t index(std::uint64_t v) {
    if (v < kLinear) return static_cast<std::size_t>(v);
    const int e = 63 - std::countl_zero(v);  // >= 6
    return static_cast<std::size_t>(kLinear + (e - 6) * kSub +
                                    static_cast<int>((v >> (e - 5)) & (kSub - 1)));
  }
  static std::uint64_t lower_bound(std::size_t idx) {
    if (idx < kLinear) return idx;
    const std::size_t e = (idx - kLinear) / kSub + 6;
    const std::size_t sub = (idx - kLinear) % kSub;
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
      seen += counts[i];
      if (seen >= rank) return std::min(lower_bound(i), max);
    }
    return max;
  }
};

// What one client received in one measured run, counted exactly: every (sender, seq) is a bit.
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

}  // namespace parlet::bench
