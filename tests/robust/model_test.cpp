// Randomized model test of the framing of both relays: seeded byte streams rich in line feeds,
// carriage returns, zero bytes and long runs, sent in chunks that the server reads one at a
// time, and every recipient's bytes compared with a model of the server's line handling.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "tests/support/framing_model.hpp"
#include "tests/support/relay_suite.hpp"
#include "tests/support/session.hpp"
#include "tests/support/text.hpp"

namespace parlet::test {
namespace {

// Content bytes; no 'c', so no chunk can ever contain a marker's "client 2: ".
constexpr std::string_view kLetters = "abdexyz019 \t\xff";

// A chunk of one of a few shapes, so that every rule is met often: mixed bytes, long runs that
// cross the 1,023-byte limit, zero-byte clusters and line-feed clusters.
std::string make_chunk(std::mt19937_64& rng) {
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::string chunk;
  switch (pick(6)) {
    case 0:
    case 1: {  // mixed, short
      const std::size_t len = 1 + pick(40);
      for (std::size_t i = 0; i < len; ++i) {
        const std::size_t r = pick(100);
        chunk += r < 15 ? '\n' : r < 25 ? '\r' : r < 33 ? '\0' : kLetters[pick(kLetters.size())];
      }
      break;
    }
    case 2: {  // a long run, its length near a multiple of the limit, maybe ended by a line feed
      static constexpr std::size_t kNear[] = {1022, 1023, 1024, 1025, 2045, 2046, 2047, 2048};
      const std::size_t len = pick(2) ? kNear[pick(8)] : 1 + pick(2100);
      chunk.assign(len, kLetters[pick(kLetters.size())]);
      if (pick(2)) chunk.back() = '\n';
      if (pick(4) == 0) chunk[pick(len)] = '\0';
      break;
    }
    case 3: {  // zero bytes among letters
      const std::size_t len = 1 + pick(20);
      for (std::size_t i = 0; i < len; ++i) chunk += pick(3) ? '\0' : kLetters[pick(4)];
      if (pick(2)) chunk += '\n';
      break;
    }
    case 4: {  // line feeds and carriage returns
      const std::size_t len = 1 + pick(12);
      for (std::size_t i = 0; i < len; ++i) chunk += pick(3) ? '\n' : '\r';
      break;
    }
    default: {  // a few ordinary lines, the last maybe unfinished
      const std::size_t lines = 1 + pick(4);
      for (std::size_t l = 0; l < lines; ++l) {
        chunk.append(pick(30), kLetters[pick(kLetters.size())]);
        if (l + 1 < lines || pick(2)) chunk += '\n';
      }
      if (chunk.empty()) chunk = "\n";
    }
  }
  return chunk;
}

struct ModelFigures {
  std::size_t chunks = 0;
  std::size_t bytes = 0;
  std::size_t zero_bytes = 0;
  std::size_t line_feeds = 0;
  std::size_t relayed_bytes = 0;
};

constexpr std::size_t kChunksPerSeed = 60;

// Runs one seeded stream through `relay`: client 1 sends, client 0 and client 2 receive, and
// client 2 sends the markers. Returns false after reporting the first mismatch.
bool run_seed(const Relay& relay, std::uint64_t seed, ModelFigures& fig) {
  SCOPED_TRACE("seed " + std::to_string(seed) + " against " + relay.program +
               " (replay: PARLET_MODEL_SEED=" + std::to_string(seed) + ")");
  auto s = Session::start(relay.path);
  if (!s) {
    ADD_FAILURE() << "server did not start";
    return false;
  }
  if (s->add() != 1 || s->add() != 2) {
    ADD_FAILURE() << "clients 1 and 2 were not settled";
    return false;
  }
  Client& receiver = (*s)[0];
  Client& sender = (*s)[1];
  Client& marker = (*s)[2];
  for (std::size_t i = 0; i < 3; ++i) no_delay((*s)[i].fd());

  std::mt19937_64 rng(seed);
  RelayModel model = model_of(relay);
  for (std::size_t k = 0; k < kChunksPerSeed; ++k) {
    const std::string chunk = make_chunk(rng);
    const std::string want = model.read(1, chunk);
    const std::string tag = "m" + std::to_string(k);
    if (!sender.send(chunk)) {
      ADD_FAILURE() << "chunk " << k << " could not be sent";
      return false;
    }
    quick_ack(sender.fd());
    const auto got = flush_with_markers(receiver, marker, 2, tag);
    const std::string at_marker = marker.take(want.size());
    const std::string markers = relayed(2, tag + "a\n") + relayed(2, tag + "b\n");
    const std::string at_sender = sender.take(markers.size());
    fig.chunks += 1;
    fig.bytes += chunk.size();
    fig.zero_bytes += static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), '\0'));
    fig.line_feeds += static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), '\n'));
    fig.relayed_bytes += want.size();
    if (!got || *got != want || at_marker != want || at_sender != markers) {
      ADD_FAILURE() << "chunk " << k << ": " << escaped(chunk) << "\n  model:     " << escaped(want)
                    << "\n  client 0:  " << (got ? escaped(*got) : "(markers out of place)")
                    << "\n  client 2:  " << escaped(at_marker)
                    << "\n  client 1:  " << escaped(at_sender);
      return false;
    }
  }
  // The sender leaves: whatever it had pending is dropped, the others learn only that it left.
  const std::string pending = model.table_model.stored[1];
  sender.close();
  const std::string gone = model.leave(1);
  const std::string final_marker = relayed(0, "end\n");
  const std::string at_receiver = receiver.take(gone.size());
  if (!receiver.send("end\n")) return false;
  const std::string at_marker = marker.take(gone.size() + final_marker.size());
  if (at_receiver != gone || at_marker != gone + final_marker) {
    ADD_FAILURE() << "after the sender left, with " << escaped(pending) << " pending: client 0 got "
                  << escaped(at_receiver) << ", client 2 got " << escaped(at_marker);
    return false;
  }
  return true;
}

void print_figures(const Relay& relay, std::size_t seeds, const ModelFigures& fig) {
  std::printf(
      "model: server=%s seeds=%zu chunks=%zu bytes=%zu zero_bytes=%zu line_feeds=%zu "
      "relayed_bytes=%zu mismatches=0\n",
      relay.program, seeds, fig.chunks, fig.bytes, fig.zero_bytes, fig.line_feeds,
      fig.relayed_bytes);
}

class FramingModel : public testing::TestWithParam<Relay> {};

INSTANTIATE_TEST_SUITE_P(Relays, FramingModel, every_relay(), CaseName());

// For six fixed seeds and any asked for, every recipient's bytes equal the model's, chunk by
// chunk, and a departure with a pending line relays nothing of it.
TEST_P(FramingModel, SeedsMatchTheModel) {
  // PARLET_MODEL_SEEDS=N adds N fresh seeds and PARLET_MODEL_SEED=S replays one; each seed
  // beyond the fixed ones is printed, so that a failure can be replayed.
  std::vector<std::uint64_t> seeds = {1, 2, 3, 4, 5, 6};
  if (const char* one = std::getenv("PARLET_MODEL_SEED"))
    seeds.push_back(std::strtoull(one, nullptr, 10));
  if (const char* n = std::getenv("PARLET_MODEL_SEEDS")) {
    std::random_device device;
    for (long i = std::strtol(n, nullptr, 10); i > 0; --i) {
      seeds.push_back((std::uint64_t{device()} << 32) | device());
    }
  }
  ModelFigures fig;
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    if (i >= 6) std::printf("model: seed %llu\n", static_cast<unsigned long long>(seeds[i]));
    if (!run_seed(GetParam(), seeds[i], fig)) return;
  }
  print_figures(GetParam(), seeds.size(), fig);
}

}  // namespace
}  // namespace parlet::test
