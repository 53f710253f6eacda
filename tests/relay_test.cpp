// End-to-end tests of both relays over loopback: the notices, the ids, what each program sends
// for each shape of input, and the order in which one pass serves its clients, checked byte for
// byte at real clients.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "tests/support/relay_suite.hpp"
#include "tests/support/server_control.hpp"
#include "tests/support/session.hpp"
#include "tests/support/text.hpp"

namespace parlet::test {
namespace {

using namespace std::string_literals;

// What client 1 relays, as the others receive it.
std::string from1(const std::string& text) { return relayed(1, text); }

class BothRelays : public testing::TestWithParam<Relay> {};

INSTANTIATE_TEST_SUITE_P(Relays, BothRelays, every_relay(), CaseName());

// Clients 1 and 2 arrive: each earlier client reads the notice as its next bytes, and the
// newcomer hears nothing of its own arrival: its first bytes are a later marker line.
TEST_P(BothRelays, NewcomerIsAnnouncedToTheEarlierClientsOnly) {
  auto s = Session::start(GetParam().path);
  ASSERT_TRUE(s);
  // add() checks that every earlier client's next bytes are exactly the arrival notice.
  ASSERT_EQ(s->add(), 1);
  ASSERT_EQ(s->add(), 2);
  ASSERT_TRUE((*s)[0].send("marker\n"));
  const std::string marker = relayed(0, "marker\n");
  EXPECT_TRUE(next_is((*s)[1], marker));
  EXPECT_TRUE(next_is((*s)[2], marker));
}

// Client 2 closes: every other client reads exactly its departure notice next, and nothing
// more (a marker follows it).
TEST_P(BothRelays, DepartureIsAnnouncedToTheOthers) {
  auto s = Session::start(GetParam().path);
  ASSERT_TRUE(s);
  for (int id = 1; id <= 3; ++id) ASSERT_EQ(s->add(), id);
  (*s)[2].close();
  for (const int id : {0, 1, 3}) {
    EXPECT_TRUE(next_is((*s)[static_cast<std::size_t>(id)], left(2))) << "client " << id;
  }
  ASSERT_TRUE((*s)[3].send("marker\n"));
  const std::string marker = relayed(3, "marker\n");
  EXPECT_TRUE(next_is((*s)[0], marker));
  EXPECT_TRUE(next_is((*s)[1], marker));
}

// Ids count up from 0 in order of acceptance; a departed client's id is never given again,
// and the next newcomer's lines carry its own new id.
TEST_P(BothRelays, IdsCountUpAndAreNeverReused) {
  auto s = Session::start(GetParam().path);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->add(), 1);
  ASSERT_EQ(s->add(), 2);
  ASSERT_TRUE(s->leave(1));
  ASSERT_EQ(s->add(), 3);
  ASSERT_TRUE(s->leave(3));
  ASSERT_EQ(s->add(), 4);
  ASSERT_TRUE((*s)[4].send("who\n"));
  EXPECT_TRUE(next_is((*s)[0], relayed(4, "who\n")));
  EXPECT_TRUE(next_is((*s)[2], relayed(4, "who\n")));
}

// A client alone says two lines and they reach nobody, not even a client that connects while
// they wait in the server's queue: the pass that accepts a newcomer hands it nothing.
TEST_P(BothRelays, LinesOfALonelyClientReachNobody) {
  auto s = Session::start(GetParam().path);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)[0].send("anyone\nthere\n"));
  ASSERT_TRUE((*s)[0].wait_delivered());
  // In the server's queue before client 1 connects, so the pass that accepts it reads them at
  // the latest. Client 0's next bytes are the arrival notice, then client 1's first line (read in
  // a later pass); client 1's first bytes are a marker sent after that.
  ASSERT_EQ(s->add(), 1);
  ASSERT_TRUE((*s)[1].send("back\n"));
  EXPECT_TRUE(next_is((*s)[0], relayed(1, "back\n")));
  ASSERT_TRUE((*s)[0].send("marker\n"));
  const std::string marker = relayed(0, "marker\n");
  EXPECT_TRUE(next_is((*s)[1], marker));
}

// Client 1 sends text without a line feed and closes. parlet_list has relayed the text at once;
// parlet drops it unsent. Either way the departure notice follows, then nothing but a marker.
TEST_P(BothRelays, UnfinishedLineAtDeparture) {
  auto s = Session::start(GetParam().path);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->add(), 1);
  ASSERT_EQ(s->add(), 2);
  ASSERT_TRUE((*s)[1].send("abc"));
  (*s)[1].close();
  const std::string expected = GetParam().is_table ? left(1) : from1("abc") + left(1);
  EXPECT_TRUE(next_is((*s)[0], expected));
  EXPECT_TRUE(next_is((*s)[2], expected));
  ASSERT_TRUE((*s)[2].send("marker\n"));
  EXPECT_TRUE(next_is((*s)[0], relayed(2, "marker\n")));
}

// Clients 0 and 1 both have a line waiting in the same pass (the server is paused while both go
// in, client 1's first): the others get client 0's line first. Client 0 arrived first and holds
// the lower descriptor, so both orders of service agree.
TEST_P(BothRelays, LinesOfOnePassGoOutInClientOrder) {
  auto s = Session::start(GetParam().path);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->add(), 1);
  ASSERT_EQ(s->add(), 2);
  ASSERT_TRUE(send_in_one_pass(s->server().pid(), {{(*s)[1], "one\n"}, {(*s)[0], "zero\n"}}));
  const std::string expected = relayed(0, "zero\n") + relayed(1, "one\n");
  EXPECT_TRUE(next_is((*s)[2], expected));
  EXPECT_TRUE(next_is((*s)[0], relayed(1, "one\n")));
  EXPECT_TRUE(next_is((*s)[1], relayed(0, "zero\n")));
}

// Two connections are pending when the server wakes (it was paused while both connected): it
// accepts one per pass. Client 1, accepted first, is eligible in the next pass, so it reads
// client 2's arrival notice; had both been accepted in one pass, it would have missed it.
TEST_P(BothRelays, PendingConnectionsAreAcceptedOnePerPass) {
  auto s = Session::start(GetParam().path);
  ASSERT_TRUE(s);
  Fd first;
  Fd second;
  {
    const Paused paused(s->server().pid());
    first = connect_once(s->port());
    second = connect_once(s->port());
  }
  ASSERT_EQ(s->add_connected(std::move(first)), 1);
  ASSERT_EQ(s->add_connected(std::move(second)), 2);
}

// In one pass client 1 sends a line and client 2, which arrived later, leaves. The line is
// relayed first (client 1 is served first in both orders), then the departure notice; the
// others get both, in that order, and nothing else; the leaver gets the line alone.
TEST_P(BothRelays, LineAndDepartureInOnePass) {
  auto s = Session::start(GetParam().path);
  ASSERT_TRUE(s);
  for (int id = 1; id <= 3; ++id) ASSERT_EQ(s->add(), id);
  // Client 2 half-closes, so this end can still see its end of stream acknowledged.
  ASSERT_TRUE(send_in_one_pass(s->server().pid(),
                               {{(*s)[1], "bye two\n"}, {(*s)[2], "", /*then_half_close=*/true}}));
  const std::string expected = from1("bye two\n") + left(2);
  EXPECT_TRUE(next_is((*s)[0], expected));
  EXPECT_TRUE(next_is((*s)[3], expected));
  EXPECT_TRUE(next_is((*s)[1], left(2)));
  // The leaver was still connected when the line was relayed: it gets the line, then its
  // connection ends, with nothing after the line.
  EXPECT_TRUE(next_is((*s)[2], from1("bye two\n")));
  EXPECT_TRUE((*s)[2].wait_closed());
  EXPECT_EQ((*s)[2].pending(), "");
  ASSERT_TRUE((*s)[3].send("marker\n"));
  EXPECT_TRUE(next_is((*s)[0], relayed(3, "marker\n")));
}

// Client 1 leaves and client 4 gets its lower descriptor back. With lines from clients 2 and 4
// waiting in one pass, parlet_list serves client 2 first (order of arrival), parlet client 4
// (ascending descriptors).
TEST_P(BothRelays, NewerClientOnALowerDescriptor) {
  auto s = Session::start(GetParam().path);
  ASSERT_TRUE(s);
  for (int id = 1; id <= 3; ++id) ASSERT_EQ(s->add(), id);
  const pid_t server = s->server().pid();
  const int freed = server_descriptor(server, (*s)[1]);
  ASSERT_GE(freed, 0);
  ASSERT_TRUE(s->leave(1));
  ASSERT_EQ(s->add(), 4);
  ASSERT_EQ(server_descriptor(server, (*s)[4]), freed);
  ASSERT_LT(freed, server_descriptor(server, (*s)[2]));
  ASSERT_TRUE(send_in_one_pass(server, {{(*s)[2], "from two\n"}, {(*s)[4], "from four\n"}}));
  const std::string two = relayed(2, "from two\n");
  const std::string four = relayed(4, "from four\n");
  const std::string expected = GetParam().is_table ? four + two : two + four;
  EXPECT_TRUE(next_is((*s)[0], expected));
  EXPECT_TRUE(next_is((*s)[3], expected));
  EXPECT_TRUE(next_is((*s)[2], four));
  EXPECT_TRUE(next_is((*s)[4], two));
}

// One row: client 1 sends each chunk in a read of its own; the others receive, for each chunk,
// exactly what the program sends (empty: nothing).
struct ChunkCase {
  std::string name;
  std::vector<std::string> chunks;
  std::vector<std::string> list;   // parlet_list: every read relayed at once, piece by piece
  std::vector<std::string> table;  // parlet: lines assembled across reads
};

void PrintTo(const ChunkCase& row, std::ostream* os) { *os << row.name; }

ChunkCase agreed(std::string name, std::vector<std::string> chunks, std::vector<std::string> out) {
  return ChunkCase{std::move(name), std::move(chunks), out, out};
}

// A long line as parlet relays it from client 1: pieces of at most 1,023 bytes, each followed
// by a line feed, cut where the pending line fills.
std::string from1_in_pieces(const std::string& line) { return joined(table_relay_pieces(1, line)); }

const std::string kLong = patterned(3000);
const std::string kFull = patterned(1023, 5);
const std::string kFullPlusOne = patterned(1024, 7);
const std::string kTwoFull = patterned(2046, 11);

const std::vector<ChunkCase> kChunkCases = {
    agreed("Line", {"hi\n"}, {from1("hi\n")}),
    agreed("CarriageReturnIsContent", {"a\r\n"}, {from1("a\r\n")}),
    agreed("LoneCarriageReturnIsContent", {"a\rb\n"}, {from1("a\rb\n")}),
    agreed("EmptyLine", {"\n"}, {from1("\n")}),
    agreed("TwoEmptyLines", {"\n\n"}, {from1("\n") + from1("\n")}),
    agreed("TwoLinesInOneRead", {"a\nb\n"}, {from1("a\n") + from1("b\n")}),
    agreed("LinesInSeparateReads", {"a\n", "b\n"}, {from1("a\n"), from1("b\n")}),
    agreed("OtherBytesAreContent", {"\t x\x01\x7f\xff\n"}, {from1("\t x\x01\x7f\xff\n")}),
    agreed("FullPendingLine", {kFull + "\n"}, {from1(kFull + "\n")}),
    // The line fills parlet's pending line in one read and its line feed comes in the next: one
    // line, not a piece and an empty line.
    {"FullPendingLineEndedLater",
     {kFull, "\n"},
     {from1(kFull), from1("\n")},
     {"", from1(kFull + "\n")}},
    {"PartialLine", {"abc"}, {from1("abc")}, {""}},
    {"PartialLineEndedLater", {"abc", "\n"}, {from1("abc"), from1("\n")}, {"", from1("abc\n")}},
    {"LineSplitOverTwoReads",
     {"he", "llo\n"},
     {from1("he"), from1("llo\n")},
     {"", from1("hello\n")}},
    {"LineThenPartial", {"a\nb"}, {from1("a\n") + from1("b")}, {from1("a\n")}},
    {"LineThenPartialEndedLater",
     {"a\nb", "c\n"},
     {from1("a\n") + from1("b"), from1("c\n")},
     {from1("a\n"), from1("bc\n")}},
    {"ZeroByteCutsTheText", {"a\0b\nc\n"s}, {from1("a")}, {from1("a\n") + from1("c\n")}},
    {"ReadBeginningWithZeroByte",
     {"\0abc\n"s, "after\n"},
     {"", from1("after\n")},
     {from1("\n"), from1("after\n")}},
    {"PendingZeroByteIsWrittenOver",
     {"a\0b"s, "c\n"},
     {from1("a"), from1("c\n")},
     {"", from1("ac\n")}},
    // parlet keeps the bytes behind a pending zero byte: a later read that writes over the
    // zero brings them back, and only a relayed line empties the slot of them.
    {"BytesBehindAPendingZeroByteComeBack",
     {"\0cd"s, "X", "\n"},
     {"", from1("X"), from1("\n")},
     {"", "", from1("Xcd\n")}},
    {"ALineEmptiesTheSlotBehindAPendingZeroByte",
     {"\0cd"s, "L\n", "Y", "\n"},
     {"", from1("L\n"), from1("Y"), from1("\n")},
     {"", from1("L\n"), "", from1("Y\n")}},
    {"LongLine", {kLong + "\n"}, {from1(kLong + "\n")}, {from1_in_pieces(kLong)}},
    {"OneByteOverAFullPendingLine",
     {kFullPlusOne + "\n"},
     {from1(kFullPlusOne + "\n")},
     {from1_in_pieces(kFullPlusOne)}},
    {"TwoFullPendingLines",
     {kTwoFull + "\n"},
     {from1(kTwoFull + "\n")},
     {from1_in_pieces(kTwoFull)}},
    {"LongLineOverTwoReads",
     {kLong.substr(0, 1500), kLong.substr(1500) + "\n"},
     {from1(kLong.substr(0, 1500)), from1(kLong.substr(1500) + "\n")},
     {from1_in_pieces(kLong.substr(0, 1023)), from1_in_pieces(kLong.substr(1023))}},
};

class ChunkRelay : public testing::TestWithParam<std::tuple<Relay, ChunkCase>> {};

INSTANTIATE_TEST_SUITE_P(Relays, ChunkRelay, every_relay_and(kChunkCases), CaseName());

// Client 1 sends the row's chunks, each read on its own: clients 0 and 2 get exactly what the
// program sends for each, and client 1 nothing of its own.
TEST_P(ChunkRelay, OthersGetExactlyWhatTheProgramSends) {
  const auto& [relay, row] = GetParam();
  const std::vector<std::string>& expected = relay.is_table ? row.table : row.list;
  ASSERT_EQ(expected.size(), row.chunks.size());
  auto s = Session::start(relay.path);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->add(), 1);
  ASSERT_EQ(s->add(), 2);
  Client& observer = (*s)[0];
  Client& sender = (*s)[1];
  Client& marker = (*s)[2];
  for (std::size_t i = 0; i < row.chunks.size(); ++i) {
    const std::string line = "marker " + std::to_string(i) + "\n";
    const std::string mark = relayed(2, line);
    // The chunk and a marker from client 2 go in while the server is paused, so one pass reads
    // both, client 1 first (it arrived first and holds the lower descriptor); the marker at
    // client 0 shows the chunk has been read, and only then does the next one go in.
    ASSERT_TRUE(send_in_one_pass(s->server().pid(), {{sender, row.chunks[i]}, {marker, line}}));
    const std::string at_observer = expected[i] + mark;
    read_until(
        {{&observer, at_observer.size()}, {&marker, expected[i].size()}, {&sender, mark.size()}});
    EXPECT_TRUE(next_is(observer, at_observer)) << "after chunk " << i;
    EXPECT_TRUE(next_is(marker, expected[i])) << "after chunk " << i;
    EXPECT_TRUE(next_is(sender, mark)) << "after chunk " << i;
  }
  // Nothing else was sent: a last line from client 0 is the next thing the others get.
  ASSERT_TRUE(observer.send("end\n"));
  EXPECT_TRUE(next_is(sender, relayed(0, "end\n")));
  EXPECT_TRUE(next_is(marker, relayed(0, "end\n")));
}

// parlet: client 1 leaves with text pending; client 3 gets its descriptor back, with a fresh id
// and an empty pending line, so its first line carries nothing of client 1's text.
TEST(TableRelay, ReusedDescriptorStartsAfresh) {
  auto s = Session::start(kTableRelay.path);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->add(), 1);
  ASSERT_EQ(s->add(), 2);
  const pid_t server = s->server().pid();
  const int descriptor = server_descriptor(server, (*s)[1]);
  ASSERT_GE(descriptor, 0);
  // The marker, read after client 1 in the same pass, shows that "abc" is in client 1's slot.
  ASSERT_TRUE(send_in_one_pass(server, {{(*s)[1], "abc"}, {(*s)[2], "marker\n"}}));
  EXPECT_TRUE(next_is((*s)[0], relayed(2, "marker\n")));
  // leave() checks that the departure notice is all the others get: the pending text is dropped.
  ASSERT_TRUE(s->leave(1));
  ASSERT_EQ(s->add(), 3);
  ASSERT_EQ(server_descriptor(server, (*s)[3]), descriptor);
  ASSERT_TRUE((*s)[3].send("xyz\n"));
  EXPECT_TRUE(next_is((*s)[0], relayed(3, "xyz\n")));
  EXPECT_TRUE(next_is((*s)[2], relayed(3, "xyz\n")));
}

// parlet: the client with the highest descriptor leaves; the others, lower, go on being served,
// and a newcomer that takes that descriptor again is served too.
TEST(TableRelay, HighestDescriptorLeavesAndComesBack) {
  auto s = Session::start(kTableRelay.path);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->add(), 1);
  ASSERT_EQ(s->add(), 2);
  ASSERT_TRUE(s->leave(2));
  ASSERT_TRUE((*s)[1].send("still\n"));
  EXPECT_TRUE(next_is((*s)[0], from1("still\n")));
  ASSERT_EQ(s->add(), 3);
  ASSERT_TRUE((*s)[3].send("back\n"));
  EXPECT_TRUE(next_is((*s)[0], relayed(3, "back\n")));
  EXPECT_TRUE(next_is((*s)[1], relayed(3, "back\n")));
}

}  // namespace
}  // namespace parlet::test
