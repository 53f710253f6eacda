// The sample client (examples/chat_client.cpp) against both relays, as a user runs it: the lines
// fed to its standard input reach the others behind its prefix, what the others send comes out
// on its standard output, and it exits 0 when its input ends and when the server goes away.
// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/relay_suite.hpp"
#include "tests/support/server_control.hpp"
#include "tests/support/session.hpp"

namespace parlet::test {
namespace {

// Points descriptor `fd` of this process at `target` while it lives; then back at what it was,
// or closed again when it was closed.
class Redirect {
 public:
  Redirect(int fd, int target) : fd_(fd), saved_(::fcntl(fd, F_DUPFD_CLOEXEC, 3)) {
    ::dup2(target, fd);
  }
  Redirect(const Redirect&) = delete;
  Redirect& operator=(const Redirect&) = delete;
  ~Redirect() {
    if (saved_.valid()) {
      ::dup2(saved_.get(), fd_);
    } else {
      ::close(fd_);
    }
  }

 private:
  int fd_;
  Fd saved_;
};

// The sample client started with `args`, killed and reaped with its owner. Its standard input
// and output are Unix sockets, so that a Client feeds and reads them with deadlines, and a line
// fed after it has gone fails rather than raising SIGPIPE in the test.
struct SampleClient {
  Client input;   // what it reads; close() is the end of its input
  Client output;  // what it prints
  std::optional<Process> process;

  // Process::spawn hands the child this process's own standard input and output, so they are
  // pointed at the sockets for the moment of the spawn; no other thread of the test runs then.
  explicit SampleClient(const std::vector<std::string>& args) {
    int in[2];
    int out[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return;
    input = Client(Fd(in[0]));
    const Fd its_input(in[1]);
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0) return;
    output = Client(Fd(out[0]));
    const Fd its_output(out[1]);
    std::fflush(stdout);
    const Redirect to_input(STDIN_FILENO, its_input.get());
    const Redirect to_output(STDOUT_FILENO, its_output.get());
    process.emplace(Process::spawn(PARLET_SAMPLE_CLIENT_BIN, args));
  }

  bool running() const { return process && process->running(); }

  // Whether it exited by itself with `status` within the deadline; if not, how it ended, and
  // what it wrote to standard error.
  testing::AssertionResult exits_with(int status) {
    const auto wait = process->wait_exit(Clock::now() + kPatience);
    if (wait && WIFEXITED(*wait) && WEXITSTATUS(*wait) == status) {
      return testing::AssertionSuccess();
    }
    testing::AssertionResult failure = testing::AssertionFailure();
    if (!wait) {
      failure << "still running";
    } else if (WIFEXITED(*wait)) {
      failure << "exit status " << WEXITSTATUS(*wait);
    } else {
      failure << "ended by signal " << WTERMSIG(*wait);
    }
    process->kill();
    return failure << " rather than exit status " << status << "; its standard error: \""
                   << escaped(process->stderr_text(Clock::now() + kPatience)) << "\"";
  }
};

// A session of `others` clients and the sample client, which the server numbers `others`; every
// other client has seen it arrive, so it is in the server's next wait. `id` is -1 until then.
struct Joined {
  std::optional<Session> session;
  std::optional<SampleClient> sample;
  int id = -1;

  Joined(const Relay& relay, int others) : session(Session::start(relay.path)) {
    if (!session) return;
    for (int i = 1; i < others; ++i) {
      if (session->add() != i) return;
    }
    sample.emplace(std::vector<std::string>{std::to_string(session->port())});
    if (!sample->running()) return;
    for (int i = 0; i < others; ++i) {
      if (!next_is((*session)[static_cast<std::size_t>(i)], arrived(others))) return;
    }
    id = others;
  }
};

class SampleClientOn : public testing::TestWithParam<Relay> {};

INSTANTIATE_TEST_SUITE_P(Relays, SampleClientOn, every_relay(), CaseName());

// A line on its input reaches every other client behind its prefix, a line from another comes
// out on its output, and when its input ends right after a last line, that line still reaches
// the others before its departure; then it exits 0, having printed nothing else.
TEST_P(SampleClientOn, RelaysItsInputAndPrintsWhatOthersSend) {
  Joined j(GetParam(), 2);
  ASSERT_EQ(j.id, 2) << "the sample client did not join as client 2";
  Session& s = *j.session;
  SampleClient& sample = *j.sample;

  ASSERT_TRUE(sample.input.send("hello\n"));
  EXPECT_TRUE(next_is(s[0], relayed(2, "hello\n")));
  EXPECT_TRUE(next_is(s[1], relayed(2, "hello\n")));

  ASSERT_TRUE(s[1].send("hi there\n"));
  EXPECT_TRUE(next_is(sample.output, relayed(1, "hi there\n")));
  EXPECT_TRUE(next_is(s[0], relayed(1, "hi there\n")));

  ASSERT_TRUE(sample.input.send("last words\n"));
  sample.input.close();
  EXPECT_TRUE(next_is(s[0], relayed(2, "last words\n") + left(2)));
  EXPECT_TRUE(next_is(s[1], relayed(2, "last words\n") + left(2)));
  EXPECT_TRUE(sample.exits_with(0));
  EXPECT_TRUE(sample.output.wait_closed());
  EXPECT_EQ(escaped(sample.output.pending()), "") << "printed beyond the texts of the others";
}

// Input fed in pieces that cut across its lines goes out a whole line at a time: the others get
// each line once, whole, in order, as the relay frames one read of all of it (parlet_list would
// relay a piece of a line behind a prefix of its own), then a last line without a line feed as
// the relay treats it when its sender leaves.
TEST_P(SampleClientOn, SendsInputCutAcrossLinesAsWholeLines) {
  Joined j(GetParam(), 1);
  ASSERT_EQ(j.id, 1) << "the sample client did not join as client 1";
  Session& s = *j.session;
  SampleClient& sample = *j.sample;

  std::string input;
  for (int i = 0; i < 200; ++i) input += "line " + std::to_string(i) + " of the paste\n";
  input += "and a last one with no line feed";
  for (std::size_t at = 0; at < input.size(); at += 7) {
    ASSERT_TRUE(sample.input.send(std::string_view(input).substr(at, 7)));
  }
  sample.input.close();
  RelayModel model = model_of(GetParam());
  const std::string want = model.read(1, input) + model.leave(1);
  EXPECT_TRUE(next_is(s[0], want));
  EXPECT_TRUE(sample.exits_with(0));
}

// How the server goes away: killed with nothing of the sample client's unread, its end of the
// connection is an end of stream; killed holding a line of it unread, a reset.
struct Ending {
  const char* name;
  bool holding_a_line;
};
void PrintTo(const Ending& c, std::ostream* os) { *os << c.name; }
const Ending kEndings[] = {{"Ended", false}, {"EndedHoldingItsLine", true}};

class SampleClientServerGone : public testing::TestWithParam<std::tuple<Relay, Ending>> {};

INSTANTIATE_TEST_SUITE_P(Relays, SampleClientServerGone, every_relay_and(kEndings), CaseName());

// When the server goes away the sample client prints what came before and exits 0, though its
// input is still open.
TEST_P(SampleClientServerGone, PrintsWhatCameAndExits) {
  const auto& [relay, ending] = GetParam();
  Joined j(relay, 1);
  ASSERT_EQ(j.id, 1) << "the sample client did not join as client 1";
  Session& s = *j.session;
  SampleClient& sample = *j.sample;
  const pid_t server = s.server().pid();

  ASSERT_TRUE(s[0].send("going down\n"));
  EXPECT_TRUE(next_is(sample.output, relayed(0, "going down\n")));
  if (ending.holding_a_line) {
    const Paused paused(server);
    ASSERT_TRUE(sample.input.send("never read\n"));
    // The server's end of the sample's connection: the one that is not client 0's.
    Fd its_end;
    for (const TcpSocket& socket : tcp_sockets(server)) {
      if (!socket.listening && socket.remote_port != s[0].local_port()) {
        its_end = borrow_descriptor(server, socket.fd);
      }
    }
    ASSERT_TRUE(its_end.valid());
    const auto deadline = Clock::now() + kPatience;
    int queued = 0;
    while ((::ioctl(its_end.get(), FIONREAD, &queued) != 0 || queued == 0) &&
           Clock::now() < deadline) {
      ::usleep(1000);  // polling the stopped server's receive queue
    }
    ASSERT_GT(queued, 0) << "the line never reached the server's socket";
    // Killed while stopped and left unreaped until the session goes, so the pid stays its own.
    its_end.reset();
    ::kill(server, SIGKILL);
  } else {
    s.server().kill();
  }
  EXPECT_TRUE(sample.exits_with(0));
  EXPECT_TRUE(sample.output.wait_closed());
  EXPECT_EQ(escaped(sample.output.pending()), "");
}

// A command line it cannot use, and a port where nothing listens.
struct BadStart {
  const char* name;
  std::vector<std::string> args;  // "unheard" stands for a port nothing listens on
  int status;
};
void PrintTo(const BadStart& c, std::ostream* os) { *os << c.name; }

const BadStart kBadStarts[] = {
    {"NoPort", {}, 2},
    {"TwoArguments", {"4000", "4001"}, 2},
    {"PortNotANumber", {"40x0"}, 2},
    {"PortZero", {"0"}, 2},
    {"PortBeyondTheLast", {"65536"}, 2},
    {"NothingListens", {"unheard"}, 1},
};

class SampleClientStart : public testing::TestWithParam<BadStart> {};

INSTANTIATE_TEST_SUITE_P(Cases, SampleClientStart, testing::ValuesIn(kBadStarts), CaseName());

// It exits at once with its status, says why on standard error, and prints nothing.
TEST_P(SampleClientStart, FailsWithItsStatusAndPrintsNothing) {
  // Bound and not listening, the port refuses connections, and no other test can take it.
  const Fd unheard(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(unheard.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(unheard.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::vector<std::string> args = GetParam().args;
  for (std::string& arg : args) {
    if (arg == "unheard") arg = std::to_string(ntohs(addr.sin_port));
  }
  SampleClient sample(args);
  ASSERT_TRUE(sample.process);
  EXPECT_TRUE(sample.exits_with(GetParam().status));
  EXPECT_NE(sample.process->stderr_text(Clock::now() + kPatience), "");
  EXPECT_TRUE(sample.output.wait_closed());
  EXPECT_EQ(escaped(sample.output.pending()), "");
}

}  // namespace
}  // namespace parlet::test
