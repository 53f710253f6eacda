// Self-test of the load generator's command line: every option sets its own field and no other,
// a value that does not fit its field or options that contradict each other are refused, and the
// usage text names every option the parser takes.
// SPDX-License-Identifier: MIT
#include "bench/options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using parlet::bench::Format;
using parlet::bench::Options;

std::optional<Options> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "load");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return parlet::bench::parse_options(static_cast<int>(args.size()), argv.data());
}

struct Accepted {
  const char* name;
  std::vector<std::string> args;
  Options want;
};

const Accepted kAccepted[] = {
    {"Defaults", {"--port", "4000"}, Options{.port = 4000, .label = "server"}},
    {"EveryServerOption",
     {"--port",    "4001",       "--pid",      "77",        "--format",   "chat",      "--label",
      "ncat-chat", "--clients",  "100",        "--senders", "10",         "--bytes",   "60",
      "--lines",   "1000000000", "--duration", "1.5",       "--rate",     "200",       "--repeat",
      "3",         "--rep",      "2",          "--idle",    "3",          "--threads", "4",
      "--quiet",   "0.5",        "--deadline", "90",        "--quickack", "1"},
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
             .repeat = 3,
             .first_rep = 2,
             .idle = 3,
             .threads = 4,
             .quiet = 0.5,
             .deadline = 90,
             .quickack = true}},
    {"QuickackOff",
     {"--port", "4002", "--quickack", "0", "--format", "broker"},
     Options{.port = 4002, .format = Format::broker, .label = "server", .quickack = false}},
    {"CeilingDefaults",
     {"--ceiling"},
     Options{.label = "ceiling", .ceiling = true, .batch = parlet::relay::kBatchSize}},
    {"CeilingBatch",
     {"--ceiling", "--batch", "1048576", "--fanout-cpu", "14", "--clients", "1000", "--label",
      "c2"},
     Options{.label = "c2", .clients = 1000, .ceiling = true, .fanout_cpu = 14, .batch = 1048576}},
    {"PacedByFirstOnTwoReaderCpus",
     {"--port", "4003", "--paced-by-first", "--reader-cpus", "2"},
     Options{.port = 4003, .label = "server", .by_first = true, .reader_cpus = 2}},
    {"FreePort", {"--free-port"}, Options{.label = "server", .free_port = true}},
};

class BenchOptionsAccepted : public testing::TestWithParam<Accepted> {};

TEST_P(BenchOptionsAccepted, SetsItsFieldsAndNoOthers) {
  // A valid command line sets exactly the fields it names; every other keeps its default.
  const std::optional<Options> got = parse(GetParam().args);
  ASSERT_TRUE(got.has_value());
  // Every field is compared, so an option that sets the wrong one shows.
  EXPECT_TRUE(*got == GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Rows, BenchOptionsAccepted, testing::ValuesIn(kAccepted),
                         [](const testing::TestParamInfo<Accepted>& p) { return p.param.name; });

struct Refused {
  const char* name;
  std::vector<std::string> args;
};

const Refused kRefused[] = {
    {"NoServerNorCeiling", {"--clients", "10"}},
    {"UnknownOption", {"--port", "4000", "--bogus", "1"}},
    {"MissingValue", {"--port"}},
    {"NegativeNumber", {"--port", "4000", "--clients", "-5"}},
    {"TrailingJunk", {"--port", "4000x"}},
    {"FractionForCount", {"--port", "4000", "--clients", "10.5"}},
    {"QuickackNotZeroOrOne", {"--port", "4000", "--quickack", "2"}},
    {"UnknownFormat", {"--port", "4000", "--format", "xml"}},
    {"OneClient", {"--port", "4000", "--clients", "1"}},
    {"AllSend", {"--port", "4000", "--clients", "5", "--senders", "5"}},
    {"LineTooShort", {"--port", "4000", "--bytes", "20"}},
    {"NoRun", {"--port", "4000", "--repeat", "0"}},
    {"CeilingWithSenders", {"--ceiling", "--clients", "10", "--senders", "2"}},
    {"CeilingWithRate", {"--ceiling", "--rate", "200"}},
    {"CeilingOtherForm", {"--ceiling", "--format", "chat"}},
    {"CeilingBatchUnderALine", {"--ceiling", "--batch", "60"}},
    {"CeilingPacedByFirst", {"--ceiling", "--paced-by-first"}},
    {"CeilingReaderCpus", {"--ceiling", "--reader-cpus", "2"}},
};

class BenchOptionsRefused : public testing::TestWithParam<Refused> {};

TEST_P(BenchOptionsRefused, GivesNoOptions) {
  // A command line that is not a valid invocation gives no options, so the usage is printed.
  EXPECT_FALSE(parse(GetParam().args).has_value());
}

INSTANTIATE_TEST_SUITE_P(Rows, BenchOptionsRefused, testing::ValuesIn(kRefused),
                         [](const testing::TestParamInfo<Refused>& p) { return p.param.name; });

TEST(BenchOptionsUsage, NamesEveryOptionTheParserTakes) {
  // Each option that some accepted row uses appears in the usage text, with its value's name.
  const std::string usage = parlet::bench::usage_text();
  for (const Accepted& row : kAccepted) {
    for (const std::string& arg : row.args) {
      if (arg.starts_with("--")) {
        EXPECT_NE(usage.find("  " + arg), std::string::npos) << arg;
      }
    }
  }
  EXPECT_NE(usage.find("--batch BYTES"), std::string::npos);
}

}  // namespace
