// The list relay's split rule, on its own code without sockets: a text that does not fit the room
// left in the outbox waits, whole, for the next delivery, and only a text longer than the whole
// outbox is held in parts, one delivery each.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/framing_driver.hpp"
#include "relay/core.hpp"
#include "tests/support/relay_suite.hpp"
#include "tests/support/text.hpp"

// The list relay's framing fuzz target (fuzz/list_framing_fuzz.cpp) drives parlet_list's own
// code through one input, and its recorder (fuzz/send_recorder.cpp) stands in for the kernel,
// checks every send and compares every byte with the model. This program is linked with
// --wrap=sendmsg, so the relay's sends reach __wrap_sendmsg, and __real_sendmsg is the recorder.
// (Names with two underscores are the linker's, not this program's own.)
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" ssize_t __real_sendmsg(int fd, const msghdr* msg, int flags);

namespace {

// What each descriptor has been sent so far, and where in it each of its sends ended.
struct Sent {
  std::string bytes;
  std::vector<std::size_t> ends;
};
std::map<int, Sent> g_sent;

}  // namespace

extern "C" ssize_t __wrap_sendmsg(int fd, const msghdr* msg, int flags) {
  const ssize_t n = __real_sendmsg(fd, msg, flags);
  if (n > 0) {
    Sent& sent = g_sent[fd];
    sent.bytes = *parlet::fuzz::g_recorder.streams[static_cast<std::size_t>(fd)];
    sent.ends.push_back(sent.bytes.size());
  }
  return n;
}

namespace parlet::test {
namespace {

// The most bytes one delivery holds.
constexpr std::size_t kOutbox = relay::kOutboxSize;

// One read by client `from` of the driver's four (ids 0 to 3), in the driver's input form
// (fuzz/framing_driver.hpp): kind 4, three length bytes, the bytes.
struct Read {
  int from;
  std::string bytes;
};
std::string event(const Read& read) {
  std::string e(1, static_cast<char>(read.from | (4 << 2)));
  for (int i = 0; i < 3; ++i) e += static_cast<char>((read.bytes.size() >> (8 * i)) & 0xff);
  return e + read.bytes;
}

// `count` lines of `length` bytes, line feed included.
std::string lines(std::size_t count, std::size_t length) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += patterned(length - 1, static_cast<int>(i)) + "\n";
  return out;
}

// Reads that all fall in one pass, and how many texts longer than the outbox its recipients
// get in all. Every line is one text ("client N: " and the line), and so is every notice.
struct SplitCase {
  const char* name;
  std::vector<Read> reads;
  int long_texts;
};
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

std::vector<SplitCase> split_cases() {
  const std::string long_line = patterned(300000) + "\n";
  return {
      // 2,620 lines of 110 bytes as relayed: the 2,384th does not fit the room the first left.
      {"LinesPastTheOutbox", {{0, lines(2620, 100)}}, 0},
      // Two lines fill all but 124 bytes; another sender's line of 210 waits for the next.
      {"OtherSendersLineAfterANearlyFullOutbox",
       {{0, lines(2, 131000)}, {1, lines(1, 200)}, {2, lines(1, 50)}},
       0},
      {"LongLineAlone", {{0, long_line}}, 3},
      // What is held goes out first, and the long line's first part is a whole outbox.
      {"LongLineAfterHeldTexts", {{1, "hello\n"}, {2, lines(3, 40)}, {0, long_line}}, 3},
      {"LongLineBetweenShortOnes", {{1, "hello\n"}, {0, long_line + "after\n"}, {2, "bye\n"}}, 3},
  };
}

class SplitRule : public testing::TestWithParam<SplitCase> {};

INSTANTIATE_TEST_SUITE_P(ListRelay, SplitRule, testing::ValuesIn(split_cases()), CaseName());

// The row's reads in one pass, every send taken whole: each send is at most an outbox and ends
// right after a line feed, or inside a text longer than the outbox a whole number of outboxes
// after its start.
TEST_P(SplitRule, EverySendEndsOnAWholeTextButInsideAnOverlongOne) {
  const SplitCase& c = GetParam();
  std::string input(1, '\0');  // whole sends; ids from 0
  for (const Read& read : c.reads) input += event(read);
  g_sent.clear();
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());

  ASSERT_FALSE(g_sent.empty()) << "the relay sent nothing";
  std::size_t longest_stream = 0;
  int long_texts = 0;
  for (const auto& [fd, sent] : g_sent) {
    const std::string& bytes = sent.bytes;
    longest_stream = std::max(longest_stream, bytes.size());
    std::size_t from = 0;
    for (const std::size_t end : sent.ends) {
      EXPECT_LE(end - from, kOutbox) << "descriptor " << fd << ": a send of more than the outbox";
      from = end;
      if (bytes[end - 1] == '\n') continue;
      const std::size_t start = bytes.rfind('\n', end - 1) + 1;  // npos + 1 is 0
      const std::size_t stop = bytes.find('\n', end);
      ASSERT_NE(stop, std::string::npos) << "descriptor " << fd << ": a text without its end";
      if (stop + 1 - start <= kOutbox) {
        ADD_FAILURE() << "descriptor " << fd << ": a send ends " << end - start
                      << " bytes into a text of " << stop + 1 - start
                      << ", which fits an empty outbox: it should have waited whole";
      } else {
        EXPECT_EQ((end - start) % kOutbox, 0u)
            << "descriptor " << fd << ": a part of a text longer than the outbox ends "
            << end - start << " bytes into it, not after a whole outbox";
      }
    }
    for (std::size_t start = 0; start < bytes.size();) {
      const std::size_t stop = bytes.find('\n', start);
      ASSERT_NE(stop, std::string::npos) << "descriptor " << fd << ": a text without its end";
      if (stop + 1 - start > kOutbox) ++long_texts;
      start = stop + 1;
    }
  }
  EXPECT_GT(longest_stream, kOutbox) << "no recipient was sent more than one outbox holds";
  EXPECT_EQ(long_texts, c.long_texts) << "texts longer than the outbox";
}

}  // namespace
}  // namespace parlet::test
