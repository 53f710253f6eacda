// Framing cost of the list relay: a read cut into lines and each joined to its prefix, for reads
// of 1 to 420,000 bytes with few or many line feeds. The cost must grow linearly with the read.
#define PARLET_NO_MAIN
#pragma GCC diagnostic push
// Only the line handling is used here; the rest of the server is compiled but never called.
#pragma GCC diagnostic ignored "-Wunused-function"
#include "list_server/parlet_list.cpp"
#pragma GCC diagnostic pop

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

namespace {

// A read of `n` bytes whose lines are `line` bytes long, line feed included; the last line is
// cut short when n is not a multiple, as a read that ends mid-line is.
std::string make_read(std::size_t n, std::size_t line) {
  std::string s(n, 'x');
  for (std::size_t i = line - 1; i < n; i += line) s[i] = '\n';
  return s;
}

// state.range(0): read size; state.range(1): line length.
void BM_ListExtractAndJoin(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::string read = make_read(n, static_cast<std::size_t>(state.range(1)));
  char prefix_buf[proto::kPrefixSize];
  std::snprintf(prefix_buf, sizeof prefix_buf, proto::kPrefix, 123456);
  const std::string_view prefix(prefix_buf);
  std::size_t pieces = 0;
  for (auto _ : state) {
    // As one read is relayed: every piece joined behind its prefix into one text.
    std::string_view rest(read);
    std::string text;
    const auto lines = static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '\n')) + 1;
    text.reserve(rest.size() + lines * prefix.size());
    std::string_view piece;
    int result = 0;
    do {
      result = extract_message(rest, piece);
      if (result == 0) piece = rest;
      if (piece.empty()) continue;
      str_join(text, prefix, piece);
      ++pieces;
    } while (result == 1);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.counters["pieces_per_read"] =
      static_cast<double>(pieces) / static_cast<double>(state.iterations());
  state.SetComplexityN(state.range(0));
}

void ListArgs(benchmark::internal::Benchmark* b, std::int64_t line) {
  for (std::int64_t n : {1, 50, 1000, 10000, 100000, 200000, 420000}) b->Args({n, line});
}

}  // namespace

// Many line feeds: lines of 50 bytes, the bench's line size.
BENCHMARK(BM_ListExtractAndJoin)
    ->Name("ListManyLineFeeds")
    ->Apply([](benchmark::internal::Benchmark* b) { ListArgs(b, 50); })
    ->Complexity(benchmark::oN);
// Few line feeds: one every 16,384 bytes.
BENCHMARK(BM_ListExtractAndJoin)
    ->Name("ListFewLineFeeds")
    ->Apply([](benchmark::internal::Benchmark* b) { ListArgs(b, 16384); })
    ->Complexity(benchmark::oN);
