// Allocation failure in the list relay at each place it allocates (a preloaded shim, or a lowered
// address-space limit): each ends in the fatal path, every connection closed, nothing of the
// failed text sent, while what the pass relayed before the failure still goes out.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tests/support/drained.hpp"
#include "tests/support/relay_suite.hpp"
#include "tests/support/server_control.hpp"
#include "tests/support/session.hpp"
#include "tests/support/text.hpp"

namespace parlet::test {
namespace {

// One place where an allocation fails: by the shim's rule (sizes MIN-MAX fail after SKIP such
// requests were served), or by an address-space limit set just off what is mapped.
struct AllocationCase {
  const char* name;
  const char* fail_malloc;           // the shim's rule, or none
  std::optional<long> address_room;  // the limit, in KiB above what is mapped now, or none
  int lines_before;                  // lines relayed to clients 0 and 2 before the trigger
  std::string_view trigger;          // what client 1 sends, or nothing: client 3 connects
};
const AllocationCase kAllocationCases[] = {
    // The 420,000-byte read buffer of the first read.
    {"ReadBuffer", "420001-420001/0", std::nullopt, 0, "hello\n"},
    // The read buffer of the fourth read, once three were relayed.
    {"ReadBufferOfALaterRead", "420001-420001/3", std::nullopt, 3, "hello\n"},
    // The record of the third client: only records are allocated while clients connect.
    {"ClientRecord", "16-64/3", std::nullopt, 0, ""},
    // The read buffer again, this time because no mapping may grow: glibc serves the first read
    // buffer by mmap; after that it stays in the heap and no limit would touch it. 64 KiB of
    // room: enough for the exception, far short of a 420,000-byte buffer.
    {"ReadBufferPastTheAddressSpaceLimit", nullptr, 64, 0, "hello\n"},
    // As above with the limit below what the server already has mapped, so no mapping at all
    // can be added.
    {"ReadBufferWithTheAddressSpaceBelowItsSize", nullptr, -4, 0, "hello\n"},
};

void PrintTo(const AllocationCase& c, std::ostream* os) { *os << c.name; }

class AllocationFailure : public testing::TestWithParam<AllocationCase> {};

INSTANTIATE_TEST_SUITE_P(List, AllocationFailure, testing::ValuesIn(kAllocationCases), CaseName());

// Clients 0 to 2 are settled with parlet_list, the failure is armed, and the trigger comes: the
// server writes "Fatal error\n" and exits with status 1, every client (a newcomer too) sees its
// connection end, and nobody got anything of the text whose relay failed.
TEST_P(AllocationFailure, EndsInTheFatalPathWithEveryConnectionClosed) {
#ifdef PARLET_SANITIZED
  GTEST_SKIP() << "the sanitizer's allocator comes before any preloaded one, and its shadow "
                  "memory needs more address space than any limit that could make malloc fail";
#else
  const AllocationCase& c = GetParam();
  std::optional<ScopedEnv> preload;
  std::optional<ScopedEnv> rule;
  if (c.fail_malloc != nullptr) {
    preload.emplace("LD_PRELOAD", PARLET_FAILING_MALLOC);
    rule.emplace("PARLET_FAIL_MALLOC", c.fail_malloc);
  }
  auto s = Session::start(kListRelay.path);
  preload.reset();
  rule.reset();
  ASSERT_TRUE(s);
  ASSERT_EQ(s->add(), 1);
  ASSERT_EQ(s->add(), 2);
  for (int i = 0; i < c.lines_before; ++i) {
    ASSERT_TRUE((*s)[1].send("ok\n"));
    ASSERT_TRUE(next_is((*s)[0], relayed(1, "ok\n")));
    ASSERT_TRUE(next_is((*s)[2], relayed(1, "ok\n")));
  }
  if (c.address_room) {
    const long mapped = status_kib(s->server().pid(), "VmSize");
    ASSERT_GT(mapped, 0);
    ASSERT_GT(mapped + *c.address_room, 0);
    ASSERT_TRUE(set_soft_limit(s->server().pid(), RLIMIT_AS,
                               static_cast<rlim_t>(mapped + *c.address_room) * 1024));
  }
  Client newcomer;
  if (c.trigger.empty()) {
    newcomer = Client(connect_once(s->port()));
  } else {
    ASSERT_TRUE((*s)[1].send(c.trigger));
  }
  for (std::size_t i = 0; i < s->size(); ++i) EXPECT_TRUE((*s)[i].wait_closed()) << "client " << i;
  if (newcomer.valid()) {
    EXPECT_TRUE(newcomer.wait_closed()) << "the newcomer";
  }
  const auto status = s->server().wait_exit(Clock::now() + kPatience);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "wait status " << *status;
  EXPECT_EQ(s->server().stderr_text(Clock::now() + kPatience), "Fatal error\n");
  // Nothing of the text whose relay failed reached anyone.
  for (std::size_t i = 0; i < s->size(); ++i) EXPECT_EQ((*s)[i].pending(), "") << "client " << i;
  std::printf("allocation: point=%s clients=%zu fatal_error=1 status=1\n", c.name,
              s->size() + (newcomer.valid() ? 1 : 0));
#endif
}

// A line held when the next read's buffer cannot be had goes out in the fatal path as in any
// delivery: the readers, one behind stopped clients included, get it whole, the stopped ones a
// prefix, and the server ends with "Fatal error" and status 1.
TEST(FatalPath, LineHeldBeforeTheFailureReachesEveryReaderWhole) {
#ifdef PARLET_SANITIZED
  GTEST_SKIP() << "the sanitizer's allocator comes before any preloaded one";
#else
  constexpr int kStopped = 7;  // their 150 ms each, one after the other, would pass 1 s
  constexpr int kReader = 1 + kStopped;
  constexpr int kSender = kReader + 1;
  constexpr int kTrigger = kSender + 1;
  std::optional<ScopedEnv> preload(std::in_place, "LD_PRELOAD", PARLET_FAILING_MALLOC);
  // The read buffer of the first read (client 9) is served, that of the second fails.
  std::optional<ScopedEnv> rule(std::in_place, "PARLET_FAIL_MALLOC", "420001-420001/1");
  auto s = Session::start(kListRelay.path);
  preload.reset();
  rule.reset();
  ASSERT_TRUE(s);
  const pid_t server = s->server().pid();
  // The long line lies whole in the server's receive queue while it is stopped: one read.
  if (!widen_server_receive(server, 1024 * 1024)) {
    GTEST_SKIP() << "the server's receive buffer cannot be widened to hold the long line";
  }
  // Clients 1 to 7 stop reading, through a few KiB of room; client 8 reads through tens of KiB
  // each way, after them: the stopped ones cost the delivery their wait all together, not one
  // after the other, so client 8 is still waited for and takes all of the line.
  for (int id = 1; id <= kStopped; ++id) {
    ASSERT_EQ(s->add_connected(connect_once(s->port(), 4096)), id);
    ASSERT_TRUE(narrow_server_send(server, (*s)[static_cast<std::size_t>(id)], 4096));
  }
  ASSERT_EQ(s->add_connected(connect_once(s->port(), 32 * 1024)), kReader);
  ASSERT_TRUE(narrow_server_send(server, (*s)[kReader], 32 * 1024));
  ASSERT_EQ(s->add(), kSender);
  ASSERT_EQ(s->add(), kTrigger);
  const std::string line = patterned(199999) + "\n";
  const std::string held = relayed(kSender, line);
  const auto client = [&](int id) -> Client& { return (*s)[static_cast<std::size_t>(id)]; };

  // Client 9's long line and client 10's short one go in while the server is stopped, so that
  // one pass reads the long line, holds it, and then fails to allocate client 10's read buffer.
  std::optional<Drained> first;
  std::optional<Drained> after_the_stopped;
  {
    const Paused paused(server);
    ASSERT_TRUE(client(kSender).send(line));
    ASSERT_TRUE(client(kTrigger).send("never relayed\n"));
    ASSERT_TRUE(client(kSender).wait_delivered());
    ASSERT_TRUE(client(kTrigger).wait_delivered());
    first.emplace(client(0).fd());
    after_the_stopped.emplace(client(kReader).fd());
  }
  const auto status = s->server().wait_exit(Clock::now() + kPatience);
  ASSERT_TRUE(status) << "the server did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "wait status " << *status;
  EXPECT_EQ(s->server().stderr_text(Clock::now() + kPatience), "Fatal error\n");
  for (const auto& [id, reader] : {std::pair{0, &first}, std::pair{kReader, &after_the_stopped}}) {
    // The server has gone: the connection ends once what it was sent has been read.
    (*reader)->wait_for_size(held.size() + 1, Clock::now() + kPatience);
    (*reader)->stop();
    EXPECT_TRUE(same_bytes((*reader)->got(), held)) << "client " << id;
    EXPECT_TRUE((*reader)->ended()) << "client " << id << "'s connection did not end";
  }
  std::size_t stopped_got = 0;
  for (int id = 1; id <= kTrigger; ++id) {
    if (id == kReader || id == kSender) continue;
    // Client 10 was left unread: closed with its own line unread, its connection is answered
    // with a reset that may drop the end of what it was sent, so it is owed a prefix too.
    EXPECT_TRUE(client(id).wait_closed()) << "client " << id;
    const std::string& got = client(id).pending();
    EXPECT_TRUE(std::string_view(held).starts_with(got))
        << "client " << id << " got bytes it was never sent";
    if (id == kTrigger) continue;
    EXPECT_LT(got.size(), held.size()) << "client " << id << " never stopped";
    stopped_got = std::max(stopped_got, got.size());
  }
  EXPECT_TRUE(client(kSender).wait_closed()) << "client " << kSender;
  EXPECT_EQ(client(kSender).pending(), "") << "client " << kSender;
  std::printf(
      "allocation: point=ReadBufferAfterALineWasHeld held_bytes=%zu stopped=%d "
      "most_a_stopped_client_got=%zu fatal_error=1 status=1\n",
      held.size(), kStopped, stopped_got);
#endif
}

}  // namespace
}  // namespace parlet::test
