// Framing cost of the table relay: one read appended to a client's pending line, each completed
// line formatted and held, then the pass's descriptors swept once to deliver what is held, for
// reads of 1 to 120,000 bytes. Nobody is writable here, so the sends themselves are not measured.
// SPDX-License-Identifier: MIT
#define PARLET_NO_MAIN
#pragma GCC diagnostic push
// Only the line handling is used here; the rest of the server is compiled but never called.
#pragma GCC diagnostic ignored "-Wunused-function"
#include "table_server/parlet.cpp"
#pragma GCC diagnostic pop

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// state.range(0): read size; state.range(1): line length; state.range(2): highest descriptor
// of the pass, which the delivery at the end of the pass walks.
void BM_TableAppendRead(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto line = static_cast<std::size_t>(state.range(1));
  const int pass_max = static_cast<int>(state.range(2));
  for (std::size_t i = 0; i < n; ++i) read_buf[i] = (i % line == line - 1) ? '\n' : 'x';
  fd_set nobody;
  FD_ZERO(&nobody);
  client_slot& slot = slots[5];
  slot.id = 123456;
  for (auto _ : state) {
    // A pass of its own, as the server's: its wait for recipients starts whole.
    relay::start_pass(core);
    std::memset(slot.msg, 0, sizeof slot.msg);
    append_read(slot, 5, n, &nobody, pass_max);
    deliver(&nobody, pass_max);
    benchmark::DoNotOptimize(slot.msg);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.SetComplexityN(state.range(0));
}

const std::vector<std::int64_t> kReads = {1, 50, 1000, 10000, 60000, 120000};

}  // namespace

// Many line feeds (lines of 50 bytes) with few descriptors, and with the 1,000 of a full room,
// whose sweep the pass pays once, not once per line.
BENCHMARK(BM_TableAppendRead)
    ->Name("TableManyLineFeeds")
    ->ArgsProduct({kReads, {50}, {4}})
    ->Complexity(benchmark::oN);
BENCHMARK(BM_TableAppendRead)
    ->Name("TableManyLineFeedsThousandDescriptors")
    ->ArgsProduct({kReads, {50}, {1003}})
    ->Complexity(benchmark::oN);
// Few line feeds: lines of 1,000 bytes, under the pending line's limit.
BENCHMARK(BM_TableAppendRead)
    ->Name("TableFewLineFeeds")
    ->ArgsProduct({kReads, {1000}, {4}})
    ->Complexity(benchmark::oN);
