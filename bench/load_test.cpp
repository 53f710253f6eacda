// Self-test of the load generator: its counting of each server's wire form cut anywhere, with
// known faults in it; its command line; and the ceiling's fan-out over real loopback connections.
// Every count must come out exact.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/ceiling.hpp"
#include "bench/options.hpp"
#include "bench/wire.hpp"
#include "tests/support/drained.hpp"

namespace {

using namespace parlet::bench;
using parlet::test::Fd;
using namespace std::chrono_literals;

constexpr std::size_t kSize = 50;

std::string line(std::uint32_t sender, std::uint64_t seq, std::uint32_t rep = 1) {
  std::string s;
  fill_batch(s, "", kSize, LineFields{rep, sender, seq, 1000 + seq}, 1);
  return s;
}

// Feeds `stream` in chunks cut at random places, mostly small so that cuts fall inside prefixes,
// notices and lines alike, and returns the tally and the arrivals counted.
std::pair<Tally, std::uint64_t> feed_cut(const std::string& stream, unsigned seed, int senders = 3,
                                         int self = -1) {
  Tally tally;
  tally.reset(1, senders, self);
  Parser parser(kSize);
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
  ASSERT_TRUE(parse_line(l, kSize, f));
  EXPECT_EQ(f.sender, 17u);
  EXPECT_EQ(f.seq, 123456789u);
  EXPECT_EQ(f.sent_us, 1000u + 123456789u);
  for (std::size_t i = 0; i + 1 < l.size(); ++i) {
    for (const char c : std::string_view("0123456789,.")) {
      std::string bad = l;
      bad[i] = c;
      EXPECT_TRUE(c == l[i] || !parse_line(bad, kSize, f)) << i << " as " << c;
    }
  }
  EXPECT_FALSE(parse_line(l.substr(1), kSize, f));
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

// The row of kCases named `name`, cut at random places by ten seeds, counts exactly as it says.
void counts_exactly(std::string_view name) {
  const Case* row = std::find_if(std::begin(kCases), std::end(kCases),
                                 [&](const Case& c) { return c.name == name; });
  ASSERT_NE(row, std::end(kCases)) << name;
  for (unsigned seed = 1; seed <= 10; ++seed) {
    const Tally c = feed_cut(row->stream, seed, 3, row->self).first;
    EXPECT_EQ(c.unique, row->unique);
    EXPECT_EQ(c.corrupt, row->corrupt);
    EXPECT_EQ(c.misrouted, row->misrouted);
    EXPECT_EQ(c.duplicated + c.out_of_order + c.stale, 0u);
  }
}

TEST(WireLine, ListPieceMissedByOneRecipient) { counts_exactly("ListPieceMissedByOneRecipient"); }
TEST(WireLine, BrokerReadsMixedMidLine) { counts_exactly("BrokerReadsMixedMidLine"); }
TEST(WireLine, SelfAndUnknownSendersAreMisrouted) {
  counts_exactly("SelfAndUnknownSendersAreMisrouted");
}

TEST(WireLine, CeilingBatchesCountAsEveryLine) {
  // The ceiling run writes its batches itself, in the list relay's form: two of them back to
  // back, cut anywhere, count as every line once and in order, nothing corrupt or misrouted.
  std::string first, second;
  const std::string prefix = relay_prefix(99);
  fill_batch(first, prefix, kSize, LineFields{1, 0, 0, 7}, 300);
  fill_batch(second, prefix, kSize, LineFields{1, 0, 300, 9}, 300);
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
  Histogram h;
  for (std::uint64_t v = 1; v <= 100000; ++v) h.add(v);
  EXPECT_NEAR(static_cast<double>(h.quantile(0.5)), 50000.0, 50000 * 0.035);
  EXPECT_NEAR(static_cast<double>(h.quantile(0.99)), 99000.0, 99000 * 0.035);
  EXPECT_EQ(h.max, 100000u);
  EXPECT_EQ(Histogram{}.quantile(0.5), 0u);
}

// The options of a command line whose arguments are the words of `line`.
std::optional<Options> parse(const std::string& line) {
  std::vector<std::string> args{"load"};
  std::istringstream words(line);
  for (std::string w; words >> w;) args.push_back(w);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  return parse_options(static_cast<int>(args.size()), argv.data());
}

struct Row {
  const char* name;
  const char* args;
  std::optional<Options> want;  // nothing: refused
};

const Row kRows[] = {
    {"Defaults", "--port 4000", Options{.port = 4000, .label = "server"}},
    {"EveryServerOption",
     "--port 4001 --pid 77 --format chat --label ncat-chat --clients 100 --senders 10 --bytes 60 "
     "--lines 1000000000 --duration 1.5 --rate 200 --rep 2 --idle 3 --quiet 0.5 --quickack 1",
     Options{.port = 4001,
             .pid = 77,
             .format = Format::chat,
             .label = "ncat-chat",
             .clients = 100,
             .senders = 10,
             .bytes = 60,
             .lines = 1000000000,
             .duration = 1.5,
             .rate = 200,
             .rep = 2,
             .idle = 3,
             .quiet = 0.5,
             .quickack = true}},
    {"QuickackOff", "--port 4002 --quickack 0 --format broker",
     Options{.port = 4002, .format = Format::broker, .label = "server", .quickack = false}},
    {"CeilingDefaults", "--ceiling",
     Options{.label = "ceiling", .ceiling = true, .batch = kOutbox}},
    {"CeilingBatch", "--ceiling --batch 1048576 --fanout-cpu 14 --clients 1000 --label c2",
     Options{.label = "c2", .clients = 1000, .ceiling = true, .fanout_cpu = 14, .batch = 1048576}},
    {"PacedByFirstOnTwoReaderCpus", "--port 4003 --paced-by-first --reader-cpus 2",
     Options{.port = 4003, .label = "server", .by_first = true, .reader_cpus = 2}},
    {"FreePort", "--free-port", Options{.label = "server", .free_port = true}},
    {"Constants", "--constants", Options{.label = "server", .constants = true}},
    {"Help", "--help", Options{.label = "server", .help = true}},
    {"NoServerNorCeiling", "--clients 10", {}},
    {"UnknownOption", "--port 4000 --bogus 1", {}},
    {"MissingValue", "--port", {}},
    {"NegativeNumber", "--port 4000 --clients -5", {}},
    {"TrailingJunk", "--port 4000x", {}},
    {"FractionForCount", "--port 4000 --clients 10.5", {}},
    {"QuickackNotZeroOrOne", "--port 4000 --quickack 2", {}},
    {"UnknownFormat", "--port 4000 --format xml", {}},
    {"OneClient", "--port 4000 --clients 1", {}},
    {"AllSend", "--port 4000 --clients 5 --senders 5", {}},
    {"LineTooShort", "--port 4000 --bytes 20", {}},
    {"NoRunNumber", "--port 4000 --rep 0", {}},
    {"CeilingWithSenders", "--ceiling --clients 10 --senders 2", {}},
    {"CeilingWithRate", "--ceiling --rate 200", {}},
    {"CeilingOtherForm", "--ceiling --format chat", {}},
    {"CeilingBatchUnderALine", "--ceiling --batch 60", {}},
    {"CeilingPacedByFirst", "--ceiling --paced-by-first", {}},
    {"CeilingReaderCpus", "--ceiling --reader-cpus 2", {}},
};

// The rows that are valid command lines, or those that are not.
std::vector<Row> rows_that_parse(bool valid) {
  std::vector<Row> rows;
  for (const Row& row : kRows) {
    if (row.want.has_value() == valid) rows.push_back(row);
  }
  return rows;
}
std::string row_name(const testing::TestParamInfo<Row>& p) { return p.param.name; }

class BenchOptionsAccepted : public testing::TestWithParam<Row> {};
class BenchOptionsRefused : public testing::TestWithParam<Row> {};

TEST_P(BenchOptionsAccepted, SetsItsFieldsAndNoOthers) {
  // Exactly the fields it names, every other keeping its default (every field is compared).
  EXPECT_EQ(parse(GetParam().args), GetParam().want);
}

TEST_P(BenchOptionsRefused, GivesNoOptions) {
  // Not a valid invocation: no options, so the usage shows.
  EXPECT_EQ(parse(GetParam().args), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Rows, BenchOptionsAccepted, testing::ValuesIn(rows_that_parse(true)),
                         row_name);
INSTANTIATE_TEST_SUITE_P(Rows, BenchOptionsRefused, testing::ValuesIn(rows_that_parse(false)),
                         row_name);

TEST(BenchOptionsUsage, NamesEveryOptionTheParserTakes) {
  // Each option that some accepted row uses appears in the usage text, with its value's name.
  const std::string usage = usage_text();
  for (const Row& row : kRows) {
    std::istringstream words(row.args);
    for (std::string w; row.want && words >> w;) {
      if (w.starts_with("--")) {
        EXPECT_NE(usage.find("  " + w), std::string::npos) << w;
      }
    }
  }
  EXPECT_NE(usage.find("--batch BYTES"), std::string::npos);
}

struct Shape {
  const char* name;
  std::size_t batch;
  int buffers;  // the recipients' receive and the fan-out's send buffers; 0: the system's
};

// A batch of a few lines, one of a relay's outbox, and one larger than any socket takes at once;
// with small socket buffers every batch is taken in parts and waited for.
const Shape kShapes[] = {
    {"SmallBatches", 4096, 0},
    {"RelaySizedBatches", 256 * 1024, 0},
    {"LargeBatchesSmallBuffers", 1024 * 1024, 8192},
    {"SmallBatchesSmallBuffers", 4096, 4096},
};

void PrintTo(const Shape& shape, std::ostream* os) { *os << shape.name; }

class BenchCeiling : public testing::TestWithParam<Shape> {};

TEST_P(BenchCeiling, EveryRecipientGetsEveryLineInOrder) {
  // Three recipients and the silent sender's end; the fan-out hands 20,000 lines in the list
  // relay's form, each recipient reads in a thread of its own, and every count comes out exact.
  const Shape& shape = GetParam();
  Ceiling ceiling = open_ceiling(-1, shape.batch);
  ASSERT_GE(ceiling.port, 0);
  std::vector<Fd> recipients;
  for (int k = 0; k < 3; ++k) {
    recipients.push_back(parlet::test::connect_once(ceiling.port, shape.buffers));
    ASSERT_TRUE(recipients.back().valid());
    ASSERT_TRUE(accept_end(ceiling, false));
    if (shape.buffers > 0) {
      ASSERT_EQ(::setsockopt(ceiling.ends.back().get(), SOL_SOCKET, SO_SNDBUF, &shape.buffers,
                             sizeof shape.buffers),
                0);
    }
  }
  const Fd sender = parlet::test::connect_once(ceiling.port);
  ASSERT_TRUE(sender.valid());
  ASSERT_TRUE(accept_end(ceiling, true));
  ASSERT_EQ(ceiling.ends.size(), 3u);

  std::vector<std::unique_ptr<parlet::test::Drained>> readers;
  for (const Fd& fd : recipients)
    readers.push_back(std::make_unique<parlet::test::Drained>(fd.get()));
  constexpr std::uint64_t kLines = 20000;
  const int sender_id = 3;
  const std::size_t want = kLines * (relay_prefix(sender_id).size() + kSize);
  const auto got = fan_out(ceiling, FanoutPlan{1, kSize, kLines, UINT64_MAX / 2, sender_id});
  EXPECT_FALSE(got.failed);
  EXPECT_EQ(got.lines, kLines);
  EXPECT_GE(got.after.cpu_s, got.before.cpu_s);
  for (const auto& r : readers) {
    // What was handed over is in the recipients' sockets by now; reading it takes far less.
    r->wait_for_size(want, parlet::test::Clock::now() + 5s);
    r->stop();
    const Tally tally = feed_cut(r->got(), 1, 1).first;
    EXPECT_EQ(r->got().size(), want);
    EXPECT_EQ(tally.unique, kLines);
    EXPECT_EQ(tally.from[0].next, kLines);
    EXPECT_EQ(tally.corrupt + tally.duplicated + tally.out_of_order, 0u);
    EXPECT_EQ(tally.misrouted + tally.stale, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, BenchCeiling, testing::ValuesIn(kShapes),
                         [](const testing::TestParamInfo<Shape>& p) { return p.param.name; });

TEST(BenchCeilingGone, RecipientThatLeftFailsTheRun) {
  // One recipient has closed its end before the run: its sends fail, and the fan-out stops with
  // a failure long before the lines are used up, rather than hanging or counting it as done.
  Ceiling ceiling = open_ceiling(-1, 4096);
  ASSERT_GE(ceiling.port, 0);
  Fd gone = parlet::test::connect_once(ceiling.port);
  ASSERT_TRUE(gone.valid());
  ASSERT_TRUE(accept_end(ceiling, false));
  const Fd sender = parlet::test::connect_once(ceiling.port);
  ASSERT_TRUE(accept_end(ceiling, true));
  gone.reset();

  constexpr std::uint64_t kLines = 10'000'000;
  const auto got = fan_out(ceiling, FanoutPlan{1, kSize, kLines, UINT64_MAX / 2, 1});
  EXPECT_TRUE(got.failed);
  EXPECT_LT(got.lines, kLines);
}

}  // namespace
