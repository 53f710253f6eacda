// What every suite shares on top of the fixture: the two relays as a test parameter, one way to
// run a suite against both (alone or with a table of cases) under readable names, and the
// assertions on what a client receives next.
// SPDX-License-Identifier: MIT
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "tests/support/framing_model.hpp"
#include "tests/support/session.hpp"
#include "tests/support/text.hpp"

namespace parlet::test {

// One relay under test: the name that test names carry, its program and where it was built.
struct Relay {
  const char* name;
  const char* program;
  const char* path;
  bool is_table;
};
inline constexpr Relay kListRelay{"List", "parlet_list", PARLET_LIST_BIN, false};
inline constexpr Relay kTableRelay{"Table", "parlet", PARLET_TABLE_BIN, true};

// The most that one read of parlet_list takes.
inline constexpr std::size_t kListReadMax = 420000;

// How test output shows a relay: its name rather than its bytes.
inline void PrintTo(const Relay& relay, std::ostream* os) { *os << relay.name; }

// The framing this relay follows, as the model has it.
inline RelayModel model_of(const Relay& relay) { return RelayModel{relay.is_table, {}}; }

// A row of a table of cases: it has a name, and a PrintTo so that test output shows that name
// rather than the row's bytes.
template <class Row>
concept NamedRow = requires(const Row& row, std::ostream* os) {
  {std::string(row.name)};
  PrintTo(row, os);
};

// Both relays, for a suite parametrised by Relay.
inline auto every_relay() { return testing::Values(kListRelay, kTableRelay); }

// Both relays with every row of `rows`, for a suite parametrised by std::tuple<Relay, Row>.
template <class Rows>
requires NamedRow<std::remove_cvref_t<decltype(*std::begin(std::declval<const Rows&>()))>>
auto every_relay_and(const Rows& rows) {
  return testing::Combine(every_relay(), testing::ValuesIn(rows));
}

// The name of each case: "List" or "Table" for a relay, the row's name for a row, and
// "List_<row>" or "Table_<row>" for the two together.
struct CaseName {
  std::string operator()(const testing::TestParamInfo<Relay>& info) const {
    return info.param.name;
  }
  template <NamedRow Row>
  std::string operator()(const testing::TestParamInfo<Row>& info) const {
    return std::string(info.param.name);
  }
  template <NamedRow Row>
  std::string operator()(const testing::TestParamInfo<std::tuple<Relay, Row>>& info) const {
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
  }
};

// Whether `got` equals `want`, reported as lengths, the first difference and the bytes around
// it, escaped, rather than megabytes of text.
inline testing::AssertionResult same_bytes(std::string_view got, std::string_view want) {
  if (got == want) return testing::AssertionSuccess();
  const auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  const auto at = static_cast<std::size_t>(diff.first - got.begin());
  const std::size_t from = at > 20 ? at - 20 : 0;
  return testing::AssertionFailure()
         << "got " << got.size() << " bytes, want " << want.size() << "; they part at byte " << at
         << ": got \"" << escaped(got.substr(from), 80) << "\", want \""
         << escaped(want.substr(from), 80) << "\"";
}

// Whether `got` is whole texts of `expected` in their order, some perhaps left out
// (whole_texts_within), and, when `part_at_end`, then at most the beginning of one later text:
// a recipient is handed whole texts only, and one cut off holding part of a text gets no more.
inline testing::AssertionResult whole_texts_of(std::string_view got, std::string_view expected,
                                               bool part_at_end = false) {
  const TextsWithin within = whole_texts_within(got, expected);
  const std::string_view rest = got.substr(within.whole);
  if (rest.empty()) return testing::AssertionSuccess();
  if (part_at_end && rest.find('\n') == std::string_view::npos) {
    for (std::size_t at = within.next; at < expected.size();) {
      const std::size_t end = std::min(expected.find('\n', at), expected.size() - 1) + 1;
      if (rest.size() < end - at && expected.substr(at, end - at).starts_with(rest)) {
        return testing::AssertionSuccess();
      }
      at = end;
    }
  }
  return testing::AssertionFailure()
         << "after " << within.kept << " whole texts (" << within.whole << " bytes, "
         << within.missed << " passed over), " << rest.size() << " bytes that are no later "
         << (part_at_end ? "text nor the beginning of one" : "whole text") << ": \""
         << escaped(rest, 60) << "\"";
}

// Whether the next bytes `client` receives, within the deadline, are exactly `want`.
inline testing::AssertionResult next_is(Client& client, std::string_view want,
                                        Clock::time_point deadline = Clock::now() + kPatience) {
  const std::string got = client.take(want.size(), deadline);
  testing::AssertionResult same = same_bytes(got, want);
  if (!same && got.size() < want.size()) {
    same << (client.eof() ? " (the connection ended)" : " (nothing more came in time)");
  }
  return same;
}

// Whether every client comes to hold its count of bytes within the deadline (read_until); on
// failure, which fell short and by how much.
inline testing::AssertionResult received(const std::vector<Want>& wants,
                                         Clock::time_point deadline = Clock::now() + kPatience) {
  if (read_until(wants, deadline)) return testing::AssertionSuccess();
  testing::AssertionResult failure = testing::AssertionFailure();
  for (const auto& [client, count] : wants) {
    if (client->pending().size() >= count) continue;
    failure << "a client holds " << client->pending().size() << " of " << count << " bytes"
            << (client->eof() ? ", its connection ended; " : "; ");
  }
  return failure;
}

}  // namespace parlet::test
