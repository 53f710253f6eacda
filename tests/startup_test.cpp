// Start-up of both relays: the two diagnostics and their exit status (also when nobody reads
// them), how the port argument is read (like atoi, then its low 16 bits), checked on the port
// the running server listens on, and a start with the standard descriptors closed.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/relay_suite.hpp"
#include "tests/support/server_control.hpp"
#include "tests/support/session.hpp"

namespace parlet::test {
namespace {

constexpr char kWrongArguments[] = "Wrong number of arguments\n";
constexpr char kFatalError[] = "Fatal error\n";

// The exit status when the process ended by itself through exit; -1 otherwise.
int exit_status(const std::optional<int>& wait_status) {
  if (!wait_status || !WIFEXITED(*wait_status)) return -1;
  return WEXITSTATUS(*wait_status);
}

struct Outcome {
  int status;
  std::string stderr_text;
};

// Runs the binary with `args` until it ends by itself.
Outcome run_to_end(const char* path, const std::vector<std::string>& args) {
  Process p = Process::spawn(path, args);
  const auto deadline = Clock::now() + kPatience;
  const int status = exit_status(p.wait_exit(deadline));
  return Outcome{status, p.stderr_text(deadline)};
}

// A command line with the wrong number of arguments.
struct ArgumentCount {
  const char* name;
  std::vector<std::string> args;
};
void PrintTo(const ArgumentCount& row, std::ostream* os) { *os << row.name; }

const ArgumentCount kArgumentCounts[] = {
    {"NoArgument", {}},
    {"TwoArguments", {"1", "2"}},
    {"ThreeArguments", {"1", "2", "3"}},
};

class WrongArgumentCount : public testing::TestWithParam<std::tuple<Relay, ArgumentCount>> {};

INSTANTIATE_TEST_SUITE_P(Relays, WrongArgumentCount, every_relay_and(kArgumentCounts), CaseName());

// Anything but exactly one argument: one diagnostic on standard error and status 1.
TEST_P(WrongArgumentCount, SaysSoAndFails) {
  const auto& [relay, row] = GetParam();
  const Outcome out = run_to_end(relay.path, row.args);
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.stderr_text, kWrongArguments);
}

class BothRelays : public testing::TestWithParam<Relay> {};

INSTANTIATE_TEST_SUITE_P(Relays, BothRelays, every_relay(), CaseName());

// Another socket listens on the port already: binding fails, which is fatal.
TEST_P(BothRelays, PortInUseIsFatal) {
  const auto [holder, port] = occupied_port();
  ASSERT_TRUE(holder.valid());
  const Outcome out = run_to_end(GetParam().path, {std::to_string(port)});
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.stderr_text, kFatalError);
}

// One way of writing a port: the argument for free port `n`, and whether the server must listen
// on `n` itself or on a port the system chooses (no digits, or a value whose low 16 bits are 0).
struct PortText {
  const char* name;
  std::string (*argument)(int n);
  bool system_chosen;
};
void PrintTo(const PortText& row, std::ostream* os) { *os << row.name; }

// The value `n` written in decimal between `before` and `after`.
std::string around(const char* before, int n, const char* after = "") {
  std::string text = before;
  text += std::to_string(n);
  text += after;
  return text;
}

const PortText kPortTexts[] = {
    {"Digits", [](int n) { return around("", n); }, false},
    {"LeadingSpaces", [](int n) { return around("   ", n); }, false},
    {"LeadingWhiteSpace", [](int n) { return around("\t\n\v\f\r ", n); }, false},
    {"PlusSign", [](int n) { return around("+", n); }, false},
    {"LeadingZeros", [](int n) { return around("000", n); }, false},
    {"TextAfterDigits", [](int n) { return around("", n, "abc"); }, false},
    {"SpacesThenTextAfterDigits", [](int n) { return around("  ", n, "abc"); }, false},
    {"SecondNumberIgnored", [](int n) { return around("", n, " 17"); }, false},
    {"AboveSixteenBits", [](int n) { return around("", n + 65536); }, false},
    {"FarAboveSixteenBits", [](int n) { return around("", n + 5 * 65536); }, false},
    {"NegativeWithTheSameLowBits", [](int n) { return around("", n - 65536); }, false},
    {"NoDigits", [](int) { return std::string("abc"); }, true},
    {"Empty", [](int) { return std::string(); }, true},
    {"SignOnly", [](int) { return std::string("+"); }, true},
    {"Zero", [](int) { return std::string("0"); }, true},
    {"LowBitsZero", [](int) { return around("", 65536); }, true},
};

class PortArgument : public testing::TestWithParam<std::tuple<Relay, PortText>> {};

INSTANTIATE_TEST_SUITE_P(Relays, PortArgument, every_relay_and(kPortTexts), CaseName());

// The server started with the row's text listens on the port the text means, and serves there.
TEST_P(PortArgument, ListensWhereTheTextSays) {
  const auto& [relay, row] = GetParam();
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int n = free_port();
    ASSERT_GT(n, 0);
    Process server = Process::spawn(relay.path, {row.argument(n)});
    const std::optional<int> port = listening_port(server);
    if (!port) {
      // The free port was taken by someone else in the meantime: the server says so; try again.
      const auto deadline = Clock::now() + kPatience;
      ASSERT_EQ(exit_status(server.wait_exit(deadline)), 1) << "it neither listened nor ended";
      ASSERT_EQ(server.stderr_text(deadline), kFatalError);
      continue;
    }
    if (row.system_chosen) {
      EXPECT_GT(*port, 0);
    } else {
      EXPECT_EQ(*port, n);
    }
    auto s = Session::adopt(std::move(server), *port);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->add(), 1);
    ASSERT_TRUE((*s)[1].send("hi\n"));
    EXPECT_TRUE(next_is((*s)[0], relayed(1, "hi\n")));
    return;
  }
  FAIL() << "no free port could be had";
}

// parlet_list takes -1 as any other value: its low 16 bits make port 65535. The tests that need
// that very port take turns; it must be free for this one to mean anything.
TEST(ListRelay, MinusOneListensOnPort65535) {
  const PortLock lock(65535);
  if (!port_is_free(65535)) GTEST_SKIP() << "port 65535 is in use on this machine";
  Process server = Process::spawn(kListRelay.path, {"-1"});
  const std::optional<int> port = listening_port(server);
  ASSERT_TRUE(port) << server.stderr_text(Clock::now() + kPatience);
  EXPECT_EQ(*port, 65535);
  auto s = Session::adopt(std::move(server), 65535);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->add(), 1);
}

// parlet refuses the value -1, however it is written, with "Fatal error" and status 1 before
// any socket exists: port 65535 is free, and the same port written otherwise ("131071", whose
// low 16 bits are 65535) is bound and served. So the refusal comes before any bind.
TEST(TableRelay, MinusOneIsRefusedBeforeAnySocket) {
  const PortLock lock(65535);
  if (!port_is_free(65535)) GTEST_SKIP() << "port 65535 is in use on this machine";
  for (const char* argument : {"-1", " -1", "-1abc", "-001"}) {
    const Outcome out = run_to_end(kTableRelay.path, {argument});
    EXPECT_EQ(out.status, 1) << "argument '" << argument << "'";
    EXPECT_EQ(out.stderr_text, kFatalError) << "argument '" << argument << "'";
    EXPECT_TRUE(port_is_free(65535)) << "argument '" << argument << "'";
  }
  Process server = Process::spawn(kTableRelay.path, {"131071"});
  const std::optional<int> port = listening_port(server);
  ASSERT_TRUE(port) << server.stderr_text(Clock::now() + kPatience);
  EXPECT_EQ(*port, 65535);
}

// A diagnostic written to a standard error that nobody reads (a pipe whose reading end is
// closed) fails like any other write: the exit status is still 1, not death by a broken pipe.
// Both diagnostics are tried: the argument count, and a port in use.
TEST_P(BothRelays, DiagnosticToAPipeNobodyReadsStillExitsWithOne) {
  const auto [holder, port] = occupied_port();
  ASSERT_TRUE(holder.valid());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{std::to_string(port)}}) {
    Process p = Process::spawn(GetParam().path, args, Process::Standard::kErrorToDeadPipe);
    const std::optional<int> status = p.wait_exit(Clock::now() + kPatience);
    ASSERT_TRUE(status) << "it did not end";
    EXPECT_FALSE(WIFSIGNALED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(exit_status(status), 1) << args.size() << " arguments";
  }
}

// Started with descriptors 0, 1 and 2 closed, a server never gives a socket one of those
// numbers, so no connection can be the standard error its diagnostics go to: they hold
// something else (the null device) while it listens and serves two clients as usual.
TEST_P(BothRelays, StartedWithoutStandardDescriptorsKeepsSocketsAboveThem) {
  const int port = free_port();
  Process server =
      Process::spawn(GetParam().path, {std::to_string(port)}, Process::Standard::kAllClosed);
  ASSERT_TRUE(listening_port(server)) << "it never listened";
  const pid_t pid = server.pid();
  auto s = Session::adopt(std::move(server), port);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->add(), 1);
  ASSERT_TRUE((*s)[1].send("hi\n"));
  EXPECT_TRUE(next_is((*s)[0], relayed(1, "hi\n")));
  for (const TcpSocket& socket : tcp_sockets(pid)) {
    EXPECT_GT(socket.fd, 2) << (socket.listening ? "the listening socket" : "a connection")
                            << " is descriptor " << socket.fd;
  }
  EXPECT_EQ(tcp_sockets(pid).size(), 3u) << "the listener and two connections";
  for (int fd = 0; fd <= 2; ++fd) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(
        "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
    EXPECT_FALSE(ec) << "descriptor " << fd << " is closed";
    EXPECT_EQ(target.string(), "/dev/null") << "descriptor " << fd;
  }
}

}  // namespace
}  // namespace parlet::test
