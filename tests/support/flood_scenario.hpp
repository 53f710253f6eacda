// The flood scenarios of the stall tests as rows: who reads, who speaks and who falls behind while
// many senders hand everyone one pass of megabytes, and one run that plays a row through and
// returns what each client got, for the test to judge. No test framework in here.
// SPDX-License-Identifier: MIT
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/drained.hpp"
#include "tests/support/flood.hpp"
#include "tests/support/server_control.hpp"
#include "tests/support/session.hpp"
#include "tests/support/text.hpp"

namespace parlet::test {

// How a client that falls behind reads during the flood, and what the rule makes of it.
struct Lag {
  int room = 0;           // its receive buffer, set before it connects; 0: the system's
  bool narrowed = false;  // the server's send buffer toward it set to `room` too
  std::size_t take = 0;   // the most it reads at a time; 0: it never reads
  std::chrono::milliseconds every{0};  // its pause between reads; 0: it reads as bytes come
  std::size_t stop_step = 0;  // it stops once it has read its place in its group (from 1) times
                              // this many bytes; 0: it never stops
  bool cut_off = false;       // only one that stops taking bytes is cut off
};

// Never reads, with the system's room: cut off once its connection is full for a second.
inline constexpr Lag kNeverReads{.cut_off = true};

// What the clients of a group do: read the whole pass on a thread each, their bytes kept; speak
// (the timed line, fill lines and the markers), their bytes thrown away; or fall behind.
enum class Role { kReader, kSpeaker, kLaggard };

struct Group {
  Role role = Role::kReader;
  int count = 1;
  Lag lag{};  // a laggard's
};

// One flood: the clients before the senders, from client 0 (a reader: the session's first
// client), in order of ids, then the senders, each handing over its numbered lines while the
// server is stopped, so that its next pass holds all of them for everyone.
struct FloodScenario {
  const char* name = "";
  std::vector<Group> clients{};
  int senders = 0;
  int lines = 0;                 // per sender
  std::size_t padding = 0;       // after each line's head (numbered_flood)...
  std::size_t line_bytes = 0;    // ...or, when set, every line this long (even_numbered_flood)
  bool senders_kept = false;     // the senders' bytes kept up to their marker, else thrown away
  bool fill_until_cut = false;   // the speaker sends a fill line every 100 ms until the laggards
                                 // the rule cuts off are let go, so that they stay full
  bool numbered_markers = true;  // "marker N\n", each copy its number, or "marker\n"
};
inline void PrintTo(const FloodScenario& row, std::ostream* os) { *os << row.name; }

// What a run saw of one client.
struct FloodClient {
  Role role = Role::kReader;  // a sender is a reader whose bytes may be thrown away
  bool sender = false;
  Lag lag{};
  bool held_at_start = false;                   // a laggard: the server held it before the pass
  std::optional<Clock::duration> line_after{};  // a reader: when the timed line first came
  bool released = false;  // a laggard the rule cuts off: the server let it go in time
  bool closed = false;    // a laggard that never reads: its connection's end came
  std::string held{};     // ...and what it held then
  std::optional<std::string> before_marker{};  // a reader: what came before its first marker
  bool caught_up = false;      // a laggard the rule keeps: it took all it was sent in the end
  std::size_t paced_read = 0;  // a laggard that reads: how much it read
  bool paced_ended = false;    // ...and whether its reading ended before the run stopped it
};

// What a run of a scenario saw, and the texts it sent besides the flood.
struct FloodOutcome {
  std::string failed;  // the step the run could not take; empty when it took them all
  Flood flood{};
  std::string pass{};                  // what a client that sent nothing of the flood receives
  std::vector<FloodClient> clients{};  // by id
  int speaker = -1;                    // who sends the line, the fill lines and the markers
  std::string line_start{};
  std::string fill_start{};
  std::string marker_start{};
  Clock::time_point passed{};  // when the pass had gone in
  double cut_after_s = 0;      // from then until the laggards that the rule cuts off were let go

  const FloodClient& operator[](int id) const { return clients.at(static_cast<std::size_t>(id)); }
  // The ids of the clients that take `part`, senders left out.
  std::vector<int> ids(Role role) const {
    std::vector<int> out;
    for (std::size_t id = 0; id < clients.size(); ++id) {
      if (clients[id].role == role && !clients[id].sender) out.push_back(static_cast<int>(id));
    }
    return out;
  }
  // What client `id` got before its first marker, without the speaker's line and fill lines.
  std::string texts_before_marker(int id) const {
    return without_texts_from(
        without_texts_from((*this)[id].before_marker.value_or(""), line_start), fill_start);
  }
};

namespace flood_detail {

// A run under way: the session, its readers on their threads, and what it has seen so far.
struct FloodRun {
  FloodRun(const FloodScenario& scenario, Session& session) : row(scenario), s(session) {}

  const FloodScenario& row;
  Session& s;
  FloodOutcome out;
  std::vector<std::unique_ptr<Drained>> readers;  // by reader, in order of ids
  std::vector<int> reader_ids;
  // What the laggards' threads count, by id: declared before the threads, so it outlives them.
  std::vector<std::unique_ptr<std::atomic<std::size_t>>> paced_read;
  std::vector<std::unique_ptr<std::atomic<bool>>> paced_ended;
  ReaderThreads thrown_away;  // the speaker, and the senders when their bytes are not kept
  std::optional<ReaderThreads> senders_kept;
  ReaderThreads laggards;

  Client& client(int id) { return s[static_cast<std::size_t>(id)]; }
  pid_t server() { return s.server().pid(); }
  bool fail(std::string step) {
    if (out.failed.empty()) out.failed = std::move(step);
    return false;
  }
  std::vector<int> laggards_where(bool cut_off) const {
    std::vector<int> ids;
    for (const int id : out.ids(Role::kLaggard)) {
      if (out[id].lag.cut_off == cut_off) ids.push_back(id);
    }
    return ids;
  }
};

// Connects every client of the row in order of ids, each with its room, and builds the flood.
inline bool connect_clients(FloodRun& run) {
  if (run.row.clients.empty() || run.row.clients.front().role != Role::kReader) {
    return run.fail("client 0 must be a reader");
  }
  for (const Group& g : run.row.clients) {
    for (int place = 1; place <= g.count; ++place) {
      FloodClient c{.role = g.role, .lag = g.lag};
      if (g.role == Role::kLaggard && g.lag.stop_step > 0) {
        // Each stops at a point of its own, so that each stops in a delivery of its own.
        c.lag.stop_step = g.lag.stop_step * static_cast<std::size_t>(place);
      }
      const int id = static_cast<int>(run.out.clients.size());
      run.out.clients.push_back(c);
      if (id == 0) continue;
      if (run.s.add_connected(connect_once(run.s.port(), c.lag.room)) != id) {
        return run.fail("client " + std::to_string(id) + " never arrived");
      }
      if (c.lag.narrowed && !narrow_server_send(run.server(), run.client(id), c.lag.room)) {
        return run.fail("the server's send buffer toward client " + std::to_string(id) +
                        " cannot be narrowed");
      }
    }
  }
  const int first_sender = static_cast<int>(run.out.clients.size());
  for (int i = 0; i < run.row.senders; ++i) {
    run.out.clients.push_back(FloodClient{.sender = true});
    if (run.s.add() != first_sender + i) {
      return run.fail("client " + std::to_string(first_sender + i) + " never arrived");
    }
  }
  run.out.flood =
      run.row.line_bytes > 0
          ? even_numbered_flood(first_sender, run.row.senders, run.row.lines, run.row.line_bytes)
          : numbered_flood(first_sender, run.row.senders, run.row.lines, run.row.padding);
  run.out.pass = run.out.flood.to(0);
  // The readers and the senders, which the runs judge by the whole pass, have room for it at the
  // server: having just connected they have earned no waiting, and one the relay found full would
  // rightly miss texts. Where the system does not allow it, they read as fast as they can.
  const int room = static_cast<int>(run.out.pass.size() + 64 * 1024);
  for (int id = 0; id < static_cast<int>(run.out.clients.size()); ++id) {
    const FloodClient& c = run.out.clients[static_cast<std::size_t>(id)];
    if (c.sender || c.role == Role::kReader) widen_server_send(run.server(), run.client(id), room);
  }
  const std::vector<int> speakers = run.out.ids(Role::kSpeaker);
  // Without a speaker of its own, the first sender sends the markers, once the pass is out.
  run.out.speaker = speakers.empty() ? first_sender : speakers.front();
  run.out.line_start = relayed(run.out.speaker, "line ");
  run.out.fill_start = relayed(run.out.speaker, "fill ");
  run.out.marker_start = relayed(run.out.speaker, "marker");
  for (const int id : run.out.ids(Role::kLaggard)) {
    run.out.clients[static_cast<std::size_t>(id)].held_at_start =
        server_descriptor(run.server(), run.client(id)) >= 0;
  }
  return true;
}

// Starts every reading thread: a Drained per reader, watching for the line and the marker; the
// speaker and the senders thrown away on four threads, each sender kept on its own; each laggard
// that reads at its pace on its own.
inline void start_reading(FloodRun& run) {
  std::vector<int> thrown;
  for (const int id : run.out.ids(Role::kSpeaker)) thrown.push_back(run.client(id).fd());
  std::vector<Client*> kept;
  for (int id = run.out.flood.first; id < run.out.flood.end(); ++id) {
    if (run.row.senders_kept) {
      // The flood, the notices and the copies of the line and the markers.
      run.client(id).reserve(run.out.pass.size() + 64 * 1024);
      kept.push_back(&run.client(id));
    } else {
      thrown.push_back(run.client(id).fd());
    }
  }
  drain_in_threads(run.thrown_away, thrown, 4);
  // A thread each for the senders whose bytes are judged: the means to keep up that a reader
  // is promised nothing without.
  if (!kept.empty()) read_in_threads(run.senders_kept.emplace(), kept, kept.size());
  run.paced_read.resize(run.out.clients.size());
  run.paced_ended.resize(run.out.clients.size());
  for (const int id : run.out.ids(Role::kLaggard)) {
    const Lag& lag = run.out[id].lag;
    if (lag.take == 0) continue;
    auto& got = run.paced_read[static_cast<std::size_t>(id)];
    auto& ended = run.paced_ended[static_cast<std::size_t>(id)];
    got = std::make_unique<std::atomic<std::size_t>>(0);
    ended = std::make_unique<std::atomic<bool>>(false);
    const std::size_t budget =
        lag.stop_step > 0 ? lag.stop_step : std::numeric_limits<std::size_t>::max();
    run.laggards.threads.emplace_back([&stop = run.laggards.stop, fd = run.client(id).fd(), budget,
                                       lag, &got = *got, &ended = *ended] {
      // The same pace before and after the pass, until it has read its share, its connection
      // ends or the run stops.
      read_paced(fd, budget, lag.take, lag.every, stop, &got);
      ended = !stop;
    });
  }
  for (const int id : run.out.ids(Role::kReader)) {
    run.reader_ids.push_back(id);
    run.readers.push_back(std::make_unique<Drained>(
        run.client(id).fd(), std::vector<std::string>{run.out.line_start, run.out.marker_start}));
  }
}

// Sends text(copy) from the speaker every 100 ms (send_until_seen), asking `done()` every `poll`,
// until it is done or the deadline passes. False when a send failed.
template <class Text, class Done>
bool send_until(FloodRun& run, const Text& text, const Done& done, Clock::time_point deadline,
                std::chrono::milliseconds poll = 1ms) {
  const auto send = [&](int copy) { return run.client(run.out.speaker).send(text(copy)); };
  return send_until_seen(send, done, deadline, poll);
}

// Hands the senders' batches over while the server is stopped, so that one pass reads them all.
inline bool send_the_pass(FloodRun& run) {
  {
    const Paused paused(run.server());
    if (!send_batches(run.s, run.out.flood)) return run.fail("a sender's batch would not go");
  }
  run.out.passed = Clock::now();
  return true;
}

// The speaker's line, every 100 ms once the pass has begun to arrive (so that it is read in a
// later pass: sent at once, it would be read with the senders' lines), until every reader has it.
inline bool time_the_line(FloodRun& run) {
  if (run.out.ids(Role::kSpeaker).empty()) return true;
  if (!run.readers.front()->wait_for_size(1, Clock::now() + kPatience)) {
    return run.fail("the pass never came");
  }
  const auto first_sent = Clock::now();
  const auto all_have_it = [&] {
    return std::all_of(run.readers.begin(), run.readers.end(),
                       [](const auto& r) { return r->watched_at(0).has_value(); });
  };
  const auto line = [](int copy) { return "line " + std::to_string(copy) + "\n"; };
  if (!send_until(run, line, all_have_it, first_sent + 3 * kPatience)) {
    return run.fail("the speaker's line would not go");
  }
  for (std::size_t r = 0; r < run.readers.size(); ++r) {
    if (const auto at = run.readers[r]->watched_at(0)) {
      run.out.clients[static_cast<std::size_t>(run.reader_ids[r])].line_after = *at - first_sent;
    }
  }
  return true;
}

// Waits until the server has let go every laggard that the rule cuts off. They are left unread
// meanwhile: reading one would drain it, and the stall watch would rightly keep it. A laggard may
// have taken all that its connection held when the pass gave it up, and then it is no longer
// behind: a row that says so has the speaker fill them meanwhile.
inline bool wait_cut_offs(FloodRun& run) {
  const std::vector<int> cut = run.laggards_where(true);
  std::vector<int> ports;
  for (const int id : cut) ports.push_back(run.client(id).local_port());
  // One look at the server's sockets for all of them.
  const auto all_released = [&] {
    if (cut.empty()) return true;
    for (const TcpSocket& t : tcp_sockets(run.server())) {
      if (std::find(ports.begin(), ports.end(), t.remote_port) != ports.end()) return false;
    }
    return true;
  };
  const auto deadline = Clock::now() + 3 * kPatience;
  if (run.row.fill_until_cut) {
    const auto fill = [](int copy) {
      return "fill " + std::to_string(copy) + " " + std::string(900, 'f') + "\n";
    };
    if (!send_until(run, fill, all_released, deadline, 100ms)) {
      return run.fail("a fill line would not go");
    }
  }
  while (!all_released() && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);  // polling the server's sockets for the ones let go
  }
  run.out.cut_after_s = std::chrono::duration<double>(Clock::now() - run.out.passed).count();
  for (const int id : cut) {
    run.out.clients[static_cast<std::size_t>(id)].released =
        server_descriptor(run.server(), run.client(id)) < 0;
  }
  // From here on this thread reads the senders whose bytes are kept.
  run.senders_kept.reset();
  // What each laggard that never reads holds, once the server has let it go.
  for (const int id : cut) {
    FloodClient& c = run.out.clients[static_cast<std::size_t>(id)];
    if (c.lag.take != 0) continue;
    c.closed = run.client(id).wait_closed(Clock::now() + 3 * kPatience);
    c.held = run.client(id).take_pending();
  }
  return true;
}

// Markers from the speaker, every 100 ms, until every reader, and every sender whose bytes are
// kept, has one: each comes after all else, and a reader whose connection is still full when a
// copy goes out rightly misses that copy. What each got before its first marker is kept.
inline bool mark_the_end(FloodRun& run) {
  std::vector<Client*> senders;
  std::vector<int> sender_ids;
  if (run.row.senders_kept) {
    for (int id = run.out.flood.first; id < run.out.flood.end(); ++id) {
      senders.push_back(&run.client(id));
      sender_ids.push_back(id);
    }
  }
  std::vector<std::size_t> scanned(senders.size(), 0);
  const std::string& start = run.out.marker_start;
  const auto look = [&] {
    // The senders are read here, a new marker looked for only in what is new.
    std::vector<Client*> unmarked;
    for (std::size_t i = 0; i < senders.size(); ++i) {
      FloodClient& c = run.out.clients[static_cast<std::size_t>(sender_ids[i])];
      if (c.before_marker) continue;
      const std::string& got = senders[i]->pending();
      const std::size_t at = got.find(start, scanned[i]);
      if (at != std::string::npos && got.find('\n', at) != std::string::npos) {
        c.before_marker = got.substr(0, at);
        continue;
      }
      scanned[i] = at != std::string::npos ? at : got.size() - std::min(got.size(), start.size());
      unmarked.push_back(senders[i]);
    }
    if (!unmarked.empty()) read_any(unmarked, 1ms);
    const bool readers_marked =
        std::all_of(run.readers.begin(), run.readers.end(),
                    [](const auto& r) { return r->watched_at(1).has_value(); });
    return readers_marked && unmarked.empty();
  };
  const bool numbered = run.row.numbered_markers;
  const auto marker = [numbered](int copy) {
    return numbered ? "marker " + std::to_string(copy) + "\n" : std::string("marker\n");
  };
  if (!send_until(run, marker, look, Clock::now() + 3 * kPatience)) {
    return run.fail("a marker would not go");
  }
  for (std::size_t r = 0; r < run.readers.size(); ++r) {
    Drained& d = *run.readers[r];
    d.stop();
    const std::size_t at = d.got().find(start);
    if (at != std::string::npos) {
      run.out.clients[static_cast<std::size_t>(run.reader_ids[r])].before_marker =
          d.got().substr(0, at);
    }
  }
  return true;
}

// Once a laggard that the rule keeps has taken all it was sent, the stall watch no longer looks
// at it: it has kept its connection through the pass. Then the laggards stop reading.
inline void check_kept(FloodRun& run) {
  for (const int id : run.laggards_where(false)) {
    run.out.clients[static_cast<std::size_t>(id)].caught_up =
        wait_caught_up(run.server(), run.client(id), Clock::now() + 3 * kPatience);
  }
  run.laggards.join();
  for (std::size_t id = 0; id < run.out.clients.size(); ++id) {
    if (!run.paced_read[id]) continue;
    run.out.clients[id].paced_read = *run.paced_read[id];
    run.out.clients[id].paced_ended = *run.paced_ended[id];
  }
}

}  // namespace flood_detail

// Plays `row` through against the relay at `path`: connects its clients, starts their readers,
// sends the pass, times the speaker's line, waits for the cut-offs and marks the end. Stops at
// the first step it cannot take, naming it in `failed`.
inline FloodOutcome run_flood(const char* path, const FloodScenario& row) {
  auto s = Session::start(path);
  if (!s) return FloodOutcome{.failed = "the server never started"};
  flood_detail::FloodRun run(row, *s);
  if (flood_detail::connect_clients(run)) {
    flood_detail::start_reading(run);
    if (flood_detail::send_the_pass(run) && flood_detail::time_the_line(run) &&
        flood_detail::wait_cut_offs(run) && flood_detail::mark_the_end(run)) {
      flood_detail::check_kept(run);
    }
  }
  return std::move(run.out);
}

}  // namespace parlet::test
