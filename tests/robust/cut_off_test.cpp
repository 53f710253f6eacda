// A client cut off in the middle of a pass, against both relays: what it had sent that the server
// had not read is never relayed, it holds a prefix of what it was sent and then the end of its
// connection, and a newcomer that gets its descriptor back starts afresh.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/drained.hpp"
#include "tests/support/relay_suite.hpp"
#include "tests/support/server_control.hpp"
#include "tests/support/session.hpp"
#include "tests/support/text.hpp"

namespace parlet::test {
namespace {

class CutOff : public testing::TestWithParam<Relay> {};

INSTANTIATE_TEST_SUITE_P(Relays, CutOff, every_relay(), CaseName());

// Client 4, which never reads, is given up by a pass of 300 KB and queues a line while the server
// is stopped past the stall watch's second: the next pass cuts it off before reading it, the
// others never get that line, and a newcomer on its descriptor is served like any other.
TEST_P(CutOff, TextQueuedBeforeTheCutOffIsNeverRelayed) {
  const Relay& relay = GetParam();
  auto s = Session::start(relay.path);
  ASSERT_TRUE(s);
  const pid_t server = s->server().pid();
  // Each sender's 100 KB lie whole in the server's receive queue while it is stopped.
  if (!widen_server_receive(server, 1024 * 1024)) {
    GTEST_SKIP() << "the server's receive buffer cannot be widened to hold a sender's lines";
  }
  constexpr int kSenders = 3;
  constexpr int kLines = 100;
  constexpr int kStopped = 1 + kSenders;
  for (int id = 1; id <= kSenders; ++id) ASSERT_EQ(s->add(), id);
  ASSERT_EQ(s->add_connected(connect_once(s->port(), 1024)), kStopped);
  ASSERT_TRUE(narrow_server_send(server, (*s)[kStopped], 4096));
  const int stopped_fd = server_descriptor(server, (*s)[kStopped]);
  ASSERT_GE(stopped_fd, 0);

  std::vector<std::string> batches(kStopped);
  std::vector<std::string> relayed_batches(kStopped);
  for (int id = 1; id <= kSenders; ++id) {
    for (int l = 0; l < kLines; ++l) {
      const std::string line = patterned(999, id * kLines + l) + "\n";
      batches[static_cast<std::size_t>(id)] += line;
      relayed_batches[static_cast<std::size_t>(id)] += relayed(id, line);
    }
  }
  const std::string settle = "settle\n";
  // What client `id` must receive: every other sender's lines in read order, client 1's line
  // that makes a pass once client 4 takes no more, then the notice.
  const auto expected = [&](int id) {
    std::string want;
    for (int from = 1; from <= kSenders; ++from) {
      if (from != id) want += relayed_batches[static_cast<std::size_t>(from)];
    }
    if (id != 1) want += relayed(1, settle);
    return want + left(kStopped);
  };
  const std::string never = "never relayed\n";

  std::vector<std::unique_ptr<Drained>> readers;
  {
    const Paused paused(server);
    for (int id = 1; id <= kSenders; ++id) {
      ASSERT_TRUE((*s)[static_cast<std::size_t>(id)].send(batches[static_cast<std::size_t>(id)]));
    }
    for (int id = 1; id <= kSenders; ++id) {
      ASSERT_TRUE((*s)[static_cast<std::size_t>(id)].wait_delivered());
    }
    for (int id = 0; id <= kSenders; ++id) {
      readers.push_back(std::make_unique<Drained>((*s)[static_cast<std::size_t>(id)].fd()));
    }
  }
  const auto deadline = Clock::now() + 3 * kPatience;
  const auto flood_of = [&](int id) {
    return expected(id).size() - left(kStopped).size() - (id == 1 ? 0 : relayed(1, settle).size());
  };
  for (int id = 0; id <= kSenders; ++id) {
    readers[static_cast<std::size_t>(id)]->wait_for_size(flood_of(id), deadline);
  }
  {
    // Client 4's side may still take a few bytes after it was given up, as the system probes its
    // closed window. Once it takes no more, a line from client 1 makes a pass, in which the
    // watch sees the last of that progress; from then the server stays stopped past the watch's
    // second, so the next pass cuts client 4 off before its read.
    const Fd end = borrow_descriptor(server, stopped_fd);
    ASSERT_TRUE(end.valid());
    int queued = unacknowledged(end.get());
    auto still_from = Clock::now();
    while (Clock::now() - still_from < 300ms && Clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);  // polling the server's queue toward client 4
      if (const int now_queued = unacknowledged(end.get()); now_queued != queued) {
        queued = now_queued;
        still_from = Clock::now();
      }
    }
    ASSERT_TRUE((*s)[1].send(settle));
    for (int id = 0; id <= kSenders; ++id) {
      const std::size_t want = flood_of(id) + (id == 1 ? 0 : relayed(1, settle).size());
      ASSERT_TRUE(readers[static_cast<std::size_t>(id)]->wait_for_size(want, deadline));
    }
    const auto watched_from = Clock::now();
    const Paused paused(server);
    ASSERT_TRUE((*s)[kStopped].send(never));
    ASSERT_TRUE((*s)[kStopped].wait_delivered());
    std::this_thread::sleep_until(watched_from + 1200ms);  // the rule's second, not the server's
  }
  for (int id = 0; id <= kSenders; ++id) {
    readers[static_cast<std::size_t>(id)]->wait_for_size(expected(id).size(), deadline);
  }
  for (auto& r : readers) r->stop();
  for (int id = 0; id <= kSenders; ++id) {
    EXPECT_TRUE(same_bytes(readers[static_cast<std::size_t>(id)]->got(), expected(id)))
        << "client " << id;
  }

  Client& stopped = (*s)[kStopped];
  ASSERT_TRUE(stopped.wait_closed(Clock::now() + kPatience)) << "client 4 was never cut off";
  const std::string all = expected(0);
  const std::string& got = stopped.pending();
  EXPECT_LT(got.size(), all.size() - left(kStopped).size());
  EXPECT_TRUE(std::string_view(all).starts_with(got)) << "client 4 got bytes it was never sent";
  const std::size_t stopped_got = got.size();
  stopped.close();

  // The descriptor is free again and the lowest: the newcomer gets it, and nothing of the client
  // cut off sticks to it.
  ASSERT_EQ(s->add(), kStopped + 1);
  Client& newcomer = (*s)[kStopped + 1];
  EXPECT_EQ(server_descriptor(server, newcomer), stopped_fd);
  ASSERT_TRUE(newcomer.send("afresh\n"));
  for (int id = 0; id <= kSenders; ++id) {
    EXPECT_TRUE(next_is((*s)[static_cast<std::size_t>(id)], relayed(kStopped + 1, "afresh\n")))
        << "client " << id;
  }
  ASSERT_TRUE((*s)[0].send("to the newcomer\n"));
  EXPECT_TRUE(next_is(newcomer, relayed(0, "to the newcomer\n")));
  std::printf("cut-off: server=%s pass_bytes=%zu cut_off_client_got=%zu relayed_after_cut_off=0\n",
              relay.program, all.size(), stopped_got);
}

}  // namespace
}  // namespace parlet::test
