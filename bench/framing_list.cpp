// Framing cost of the list relay: a read cut into lines and each joined to its prefix, for reads
// of 1 to 420,000 bytes with few or many line feeds. The cost must grow linearly with the read.
// SPDX-License-Identifier: MIT
#define PARLET_NO_MAIN
#pragma GCC diagnostic push
// Only the line handling is used here; the rest of the server is compiled but never called.
#pragma GCC diagnostic ignored "-Wunused-function"
#include "list_server/parlet_list.cpp"
#pragma GCC diagnostic pop

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// A read of `n` bytes whose lines are `line` bytes long, line feed included; the last line is
// cut short when n is not a multiple, as a read that ends mid-line is.
std::string make_read(std::size_t n, std::size_t line) {
  std::string s(n, 'x');
  for (std::size_t i = line - 1; i < n; i += line) s[i] = '\n';
  return s;
}

// state.range(0): read size; state.range(1): line length. The server's own relay path runs with
// no client listed, so everything but the sends is measured: cutting the read into pieces and
// holding each, with its prefix, for the pass's one send per recipient.
void BM_ListExtractAndJoin(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::string read = make_read(n, static_cast<std::size_t>(state.range(1)));
  const client sender{-1, 123456};
  for (auto _ : state) {
    // A pass of its own, as the server's: its wait for recipients starts whole.
    relay::start_pass(core);
    relay_text(sender, read);
    // As at the end of a pass: what was held goes out (to nobody) and the outbox is empty again.
    deliver();
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
  std::string_view rest(read);
  std::string_view piece;
  std::size_t pieces = 0;
  while (extract_message(rest, piece)) ++pieces;
  state.counters["pieces_per_read"] = static_cast<double>(pieces + (rest.empty() ? 0 : 1));
  state.SetComplexityN(state.range(0));
}

const std::vector<std::int64_t> kReads = {1, 50, 1000, 10000, 100000, 200000, 420000};

}  // namespace

// Many line feeds: lines of 50 bytes, the bench's line size.
BENCHMARK(BM_ListExtractAndJoin)
    ->Name("ListManyLineFeeds")
    ->ArgsProduct({kReads, {50}})
    ->Complexity(benchmark::oN);
// Few line feeds: one every 16,384 bytes.
BENCHMARK(BM_ListExtractAndJoin)
    ->Name("ListFewLineFeeds")
    ->ArgsProduct({kReads, {16384}})
    ->Complexity(benchmark::oN);
