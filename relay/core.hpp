// The relay core: each server holds one, for the life of the process. It composes what the
// modules own (the clients cut off, the acceptor, the stall watch, the delivery) and is what the
// servers call, so that both do alike things once, in the same order, under the same names.
// SPDX-License-Identifier: MIT
#pragma once

#include <sys/select.h>

#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "relay/accept.hpp"
#include "relay/send.hpp"
#include "relay/shared.hpp"
#include "relay/wait.hpp"

namespace parlet::relay {

struct core {
  cut_offs cut;
  acceptor accept;
  stall_watch stalls;
  delivery out;
};

// The most bytes of texts one delivery holds: a text up to this long goes out in one delivery.
inline constexpr std::size_t outbox_size() { return kBatchSize; }

inline int listen_on(core& c, int port) { return listen_on(c.accept, port); }

inline int accept_client(core& c, int lsocket) { return accept_client(c.accept, lsocket); }

// Begins a pass, before its wait: who the last one gave up goes to the stall watch, and nobody
// has been given up in this one yet.
inline void start_pass(core& c) {
  note_passed_over(c.stalls, c.cut, c.out.passed_over, c.out.gave_up, c.out.handed);
  begin_pass(c.out);
}

inline void wait_ready(core& c, int nfds, fd_set* rfds, fd_set* wfds, int lsocket) {
  wait_ready(c.stalls, c.cut, c.accept, c.out.handed, nfds, rfds, wfds, lsocket);
}

template <class Deliver>
inline void hold_text(core& c, std::initializer_list<std::string_view> parts, int except,
                      Deliver&& deliver) {
  hold_text(c.out, parts, except, deliver);
}

template <class EachRecipient>
inline void deliver_held(core& c, EachRecipient&& each_recipient) {
  deliver_held(c.out, c.cut, c.stalls.behind, each_recipient);
}

}  // namespace parlet::relay
