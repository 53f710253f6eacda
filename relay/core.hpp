// The relay core: each server holds one, for the life of the process. It composes the modules
// (the recipients' records, the acceptor, the outbox, the delivery and the stall watch) and is
// what the servers call, so that both do alike things once, in the same order, under the same
// names.
// SPDX-License-Identifier: MIT
#pragma once

#include <sys/select.h>

#include <initializer_list>
#include <string_view>

#include "relay/accept.hpp"
#include "relay/clock.hpp"
#include "relay/delivery.hpp"
#include "relay/outbox.hpp"
#include "relay/recipients.hpp"
#include "relay/stall_watch.hpp"
#include "relay/wait.hpp"

namespace parlet::relay {

struct core {
  recipients who;
  acceptor accept;
  outbox held;
  delivery out;
  stall_watch stalls;
};

inline int listen_on(core& c, int port) { return listen_on(c.accept, port); }

inline int accept_client(core& c, int lsocket) { return accept_client(c.accept, lsocket); }

// Begins a pass, before its wait: whoever the last one gave up is watched from now on, and
// nobody has been given up in this one yet.
inline void start_pass(core& c) {
  const Clock::time_point now = Clock::now();
  begin_pass(c.who, [&c, now](int fd) { watch_given_up(c.stalls, c.who, fd, now); });
}

inline void wait_ready(core& c, int nfds, fd_set* rfds, fd_set* wfds, int lsocket) {
  wait_ready(c.stalls, c.who, c.accept, nfds, rfds, wfds, lsocket);
}

template <class Deliver>
inline void hold_text(core& c, std::initializer_list<std::string_view> parts, int except,
                      Deliver&& deliver) {
  hold_text(c.held, parts, except, deliver);
}

template <class EachRecipient>
inline void deliver_held(core& c, EachRecipient&& each_recipient) {
  deliver_held(c.out, c.held, c.who, each_recipient);
}

}  // namespace parlet::relay
