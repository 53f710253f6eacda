// The relay protocol that both servers speak: every text they send to clients or print, and the
// constants of the listening endpoint. Neither server has any wire text of its own.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace parlet::protocol {

// Sent to the other clients when a connection has been accepted; %d is the newcomer's id.
inline constexpr char kArrived[] = "server: client %d just arrived\n";
// Sent to the remaining clients when a read from a client returned zero bytes; %d is the leaver.
inline constexpr char kLeft[] = "server: client %d just left\n";
// Put in front of every relayed line or piece; %d is the sender. Note the space after the colon.
// A complete line is this prefix, the line's text and one line feed, in both servers.
inline constexpr char kPrefix[] = "client %d: ";

// The only two diagnostics, both on kDiagnosticFd, both followed by exit status kFailureStatus.
inline constexpr char kWrongArguments[] = "Wrong number of arguments\n";
inline constexpr char kFatalError[] = "Fatal error\n";

// The listening address, 127.0.0.1, in host byte order (converted with htonl where it is bound).
inline constexpr std::uint32_t kLoopback = 0x7f000001;
// How many connections the system may complete and queue before the server takes them: SOMAXCONN,
// the deepest queue the system offers (its net.core.somaxconn may cap it lower). A connection
// completed beyond the queue is told it is connected while the server never hears of it.
inline constexpr int kBacklog = 4096;

inline constexpr int kDiagnosticFd = 2;
inline constexpr int kFailureStatus = 1;
// The only line end; a carriage return before it is ordinary content.
inline constexpr char kLineEnd = '\n';

// The id after `id`. Ids go up by one and, after the highest, go on from the lowest, as the
// 32-bit count they are: computed unsigned, so the step past 2147483647 is defined.
constexpr std::int32_t id_after(std::int32_t id) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(id) + 1u);
}
static_assert(id_after(0) == 1 && id_after(2147483647) == -2147483647 - 1);

// The longest decimal id, "-2147483648", replaces the two characters of "%d".
inline constexpr std::size_t kIdCharsMax = 11;
inline constexpr std::size_t kNoticeSize =
    (sizeof(kArrived) > sizeof(kLeft) ? sizeof(kArrived) : sizeof(kLeft)) - 2 + kIdCharsMax;
inline constexpr std::size_t kPrefixSize = sizeof(kPrefix) - 2 + kIdCharsMax;
static_assert(kNoticeSize == sizeof("server: client -2147483648 just arrived\n"));
static_assert(kPrefixSize == sizeof("client -2147483648: "));

}  // namespace parlet::protocol
