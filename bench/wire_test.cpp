// Self-test of the load generator's counting: server output in each wire form, with known
// faults in it, is fed to the parser cut at random places, and every count must come out exact.
// SPDX-License-Identifier: MIT
#include "bench/wire.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using parlet::bench::cat;
using parlet::bench::LineFields;
using parlet::bench::Tally;

constexpr std::size_t kSize = 50;

std::string line(std::uint32_t sender, std::uint64_t seq, std::uint32_t rep = 1) {
  std::string s;
  parlet::bench::fill_batch(s, "", kSize, LineFields{rep, sender, seq, 1000 + seq}, 1);
  return s;
}

// Feeds `stream` in chunks cut at random places, mostly small so that cuts fall inside prefixes,
// notices and lines alike, and returns the tally and the arrivals counted.
std::pair<Tally, std::uint64_t> feed_cut(const std::string& stream, unsigned seed, int senders = 3,
                                         int self = -1) {
  Tally tally;
  tally.reset(1, senders, self);
  parlet::bench::Parser parser(kSize);
  std::mt19937 rng(seed);
  for (std::size_t at = 0, n; at < stream.size(); at += n) {
    n = std::min<std::size_t>(stream.size() - at, 1 + rng() % (seed % 2 ? 7 : 90));
    parser.feed(stream.data() + at, n, tally, 5000);
  }
  return {tally, parser.arrivals};
}

// What one recipient of each server form receives for the same traffic.
struct Wire {
  const char* name;
  // The relayed form of one read by `sender`: `text` is what the sender's read held.
  std::string (*piece)(int sender, const std::string& text);
  std::string arrival;  // the notice for a newcomer
  std::string departure;
};

// The list relay: one prefix per line or piece of a read.
std::string ours_piece(int sender, const std::string& text) {
  std::string out;
  for (std::size_t at = 0, end; at < text.size(); at = end) {
    end = std::min(text.find('\n', at), text.size() - 1) + 1;
    out += cat("client ", std::to_string(sender + 7), ": ", text.substr(at, end - at));
  }
  return out;
}
// ncat --chat: one prefix per relayed read, whatever it holds.
std::string chat_piece(int sender, const std::string& text) {
  return cat("<user", std::to_string(sender + 4), "> ", text);
}
std::string broker_piece(int, const std::string& text) { return text; }

const Wire kOurs{"Ours", ours_piece, "server: client 12 just arrived\n",
                 "server: client 9 just left\n"};
const Wire kChat{"Chat", chat_piece,
                 "<announce> 127.0.0.1 is connected as <user31>.\n"
                 "<announce> already connected: 127.0.0.1 as <user4>, 127.0.0.1 as <user5>.\n",
                 "<announce> <user6> is disconnected.\n"};
const Wire kBroker{"Broker", broker_piece, "#12\n", ""};

using Traffic = std::vector<std::string>[3];  // three senders' lines

// The senders' lines, read by the server in reads of up to three and a half lines cut anywhere,
// and relayed read by read, the senders' reads interleaved or one sender after the other;
// `arrivals` counts the arrival notices put between the reads.
std::string relay(const Wire& w, const Traffic& t, unsigned seed, bool interleave,
                  std::uint64_t& arrivals) {
  std::mt19937 rng(seed);
  std::string pending[3];
  for (int s = 0; s < 3; ++s) {
    for (const std::string& l : t[s]) pending[s] += l;
  }
  std::string out = w.arrival;
  arrivals = 1;
  std::size_t at[3] = {};
  for (int s = 0;
       at[0] < pending[0].size() || at[1] < pending[1].size() || at[2] < pending[2].size();) {
    if (interleave) s = static_cast<int>(rng() % 3);
    if (at[s] >= pending[s].size()) {
      s = (s + 1) % 3;
      continue;
    }
    const std::size_t n = std::min(pending[s].size() - at[s], 1 + rng() % (kSize * 7 / 2));
    out += w.piece(s, pending[s].substr(at[s], n));
    at[s] += n;
    // Raw bytes have no prefix to resume after a notice, so there notices fall between lines.
    if (rng() % 5 == 0 && (interleave || out.back() == '\n')) {
      out += w.arrival;
      ++arrivals;
    }
  }
  return out + w.departure;
}

struct Fault {
  const char* name;
  std::uint64_t unique, duplicated, out_of_order, corrupt, stale;
  void (*apply)(Traffic&);
};

const Fault kFaults[] = {
    {"Clean", 120, 0, 0, 0, 0, [](Traffic&) {}},
    {"OneLost", 119, 0, 0, 0, 0, [](Traffic& t) { t[1].erase(t[1].begin() + 5); }},
    {"OneDuplicated", 120, 1, 0, 0, 0,
     [](Traffic& t) { t[2].insert(t[2].begin() + 9, line(2, 8)); }},
    {"TwoSwapped", 120, 0, 1, 0, 0, [](Traffic& t) { std::swap(t[0][10], t[0][11]); }},
    {"OneByteChanged", 119, 0, 0, 1, 0,
     [](Traffic& t) { t[2][3][4] = '9' == t[2][3][4] ? '8' : '9'; }},
    {"OneTruncated", 119, 0, 0, 1, 0,
     [](Traffic& t) { t[1][20] = cat(t[1][20].substr(0, 20), "\n"); }},
    {"StaleRun", 119, 0, 0, 0, 1, [](Traffic& t) { t[0][0] = line(0, 0, 2); }},
};

class WireCounts : public testing::TestWithParam<std::tuple<const Wire*, Fault>> {};

TEST_P(WireCounts, ExactUnderAnyCut) {
  // Whatever the server form, wherever the reads and the chunks are cut, each fault in the
  // traffic shows in exactly its count, and every notice is recognised, none taken for a text.
  const auto& [wire, fault] = GetParam();
  Traffic t;
  for (std::uint32_t s = 0; s < 3; ++s) {
    for (std::uint64_t q = 0; q < 40; ++q) t[s].push_back(line(s, q));
  }
  fault.apply(t);
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::uint64_t arrivals = 0;
    // The broker relays raw bytes: lines of different senders cut by reads would mix, so its
    // senders' reads are relayed one sender after the other.
    const auto [c, seen] = feed_cut(relay(*wire, t, seed, wire != &kBroker, arrivals), seed);
    SCOPED_TRACE(cat("seed ", std::to_string(seed)));
    EXPECT_EQ(c.unique, fault.unique);
    EXPECT_EQ(c.duplicated, fault.duplicated);
    EXPECT_EQ(c.out_of_order, fault.out_of_order);
    EXPECT_EQ(c.corrupt, fault.corrupt);
    EXPECT_EQ(c.stale, fault.stale);
    EXPECT_EQ(seen, arrivals);
  }
}

INSTANTIATE_TEST_SUITE_P(AllForms, WireCounts,
                         testing::Combine(testing::Values(&kOurs, &kChat, &kBroker),
                                          testing::ValuesIn(kFaults)),
                         [](const testing::TestParamInfo<WireCounts::ParamType>& p) {
                           return cat(std::get<0>(p.param)->name, std::get<1>(p.param).name);
                         });

TEST(WireLine, EveryChangedByteIsCaught) {
  // A line read back gives the fields it was made from; a change to any one byte (to another
  // byte a line may hold) makes it no intact line.
  const std::string l = line(17, 123456789);
  LineFields f;
  ASSERT_TRUE(parlet::bench::parse_line(l, kSize, f));
  EXPECT_EQ(f.sender, 17u);
  EXPECT_EQ(f.seq, 123456789u);
  EXPECT_EQ(f.sent_us, 1000u + 123456789u);
  for (std::size_t i = 0; i + 1 < l.size(); ++i) {
    for (const char c : std::string_view("0123456789,.")) {
      std::string bad = l;
      bad[i] = c;
      EXPECT_TRUE(c == l[i] || !parlet::bench::parse_line(bad, kSize, f)) << i << " as " << c;
    }
  }
  EXPECT_FALSE(parlet::bench::parse_line(l.substr(1), kSize, f));
}

struct Case {
  const char* name;
  std::string stream;
  std::uint64_t unique, corrupt;
  int self = -1;
  std::uint64_t misrouted = 0;
};

const Case kCases[] = {
    // The list relay sent a line in two pieces and this recipient, not writable at that wait,
    // missed the second: the first joins the sender's next line, so both lines are lost and one
    // corrupt line is counted; the other sender's lines between them are unharmed.
    {"ListPieceMissedByOneRecipient",
     cat("client 7: ", line(0, 0).substr(0, 20), "client 8: ", line(1, 0),
         "client 7: ", line(0, 1)),
     1, 1},
    // The broker relays raw reads: a line cut by a read and finished after another sender's
    // line leaves two corrupt texts and loses both lines; the line after them counts again.
    {"BrokerReadsMixedMidLine",
     cat(line(0, 0).substr(0, 17), line(1, 0), line(0, 0).substr(17), line(1, 1)), 1, 2},
    // A line that comes back to its own sender, or names a sender that does not exist, is no
    // delivery.
    {"SelfAndUnknownSendersAreMisrouted",
     cat("client 1: ", line(1, 0), "client 2: ", line(5, 0), "client 3: ", line(0, 0)), 1, 0, 1, 2},
};

class WireCase : public testing::TestWithParam<Case> {};

TEST_P(WireCase, CountsExactly) {
  for (unsigned seed = 1; seed <= 10; ++seed) {
    const Tally c = feed_cut(GetParam().stream, seed, 3, GetParam().self).first;
    EXPECT_EQ(c.unique, GetParam().unique);
    EXPECT_EQ(c.corrupt, GetParam().corrupt);
    EXPECT_EQ(c.misrouted, GetParam().misrouted);
    EXPECT_EQ(c.duplicated + c.out_of_order + c.stale, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, WireCase, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& p) { return p.param.name; });

TEST(WireLine, CeilingBatchesCountAsEveryLine) {
  // The ceiling run writes its batches itself, in the list relay's form: two of them back to
  // back, cut anywhere, count as every line once and in order, nothing corrupt or misrouted.
  std::string first, second;
  const std::string prefix = parlet::bench::relay_prefix(99);
  parlet::bench::fill_batch(first, prefix, kSize, LineFields{1, 0, 0, 7}, 300);
  parlet::bench::fill_batch(second, prefix, kSize, LineFields{1, 0, 300, 9}, 300);
  ASSERT_EQ(first.size(), 300 * (std::string_view("client 99: ").size() + kSize));
  ASSERT_EQ(first.substr(0, 11), "client 99: ");
  for (unsigned seed = 1; seed <= 10; ++seed) {
    const Tally c = feed_cut(first + second, seed, 1).first;
    EXPECT_EQ(c.unique, 600u);
    EXPECT_EQ(c.from[0].next, 600u);
    EXPECT_EQ(c.corrupt + c.duplicated + c.out_of_order + c.misrouted + c.stale, 0u);
  }
}

TEST(WireLine, LatencyPercentiles) {
  // The histogram's quantiles fall within its 3% bucket width of the true ones.
  parlet::bench::Histogram h;
  for (std::uint64_t v = 1; v <= 100000; ++v) h.add(v);
  EXPECT_NEAR(static_cast<double>(h.quantile(0.5)), 50000.0, 50000 * 0.035);
  EXPECT_NEAR(static_cast<double>(h.quantile(0.99)), 99000.0, 99000 * 0.035);
  EXPECT_EQ(h.max, 100000u);
  EXPECT_EQ(parlet::bench::Histogram{}.quantile(0.5), 0u);
}

}  // namespace
