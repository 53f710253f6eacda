// The load generator's options, from one table of name, field, default, value and help text: the
// fields, the parser and `load --help` all come from it, so none names an option the others lack.
// SPDX-License-Identifier: MIT
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "bench/constants.hpp"
#include "bench/wire.hpp"

namespace parlet::bench {

// A flag (value "") is a bool that takes no argument; every other option takes the next one.
#define PARLET_LOAD_OPTIONS(X)                                                                    \
  X("--port", int, port, 0, "P", "the server's port on 127.0.0.1")                                \
  X("--pid", pid_t, pid, 0, "PID", "the server's process, for its CPU time and peak size")        \
  X("--format", Format, format, Format::ours, "ours|chat|broker", "the server's wire form")       \
  X("--label", std::string, label, "", "NAME", "the server's name in the summary lines")          \
  X("--clients", int, clients, 10, "N", "clients connected, 2 or more (default 10)")              \
  X("--senders", int, senders, 1, "S", "of them, how many send, fewer than N (default 1)")        \
  X("--bytes", std::size_t, bytes, 50, "B",                                                       \
    "the size of every line, line feed included (default 50)")                                    \
  X("--lines", std::uint64_t, lines, 1000, "L", "lines each sender sends at most (default 1000)") \
  X("--duration", double, duration, 0, "SECS", "seconds of sending; 0: until L are sent")         \
  X("--rate", double, rate, 0, "LINES_PER_S", "lines per second in all; 0: flat out")             \
  X("--rep", int, rep, 1, "REP", "the run's number in its lines and its summary (default 1)")     \
  X("--idle", double, idle, 0, "SECS", "then measure the server's CPU over this much silence")    \
  X("--quiet", double, quiet, 1.0, "SECS", "a run ends this long after its last delivery")        \
  X("--quickack", bool, quickack, false, "0|1", "readers acknowledge every read at once")         \
  X("--paced-by-first", bool, by_first, false, "", "flat out, senders wait for client 0 alone")   \
  X("--reader-cpus", int, reader_cpus, 0, "C",                                                    \
    "readers on the first C CPUs allowed, the rest on the others")                                \
  X("--ceiling", bool, ceiling, false, "", "no server: one thread of ours fans one sender out")   \
  X("--fanout-cpu", int, fanout_cpu, -1, "C", "the CPU of the ceiling's fan-out thread")          \
  X("--batch", std::size_t, batch, kOutbox, "BYTES",                                              \
    "the most the ceiling sends a recipient at once (default: the relays' outbox)")               \
  X("--free-port", bool, free_port, false, "", "print a free port on 127.0.0.1 and exit")         \
  X("--constants", bool, constants, false, "", "print the relays' sizes and exit")                \
  X("--help", bool, help, false, "", "print this and exit")

struct Options {
#define PARLET_FIELD(name, type, field, init, value, help) type field = init;
  PARLET_LOAD_OPTIONS(PARLET_FIELD)
#undef PARLET_FIELD
  bool operator==(const Options&) const = default;
};

namespace options_detail {

inline bool set(std::string& field, std::string_view text) {
  field = text;
  return true;
}
inline bool set(Format& field, std::string_view text) {
  for (const auto& [name, f] : {std::pair{"ours", Format::ours}, std::pair{"chat", Format::chat},
                                std::pair{"broker", Format::broker}}) {
    if (text == name) return field = f, true;
  }
  return false;
}
inline bool set(bool& field, std::string_view text) {
  if (text != "0" && text != "1") return false;
  field = text == "1";
  return true;
}
// A number that the whole argument spells, not negative.
template <typename T>
bool set(T& field, std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return false;
  if constexpr (std::is_signed_v<T>) {
    if (value < 0) return false;
  }
  field = value;
  return true;
}
// Sets `field` from the option's argument, or a flag's to true.
template <typename T>
bool take(T& field, bool flag, int& i, int argc, char** argv) {
  if constexpr (std::is_same_v<T, bool>) {
    if (flag) return field = true;
  }
  return ++i < argc && set(field, argv[i]);
}

// What the options ask for together: for the ceiling, one source fanned out flat out in the list
// relay's form, a batch holding a line and its prefix at least; otherwise a server.
inline bool consistent(const Options& o) {
  if (o.free_port || o.constants || o.help) return true;
  if (o.ceiling) {
    if (o.senders != 1 || o.rate > 0 || o.idle > 0 || o.format != Format::ours || o.by_first ||
        o.reader_cpus > 0 || o.batch < o.bytes + 32) {
      return false;
    }
  } else if (o.port <= 0) {
    return false;
  }
  return o.clients >= 2 && o.senders < o.clients && o.rep >= 1 && o.bytes >= kMinLineSize &&
         o.clients <= 100000;
}

}  // namespace options_detail

// The options of `argv`, or nothing when they are not a valid invocation.
inline std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    bool ok = false;
#define PARLET_PARSE(name, type, field, init, value, help) \
  if (arg == name) ok = options_detail::take(o.field, *value == '\0', i, argc, argv);
    PARLET_LOAD_OPTIONS(PARLET_PARSE)
#undef PARLET_PARSE
    if (!ok) return std::nullopt;
  }
  if (!options_detail::consistent(o)) return std::nullopt;
  if (o.label.empty()) o.label = o.ceiling ? "ceiling" : "server";
  return o;
}

inline std::string usage_text() {
  std::string out =
      "usage: load --port P [options]     measures the server on 127.0.0.1:P\n"
      "       load --ceiling [options]    measures this machine's one-thread fan-out\n"
      "       load --free-port | --help\n";
#define PARLET_USAGE(name, type, field, init, value, help)        \
  {                                                               \
    std::string head = cat("  ", name, *value ? " " : "", value); \
    head.resize(std::max<std::size_t>(head.size() + 1, 32), ' '); \
    out += cat(head, help, "\n");                                 \
  }
  PARLET_LOAD_OPTIONS(PARLET_USAGE)
#undef PARLET_USAGE
  return out;
}

}  // namespace parlet::bench
