// Self-test of the load generator's command line: every option sets its own field and no other,
// a value that does not fit its field or options that contradict each other are refused, and the
// usage text names every option the parser takes.
// SPDX-License-Identifier: MIT
#include "bench/options.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using parlet::bench::Format;
using parlet::bench::Options;

// The options of a command line whose arguments are the words of `line`.
std::optional<Options> parse(const std::string& line) {
  std::vector<std::string> args{"load"};
  std::istringstream words(line);
  for (std::string w; words >> w;) args.push_back(w);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  return parlet::bench::parse_options(static_cast<int>(args.size()), argv.data());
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
     Options{.label = "ceiling", .ceiling = true, .batch = parlet::relay::kBatchSize}},
    {"CeilingBatch", "--ceiling --batch 1048576 --fanout-cpu 14 --clients 1000 --label c2",
     Options{.label = "c2", .clients = 1000, .ceiling = true, .fanout_cpu = 14, .batch = 1048576}},
    {"PacedByFirstOnTwoReaderCpus", "--port 4003 --paced-by-first --reader-cpus 2",
     Options{.port = 4003, .label = "server", .by_first = true, .reader_cpus = 2}},
    {"FreePort", "--free-port", Options{.label = "server", .free_port = true}},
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

class BenchOptions : public testing::TestWithParam<Row> {};

TEST_P(BenchOptions, SetsItsFieldsAndNoOthersOrIsRefused) {
  // A valid command line sets exactly the fields it names, every other keeping its default (every
  // field is compared); one that is not a valid invocation gives no options, so the usage shows.
  EXPECT_EQ(parse(GetParam().args), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Rows, BenchOptions, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& p) { return p.param.name; });

TEST(BenchOptionsUsage, NamesEveryOptionTheParserTakes) {
  // Each option that some accepted row uses appears in the usage text, with its value's name.
  const std::string usage = parlet::bench::usage_text();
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

}  // namespace
