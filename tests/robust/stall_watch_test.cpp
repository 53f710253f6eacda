// The stall watch of both relays, seen from a client that reads slowly while its connection stays
// full: one that drains something each second keeps its connection, however long it stays
// unwritable, and one found writable again starts its watch afresh.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/support/drained.hpp"
#include "tests/support/relay_suite.hpp"
#include "tests/support/server_control.hpp"
#include "tests/support/session.hpp"
#include "tests/support/text.hpp"

namespace parlet::test {
namespace {

class StallWatch : public testing::TestWithParam<Relay> {};

INSTANTIATE_TEST_SUITE_P(Relays, StallWatch, every_relay(), CaseName());

// Whether the server's end of a client's connection, borrowed, is writable now.
bool writable(const Fd& end) {
  pollfd p{end.get(), POLLOUT, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLOUT) != 0;
}

// Client 2 stays unwritable for seconds, twice, while it takes 4 KiB every half second: it is
// never cut off, and being found writable between the two starts its watch afresh, so the second
// filling, to more than the first left queued, does not cut it off either.
TEST_P(StallWatch, DrainingSomethingEachSecondKeepsTheConnection) {
  const Relay& relay = GetParam();
  auto s = Session::start(relay.path);
  ASSERT_TRUE(s);
  const pid_t server = s->server().pid();
  ASSERT_EQ(s->add(), 1);
  ASSERT_EQ(s->add_connected(connect_once(s->port(), 4096)), 2);
  constexpr int kRoom = 65536;
  ASSERT_TRUE(narrow_server_send(server, (*s)[2], kRoom));
  const Fd end = borrow_descriptor(server, server_descriptor(server, (*s)[2]));
  ASSERT_TRUE(end.valid());
  Client& sender = (*s)[1];
  Client& slow = (*s)[2];
  Drained reader((*s)[0].fd());
  std::size_t sent = 0;  // bytes client 0 must have
  const auto send_line = [&](const std::string& line) {
    if (!sender.send(line)) return false;
    sent += relayed(1, line).size();
    return reader.wait_for_size(sent, Clock::now() + kPatience);
  };

  std::size_t slow_got = 0;
  int left_queued = 0;  // what the first stretch left in the server's end
  for (int stretch = 0; stretch < 2; ++stretch) {
    ASSERT_EQ(::setsockopt(end.get(), SOL_SOCKET, SO_SNDBUF, &kRoom, sizeof kRoom), 0);
    // Filled, one pass per line, until the write check will find it unwritable.
    for (int i = 0; writable(end); ++i) {
      ASSERT_LT(i, 200) << "client 2 never filled";
      ASSERT_TRUE(send_line(patterned(8191, i) + "\n"));
    }
    const int full = unacknowledged(end.get());
    if (stretch == 1) {
      ASSERT_GT(full, left_queued) << "the second filling holds less than the first left";
    }
    // A third of what it holds: the kernel doubles it, and room is reported only below two
    // thirds of that, so client 2 must drain most of it before it is writable again.
    const int narrow = full / 3;
    ASSERT_EQ(::setsockopt(end.get(), SOL_SOCKET, SO_SNDBUF, &narrow, sizeof narrow), 0);
    std::atomic<bool> stop{false};
    std::thread paced([&] { slow_got += read_paced(slow.fd(), SIZE_MAX, 4096, 500ms, stop); });
    const auto until = Clock::now() + (stretch == 0 ? 3s : 1500ms);
    for (int i = 0; Clock::now() < until; ++i) {
      ASSERT_TRUE(send_line(std::to_string(i % 10) + "\n"));
      // The pause between passes, not a wait for the server: it is measured against the second.
      std::this_thread::sleep_for(50ms);
    }
    stop = true;
    paced.join();
    EXPECT_FALSE(writable(end)) << "client 2 was writable again: the stretch proves nothing";
    left_queued = unacknowledged(end.get());
    EXPECT_EQ(reader.got_so_far_find(left(2)), std::string::npos)
        << "client 2 was cut off in stretch " << stretch << " though it drained " << slow_got
        << " bytes";
    // Drained to the end, and found writable by a pass: its next line reaches client 2.
    Drained quick(slow.fd());
    ASSERT_TRUE(send_line("writable again\n"));
    const auto by = Clock::now() + kPatience;
    while (quick.got_so_far_find(relayed(1, "writable again\n")) == std::string::npos &&
           Clock::now() < by) {
      ASSERT_TRUE(send_line("writable again\n"));
    }
    quick.stop();
    EXPECT_FALSE(quick.ended()) << "client 2's connection ended";
    slow_got += quick.got().size();
  }
  reader.stop();
  EXPECT_EQ(reader.got().find(left(2)), std::string::npos) << "client 2 was cut off";
  std::printf(
      "stall-watch: server=%s stretches=2 first_s=3.0 second_s=1.5 slow_reader_got=%zu "
      "cut_off=0\n",
      relay.program, slow_got);
}

}  // namespace
}  // namespace parlet::test
