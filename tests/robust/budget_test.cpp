// The waiting rule, one recipient at a time, against both relays: a pass waits only for a
// recipient that has earned it by reading, as long as it earned, and a recipient given up holds
// whole texts and keeps its connection unless it then takes nothing for the stall watch's second.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/drained.hpp"
#include "tests/support/relay_suite.hpp"
#include "tests/support/server_control.hpp"
#include "tests/support/session.hpp"
#include "tests/support/text.hpp"

namespace parlet::test {
namespace {

// How the recipient reads the pass: never, as fast as it comes, or 16 KiB and then not for
// `pause` before it reads the rest.
enum class Reads { kNever, kAtOnce, kAfterAPause };

// One recipient of a pass (333 KB unless the row says less): the room of its connection each way
// (0: the system's), the segment size it asks for, how it reads, and what the rule makes of it.
struct Recipient {
  const char* name;
  int room;
  int segment;
  Reads reads;
  bool cut_off;
  bool gets_all;
  // The latest the cut-off may come after the pass: the give-up at the end of the pass's wait,
  // or the stall watch's second.
  std::chrono::milliseconds cut_within{0};
  // Nobody sends anything after the pass, not even the marker: the stall watch must end the
  // wait by itself.
  bool quiet = false;
  // An earlier pass gives up another stopped client, cut off a second before this pass.
  bool after_a_wait = false;
  // Before the pass, the recipient reads 1 MB as it comes, in batches its room takes whole:
  // enough for the most waiting a client may save (2 ms), none of it spent.
  bool earns_first = false;
  // The pass's numbered lines of 111 bytes as relayed: 3000 make 333 KB, three reads of parlet's
  // and one of parlet_list's; 1000 make 111 KB, one read of either.
  std::size_t lines = 3000;
};
void PrintTo(const Recipient& row, std::ostream* os) { *os << row.name; }

#ifdef PARLET_SANITIZED
// Under the sanitizers the relay itself runs many times slower, so a reader that needs its waits
// loses the race with the budget however fast it reads: that it gets every text is checked in
// the other builds, the ones the mutation check runs.
constexpr bool kTimelyRelay = false;
#else
constexpr bool kTimelyRelay = true;
#endif

const Recipient kRecipients[] = {
    // It has read nothing and earned no waiting: the pass gives it up at once, and it is cut off
    // once it has taken nothing for the stall watch's second, though nobody sends anything after
    // the pass.
    {"StoppedWithSmallRoom", 64 * 1024, 0, Reads::kNever, true, false, 2500ms},
    {"StoppedWithSmallRoomInSilence", 64 * 1024, 0, Reads::kNever, true, false, 2500ms, true},
    // Room for a few texts only: what it holds still ends where a text does.
    {"StoppedWithTinyRoom", 4096, 0, Reads::kNever, true, false, 2500ms},
    // It has read enough to save the most a client may, then stops: the pass waits that long for
    // it, then gives it up, and the stall watch cuts it off.
    {"StoppedAfterReading", 64 * 1024, 0, Reads::kNever, true, false, 2500ms, false, false, true},
    // It needs a refill or two of its room within the one pass the one read makes, and has
    // earned the waits for them by reading. (A pass that finds its connection full at the wait
    // passes it by, as any: so the one pass.)
    {"FastThroughSmallRoom", 32 * 1024, 0, Reads::kAtOnce, false, true, 0ms, false, false, true,
     1000},
    // Given up while it pauses, it loses texts and keeps its connection, holding whole texts.
    {"PausesThroughSmallRoom", 64 * 1024, 0, Reads::kAfterAPause, false, false},
    // Its window asks for small segments, which cost its socket more than their bytes: it is
    // still offered only what surely fits, holds whole texts, and goes as any stopped reader.
    {"TinyWindow", 1, 536, Reads::kNever, true, false, 2500ms},
    {"StoppedAfterAnEarlierWait", 64 * 1024, 0, Reads::kNever, true, false, 2500ms, false, true},
    {"FastAfterAnEarlierWait", 32 * 1024, 0, Reads::kAtOnce, false, true, 0ms, false, true, true,
     1000},
};

class Budget : public testing::TestWithParam<std::tuple<Relay, Recipient>> {};

INSTANTIATE_TEST_SUITE_P(Relays, Budget, every_relay_and(kRecipients), CaseName());

// What one run of a row saw, for the test to judge.
struct BudgetOutcome {
  std::string failed;     // the step the run could not take; empty when it took them all
  std::string skipped{};  // why the row cannot run on this machine
  std::string pass{};     // client 1's texts, as the others receive them
  std::string fast{};     // what client 0 got
  std::optional<Clock::duration> marker_after{};  // from the pass until client 0 had a marker
  bool marked = false;                            // a recipient that reads: a marker reached it
  bool closed = false;                            // client 0 heard the recipient leave in time
  std::string got{};                              // what the recipient holds, its markers left out
};

// A run under way: the session, its readers on their threads, and what it has seen so far.
struct BudgetRun {
  BudgetRun(const Recipient& recipient_row, Session& session) : row(recipient_row), s(session) {}
  BudgetRun(const BudgetRun&) = delete;
  BudgetRun& operator=(const BudgetRun&) = delete;
  // The paused reader goes before the clients it reads, whichever step the run stopped at.
  ~BudgetRun() {
    if (paused_reader.joinable()) paused_reader.join();
  }

  const Recipient& row;
  Session& s;
  pid_t server = s.server().pid();
  std::string lines;  // what client 1 sends: the pass without its prefixes
  int rid = 0;        // the row's recipient
  int mid = 0;        // the client that sends the markers
  std::string marker;
  std::string gone;
  std::optional<Drained> fast;       // client 0, on a thread of its own
  std::optional<Drained> recipient;  // the recipient that reads, on a thread of its own
  std::thread paused_reader;         // the recipient that pauses, up to the end of its pause
  Clock::time_point sent{};
  std::optional<Clock::time_point> quiet_from{};  // the last marker to a recipient that reads
  BudgetOutcome out;

  Client& client(int id) { return s[static_cast<std::size_t>(id)]; }
  bool fail(std::string step) {
    if (out.failed.empty()) out.failed = std::move(step);
    return false;
  }
};

// The server's room to read the whole pass at once, and client 1, which sends it.
bool prepare_the_pass(BudgetRun& run) {
  // The pass must be one read for parlet_list, whose texts are what each read holds.
  if (!widen_server_receive(run.server, 1024 * 1024)) {
    run.out.skipped = "the server's receive buffer cannot be widened to hold the pass";
    return false;
  }
  const std::vector<std::string> texts = numbered_texts(1, run.row.lines);
  run.out.pass = joined(texts);
  for (const std::string& text : texts) run.lines += text.substr(relayed(1, "").size());
  if (run.s.add() != 1) return run.fail("client 1 never arrived");
  // Client 0 has room for every pass: having just connected, it has earned no waiting.
  if (!widen_server_send(run.server, run.client(0), 4 * 1024 * 1024)) {
    run.out.skipped = "the server's send buffer toward client 0 cannot be widened";
    return false;
  }
  return true;
}

// A row after an earlier wait: the same pass first goes to client 2, which never reads through a
// room smaller than the pass and is cut off; client 0 gets that pass whole.
bool spend_an_earlier_wait(BudgetRun& run) {
  if (!run.row.after_a_wait) return true;
  if (run.s.add_connected(connect_once(run.s.port(), 16 * 1024)) != 2) {
    return run.fail("client 2 never arrived");
  }
  if (!narrow_server_send(run.server, run.client(2), 16 * 1024)) {
    return run.fail("the server's send buffer toward client 2 cannot be narrowed");
  }
  if (!send_in_one_read(run.server, run.client(1), run.lines)) {
    return run.fail("the earlier pass did not go in as one read");
  }
  if (const auto r = next_is(run.client(0), run.out.pass + left(2), Clock::now() + kPatience); !r) {
    return run.fail(std::string("client 0, the earlier pass: ") + r.message());
  }
  if (const auto r = next_is(run.client(1), left(2)); !r) {
    return run.fail(std::string("client 1, the earlier pass: ") + r.message());
  }
  run.client(2).close();
  return true;
}

// The row's recipient, with its room and segment size.
bool connect_recipient(BudgetRun& run) {
  run.rid = run.row.after_a_wait ? 3 : 2;
  run.mid = run.rid + 1;
  if (run.s.add_connected(connect_once(run.s.port(), run.row.room, run.row.segment)) != run.rid) {
    return run.fail("the recipient never arrived");
  }
  if (run.row.room > 64 && !narrow_server_send(run.server, run.client(run.rid), run.row.room)) {
    return run.fail("the server's send buffer toward the recipient cannot be narrowed");
  }
  return true;
}

// A row whose recipient earns first. A batch of 640 KB, more than its room, while it does not
// read: the relay finds its connection full, from when on what its side takes earns, and gives it
// up. Then it reads all it holds, and batches of 32 KB, which its room takes whole, one after the
// other, until it has read 1 MB more: more than the 512 KiB that earn the most a client may
// save (2 ms). No batch then needs a wait, so none spends what it earns. At the end its side has
// acknowledged all it was sent.
bool let_it_earn(BudgetRun& run) {
  if (!run.row.earns_first) return true;
  const auto batch_of = [](std::size_t bytes, std::size_t& relayed_size) {
    std::string batch;
    relayed_size = 0;
    for (int l = 0; batch.size() < bytes; ++l) {
      const std::string line = patterned(99, l) + "\n";
      batch += line;
      relayed_size += relayed(1, line).size();
    }
    return batch;
  };
  const auto deadline = Clock::now() + 3 * kPatience;
  std::size_t full_size = 0;
  const std::string full = batch_of(640 * 1024, full_size);
  Drained zero(run.client(0).fd());
  if (!run.client(1).send(full) || !zero.wait_for_size(full_size, deadline)) {
    return run.fail("the batch that fills the recipient did not reach client 0");
  }
  Drained recipient(run.client(run.rid).fd());
  if (!wait_caught_up(run.server, run.client(run.rid), deadline)) {
    return run.fail("the recipient's side did not take what it was handed of the first batch");
  }
  std::size_t batch_size = 0;
  const std::string batch = batch_of(32 * 1024, batch_size);
  constexpr std::size_t kEarning = 1024 * 1024;
  const std::size_t from = recipient.size();
  std::size_t zero_wants = full_size;
  for (std::size_t want = from + batch_size; recipient.size() < from + kEarning;
       want += batch_size) {
    zero_wants += batch_size;
    if (!run.client(1).send(batch)) return run.fail("a batch to earn by would not go");
    if (!recipient.wait_for_size(want, deadline) || !zero.wait_for_size(zero_wants, deadline)) {
      return run.fail("a batch to earn by did not reach the recipient and client 0 whole");
    }
  }
  recipient.stop();
  zero.stop();
  if (!wait_caught_up(run.server, run.client(run.rid), deadline)) {
    return run.fail("the recipient's side did not acknowledge all it was sent");
  }
  return true;
}

// The client that sends markers once client 0 has the whole pass (the first reaches client 0
// within 0.6 s however the recipient behaves).
bool connect_the_marker_sender(BudgetRun& run) {
  if (run.s.add() != run.mid) return run.fail("the marker's sender never arrived");
  run.marker = relayed(run.mid, "marker ");
  run.gone = left(run.rid);
  return true;
}

// Client 0 on a thread of its own, watching for the first marker; the recipient as the row
// reads: at once on a thread of its own, or 16 KiB, then its pause, then on such a thread.
void start_reading(BudgetRun& run) {
  run.fast.emplace(run.client(0).fd(), run.marker);
  if (run.row.reads == Reads::kAtOnce) run.recipient.emplace(run.client(run.rid).fd());
  if (run.row.reads == Reads::kAfterAPause) {
    run.paused_reader = std::thread([&run] {
      Client& c = run.client(run.rid);
      const auto until = Clock::now() + kPatience;
      while (c.pending().size() < 16 * 1024 && c.read_some(until)) {
      }
      // Its pause, longer than any stretch of the budget: the reader's own, not the server's.
      std::this_thread::sleep_for(300ms);
      run.recipient.emplace(c.fd());
    });
  }
}

// The pass, in one read of the server's, until client 0 has all of it.
bool send_the_pass(BudgetRun& run) {
  run.sent = Clock::now();
  if (!send_in_one_read(run.server, run.client(1), run.lines)) {
    return run.fail("the pass did not go in as one read");
  }
  if (!run.fast->wait_for_size(run.out.pass.size(), Clock::now() + kPatience)) {
    return run.fail("client 0 lost texts");
  }
  return true;
}

// A marker once client 0 has the whole pass, none in a quiet row: when it reaches client 0 shows
// how long the pass waited.
bool time_the_wait(BudgetRun& run) {
  if (run.row.quiet) return true;
  if (!run.client(run.mid).send("marker 0\n")) return run.fail("the first marker would not go");
  const auto first_marker = Clock::now() + kPatience;
  while (!run.fast->watched_at() && Clock::now() < first_marker) {
    std::this_thread::sleep_for(1ms);  // polling the reader thread
  }
  if (!run.fast->watched_at()) return run.fail("client 0 never got the marker");
  run.out.marker_after = *run.fast->watched_at() - run.sent;
  return true;
}

// A reader that keeps up again gets a marker: one goes out every 100 ms until it has one, as a
// marker that finds its connection full rightly misses it.
bool mark_the_recipient(BudgetRun& run) {
  if (run.paused_reader.joinable()) run.paused_reader.join();
  if (!run.recipient) return true;
  const Drained& r = *run.recipient;
  const auto marked = [&] { return r.got_so_far_find(run.marker) != std::string::npos; };
  const auto marker = [&](int copy) {
    return run.client(run.mid).send("marker " + std::to_string(copy + 1) + "\n");
  };
  if (!send_until_seen(
          marker, [&] { return marked() || r.ended(); }, Clock::now() + kPatience)) {
    return run.fail("a marker would not go");
  }
  run.out.marked = marked();
  run.quiet_from = Clock::now();
  return true;
}

// Whether client 0 hears the recipient leave by the row's time, or, for one that keeps its
// connection, within a second and a half of the last marker; then what client 0 got.
void watch_the_departure(BudgetRun& run) {
  const auto gone_by = run.quiet_from ? *run.quiet_from + 1500ms
                                      : run.sent + (run.row.cut_off ? run.row.cut_within : 1500ms);
  while (run.fast->got_so_far_find(run.gone) == std::string::npos && Clock::now() < gone_by) {
    std::this_thread::sleep_for(1ms);  // polling the reader thread
  }
  run.out.closed = run.fast->got_so_far_find(run.gone) != std::string::npos;
  run.fast->stop();
  run.out.fast = run.fast->got();
}

// What the recipient holds up to its marker: what the paused reader took before its pause and
// what came after, or all that one that never reads holds once it is let go (or, kept, a moment
// after).
void collect_the_recipient(BudgetRun& run) {
  Client& watched = run.client(run.rid);
  if (run.recipient) {
    run.recipient->stop();
    run.out.got = watched.pending() + run.recipient->got();
  } else {
    if (run.out.closed) {
      watched.wait_closed(Clock::now() + kPatience);
    } else {
      watched.read_for(Clock::now() + 100ms);
    }
    run.out.got = watched.pending();
  }
  if (const std::size_t at = run.out.got.find(run.marker); at != std::string::npos) {
    run.out.got.erase(at);
  }
}

// Plays `row` through against the relay at `path`, a server of its own: the earlier wait if the
// row has one, the pass, the marker that times it, the markers to a recipient that reads, and
// the departure if it comes. Stops at the first step it cannot take, naming it in `failed`.
BudgetOutcome run_budget(const char* path, const Recipient& row) {
  auto s = Session::start(path);
  if (!s) return BudgetOutcome{.failed = "the server never started"};
  BudgetRun run(row, *s);
  if (prepare_the_pass(run) && spend_an_earlier_wait(run) && connect_recipient(run) &&
      let_it_earn(run) && connect_the_marker_sender(run)) {
    start_reading(run);
    if (send_the_pass(run) && time_the_wait(run) && mark_the_recipient(run)) {
      watch_the_departure(run);
      collect_the_recipient(run);
    }
  }
  return std::move(run.out);
}

// A pass of 333 KB to a fast reader and the row's recipient: the pass waits at most a stretch of
// the budget (0.1 s), only for a recipient that earned it, and the recipient gets whole texts in
// order, all if the row says so, and is cut off if and when the row says.
TEST_P(Budget, BoundsTheWaitAndGivesUpWholeTexts) {
  const auto& [relay, row] = GetParam();
  const bool gets_all = row.gets_all && kTimelyRelay;
  // A reader that needs the budget's waits can still be starved of the CPU for longer than the
  // budget on a loaded machine, and then rightly misses texts: a row that must get every text
  // has three runs, each with a server of its own, to show it once. All else is judged each run.
  for (int attempt = 1;; ++attempt) {
    const BudgetOutcome run = run_budget(relay.path, row);
    if (!run.skipped.empty()) {
      GTEST_SKIP() << run.skipped;
    }
    ASSERT_TRUE(run.failed.empty()) << run.failed;
    if (run.marker_after) {
      EXPECT_LT(*run.marker_after, 600ms)
          << "the pass waited " << std::chrono::duration<double>(*run.marker_after).count() << " s";
    }
    if (row.reads != Reads::kNever) {
      EXPECT_TRUE(run.marked) << "no marker came";
    }
    EXPECT_TRUE(std::string_view(run.fast).starts_with(run.pass)) << "client 0 lost texts";
    EXPECT_EQ(run.closed, row.cut_off);
    EXPECT_TRUE(whole_texts_of(run.got, run.pass));
    if (gets_all && run.got != run.pass && !run.closed && attempt < 3) {
      std::printf("budget: %s: attempt %d got %zu of %zu, again\n", row.name, attempt,
                  run.got.size(), run.pass.size());
      continue;
    }
    if (gets_all) {
      EXPECT_EQ(run.got, run.pass);
    } else if (!row.gets_all) {
      EXPECT_LT(run.got.size(), run.pass.size());
    }
    std::printf("budget: server=%s recipient=%s marker_after_s=%.3f got=%zu of %zu cut_off=%d\n",
                relay.program, row.name,
                std::chrono::duration<double>(run.marker_after.value_or(Clock::duration{})).count(),
                run.got.size(), run.pass.size(), run.closed ? 1 : 0);
    break;
  }
}

// parlet_list: a stopped reader and a text longer than the outbox, one line of 400,000 bytes in
// one read, which goes out in two deliveries; the reader's room each way decides where its bytes
// end: inside the first part, or after all of it and inside the second.
struct LongText {
  const char* name;
  int room;
  bool past_the_first_part;
};
void PrintTo(const LongText& row, std::ostream* os) { *os << row.name; }

const LongText kLongTexts[] = {{"InsideTheFirstPart", 16 * 1024, false},
                               {"InsideTheSecondPart", 64 * 1024, true}};
// The first part: what the outbox holds.
constexpr std::size_t kFirstPart = 256 * 1024;

class HeldInParts : public testing::TestWithParam<LongText> {};

INSTANTIATE_TEST_SUITE_P(ListRelay, HeldInParts, testing::ValuesIn(kLongTexts), CaseName());

// Client 1 sends the line; client 2 never reads. Nothing may follow the part of the text it
// holds, so it is cut off when the budget gives it up: client 0 has the whole text and hears it
// leave within 0.6 s, well before the stall watch's second; client 2 holds a prefix of the text.
TEST_P(HeldInParts, ReaderLeftHoldingPartOfATextIsCutOff) {
  auto s = Session::start(kListRelay.path);
  ASSERT_TRUE(s);
  const pid_t server = s->server().pid();
  if (!widen_server_receive(server, 1024 * 1024)) {
    GTEST_SKIP() << "the server's receive buffer cannot be widened to hold the line";
  }
  ASSERT_EQ(s->add(), 1);
  ASSERT_EQ(s->add_connected(connect_once(s->port(), GetParam().room)), 2);
  ASSERT_TRUE(narrow_server_send(server, (*s)[2], GetParam().room));
  const std::string line = std::string(400000 - 1, 'x') + "\n";
  const std::string text = relayed(1, line);
  const std::string gone = left(2);
  Drained fast((*s)[0].fd(), gone);
  const auto sent = Clock::now();
  ASSERT_TRUE(send_in_one_read(server, (*s)[1], line));
  ASSERT_TRUE(fast.wait_for_size(text.size() + gone.size(), Clock::now() + kPatience))
      << "client 0 never heard client 2 leave";
  const auto gone_after = *fast.watched_at() - sent;
  fast.stop();
  EXPECT_EQ(fast.got(), text + gone);
  EXPECT_LT(gone_after, 600ms) << "cut off only after "
                               << std::chrono::duration<double>(gone_after).count() << " s";
  Client& held = (*s)[2];
  ASSERT_TRUE(held.wait_closed(Clock::now() + kPatience));
  EXPECT_LT(held.pending().size(), text.size());
  EXPECT_TRUE(std::string_view(text).starts_with(held.pending())) << "bytes it was never sent";
  EXPECT_EQ(held.pending().size() > kFirstPart, GetParam().past_the_first_part);
  std::printf("held in parts: room=%d got=%zu of %zu cut_off_after_s=%.3f\n", GetParam().room,
              held.pending().size(), text.size(),
              std::chrono::duration<double>(gone_after).count());
}

}  // namespace
}  // namespace parlet::test
