// Fuzz target of the list relay's framing: reads from four clients, cut at their first zero byte
// and relayed whole as parlet_list does, and every byte sent compared with the suite's model.
// Sends go to a recorder that stands in for the kernel (see send_recorder.cpp for why).
// SPDX-License-Identifier: MIT
#define PARLET_NO_MAIN
#pragma GCC diagnostic push
// Only the relay path is used here; the rest of the server is compiled but never called.
#pragma GCC diagnostic ignored "-Wunused-function"
#include "list_server/parlet_list.cpp"
#pragma GCC diagnostic pop

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "fuzz/framing_driver.hpp"

namespace {

// ---- Glue: the only code here that names parlet_list's internals. ----
// Each operation does what run_pass does at that point: the write set is rebuilt from the
// listed clients when a pass begins, so a newcomer is sent nothing in its first pass; a read is
// text up to its first zero byte, as read_client takes it; a leaver is closed (which owes it
// what was held before it went), then its notice goes to the rest.
struct list_relay {
  static constexpr std::size_t kReadSize = ::kReadSize;

  void reset(std::int32_t first_id) {
    g_id = first_id;
    FD_ZERO(&wfds);
  }
  int arrive(int fd) {
    const client& c = new_client(fd);
    char notice[proto::kNoticeSize];
    std::snprintf(notice, sizeof notice, proto::kArrived, c.id);
    broadcast(&c, notice);
    return c.id;
  }
  void read(int fd, std::string_view bytes) {
    // Exactly the read and its terminating zero, so that a look past them is an overflow.
    const std::unique_ptr<char[]> buf(new char[bytes.size() + 1]);
    std::memcpy(buf.get(), bytes.data(), bytes.size());
    buf[bytes.size()] = '\0';
    relay_text(*find(fd), std::string_view(buf.get(), std::strlen(buf.get())));
  }
  void leave(int fd) {
    const auto it = find(fd);
    const int id = it->id;
    close_client(it);
    char notice[proto::kNoticeSize];
    std::snprintf(notice, sizeof notice, proto::kLeft, id);
    broadcast(nullptr, notice);
  }
  void end_pass() {
    deliver();
    FD_ZERO(&wfds);
    for (const client& c : g_clients) FD_SET(c.fd, &wfds);
  }
  void close_all() { free_all(); }

  static std::list<client>::iterator find(int fd) {
    return std::find_if(g_clients.begin(), g_clients.end(),
                        [fd](const client& c) { return c.fd == fd; });
  }
};
// ---- End of glue. ----

list_relay g_relay;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  parlet::test::RelayModel model;
  model.table = false;
  return parlet::fuzz::run(g_relay, model, data, size);
}
