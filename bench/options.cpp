// The load generator's command line: one table of every option, the field it sets and its help
// text; the parser and the usage text both walk it, so neither can name an option the other lacks.
// SPDX-License-Identifier: MIT
#include "bench/options.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <type_traits>
#include <variant>

namespace parlet::bench {
namespace {

// A flag is a bool with no value; every other field takes the next argument.
using Field = std::variant<bool Options::*, int Options::*, std::uint64_t Options::*,
                           double Options::*, std::string Options::*, Format Options::*>;

struct Option {
  std::string_view name;
  Field field;
  std::string_view value;  // how the usage text shows the value; empty for a flag
  std::string_view help;
};

// pid_t is an int and a size a 64-bit count on the machines this runs on, so --pid goes through
// the int field, and --bytes and --batch through the count's.
static_assert(std::is_same_v<pid_t, int> && std::is_same_v<std::size_t, std::uint64_t>);

constexpr Option kOptions[] = {
    {"--port", &Options::port, "P", "the server's port on 127.0.0.1"},
    {"--pid", &Options::pid, "PID", "the server's process, for its CPU time and peak size"},
    {"--format", &Options::format, "ours|chat|broker", "the server's wire form"},
    {"--label", &Options::label, "NAME", "the server's name in the summary lines"},
    {"--clients", &Options::clients, "N", "clients connected, 2 or more (default 10)"},
    {"--senders", &Options::senders, "S", "of them, how many send, fewer than N (default 1)"},
    {"--bytes", &Options::bytes, "B", "the size of every line, line feed included (default 50)"},
    {"--lines", &Options::lines, "L", "lines each sender sends per run at most (default 1000)"},
    {"--duration", &Options::duration, "SECS", "seconds of sending per run; 0: until L are sent"},
    {"--rate", &Options::rate, "LINES_PER_S", "lines per second in all; 0: flat out"},
    {"--repeat", &Options::repeat, "R", "measured runs (default 1)"},
    {"--rep", &Options::first_rep, "FIRST", "the number of the first run (default 1)"},
    {"--idle", &Options::idle, "SECS", "then measure the server's CPU over this much silence"},
    {"--threads", &Options::threads, "T", "reader threads; 0: from the CPUs allowed"},
    {"--quiet", &Options::quiet, "SECS", "a run ends this long after its last delivery"},
    {"--deadline", &Options::deadline, "SECS", "the process ends after this, whatever happens"},
    {"--quickack", &Options::quickack, "0|1", "readers acknowledge every read at once"},
    {"--paced-by-first", &Options::by_first, "", "flat out, senders wait for client 0 alone"},
    {"--reader-cpus", &Options::reader_cpus, "C",
     "readers on the first C CPUs allowed, senders on the rest"},
    {"--ceiling", &Options::ceiling, "", "no server: one thread of ours fans one sender out"},
    {"--fanout-cpu", &Options::fanout_cpu, "C", "the CPU of the ceiling's fan-out thread"},
    {"--batch", &Options::batch, "BYTES", "the most the ceiling sends a recipient at once"},
    {"--free-port", &Options::free_port, "", "print a free port on 127.0.0.1 and exit"},
};

// A number that the whole argument spells, not negative.
template <typename T>
bool parse_number(std::string_view text, T& out) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return false;
  if constexpr (std::is_signed_v<T>) {
    if (value < 0) return false;
  }
  out = value;
  return true;
}

// Sets `o`'s field from `text`; false when the value does not fit the field.
bool set_field(Options& o, const Option& opt, std::string_view text) {
  return std::visit(
      [&](auto member) {
        auto& field = o.*member;
        using T = std::remove_reference_t<decltype(field)>;
        if constexpr (std::is_same_v<T, std::string>) {
          field = std::string(text);
          return true;
        } else if constexpr (std::is_same_v<T, Format>) {
          return parse_format(text, field);
        } else if constexpr (std::is_same_v<T, bool>) {
          if (opt.value.empty()) {
            field = true;
          } else if (text == "0" || text == "1") {
            field = text == "1";
          } else {
            return false;
          }
          return true;
        } else {
          return parse_number(text, field);
        }
      },
      opt.field);
}

// What the options ask for together: one source fanned out for the ceiling, a server otherwise.
bool consistent(const Options& o) {
  if (o.free_port) return true;
  if (o.reader_cpus > 0 && o.ceiling) return false;
  if (o.ceiling) {
    // One source fanned out to the others, in the list relay's form, flat out.
    if (o.senders != 1 || o.rate > 0 || o.idle > 0 || o.format != Format::ours || o.by_first) {
      return false;
    }
    if (o.batch < o.bytes + 32) return false;  // a batch holds one line and its prefix at least
  } else if (o.port <= 0) {
    return false;
  }
  return o.clients >= 2 && o.senders < o.clients && o.repeat >= 1 && o.first_rep >= 1 &&
         o.bytes >= kMinLineSize && o.clients <= 100000;
}

}  // namespace

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const Option* opt = nullptr;
    for (const Option& candidate : kOptions) {
      if (candidate.name == arg) opt = &candidate;
    }
    if (opt == nullptr) return std::nullopt;
    const bool flag = opt->value.empty();
    if (!flag && i + 1 >= argc) return std::nullopt;
    if (!set_field(o, *opt, flag ? std::string_view() : std::string_view(argv[++i]))) {
      return std::nullopt;
    }
  }
  if (!consistent(o)) return std::nullopt;
  if (o.label.empty()) o.label = o.ceiling ? "ceiling" : "server";
  return o;
}

std::string usage_text() {
  std::string out =
      "usage: load --port P [options]     measures the server on 127.0.0.1:P\n"
      "       load --ceiling [options]    measures this machine's one-thread fan-out\n"
      "       load --free-port\n";
  for (const Option& opt : kOptions) {
    std::string head = cat("  ", opt.name, opt.value.empty() ? "" : " ", opt.value);
    head.resize(std::max<std::size_t>(head.size() + 1, 32), ' ');
    out += cat(head, opt.help, "\n");
  }
  return out;
}

}  // namespace parlet::bench
