// Fuzz target of the table relay's framing: reads from four clients appended to their fixed
// pending lines as parlet does, and every byte sent compared with the suite's model.
// Sends go to a recorder that stands in for the kernel (see send_recorder.cpp for why).
// SPDX-License-Identifier: MIT
#define PARLET_NO_MAIN
#pragma GCC diagnostic push
// Only the line handling is used here; the rest of the server is compiled but never called.
#pragma GCC diagnostic ignored "-Wunused-function"
#include "table_server/parlet.cpp"
#pragma GCC diagnostic pop

#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz/framing_driver.hpp"

namespace {

// ---- Glue: the only code here that names parlet's internals. ----
// Each operation does what the server's loop does at that point: a pass sends to the clients
// that were active when it began, up to the highest descriptor then; a newcomer's slot starts
// afresh with the next id; a read is copied into recv_buf and appended to the sender's slot; a
// leaver is closed (which owes it what was held before it went), then its notice is held.
struct table_relay {
  static constexpr std::size_t kReadSize = kRecvSize;
  fd_set active;
  fd_set write_set;
  int max_fd = -1;
  int pass_max = -1;
  std::int32_t next_id = 0;

  void reset(std::int32_t first_id) {
    FD_ZERO(&active);
    FD_ZERO(&write_set);
    max_fd = pass_max = -1;
    next_id = first_id;
  }
  int arrive(int fd) {
    FD_SET(fd, &active);
    max_fd = std::max(max_fd, fd);
    client_slot& slot = slots[static_cast<std::size_t>(fd)];
    slot.id = next_id;
    std::memset(slot.msg, 0, sizeof slot.msg);
    announce(proto::kArrived, next_id, &write_set, pass_max, fd);
    next_id = proto::id_after(next_id);
    return slot.id;
  }
  void read(int fd, std::string_view bytes) {
    std::memcpy(recv_buf.data(), bytes.data(), bytes.size());
    // Under AddressSanitizer, a look past the read into the buffer's stale bytes is an error.
    ASAN_POISON_MEMORY_REGION(recv_buf.data() + bytes.size(), recv_buf.size() - bytes.size());
    append_read(slots[static_cast<std::size_t>(fd)], fd, bytes.size(), &write_set, pass_max);
    ASAN_UNPOISON_MEMORY_REGION(recv_buf.data(), recv_buf.size());
  }
  void leave(int fd) {
    FD_CLR(fd, &active);
    relay::close(core, fd, &write_set);
    announce(proto::kLeft, slots[static_cast<std::size_t>(fd)].id, &write_set, pass_max, fd);
  }
  void end_pass() {
    deliver(&write_set, pass_max);
    write_set = active;
    pass_max = max_fd;
  }
  void close_all() {
    for (int fd = 0; fd <= max_fd; ++fd) {
      if (FD_ISSET(fd, &active)) relay::close(core, fd, &write_set);
    }
    reset(0);
  }
};
// ---- End of glue. ----

table_relay g_relay;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  parlet::test::RelayModel model;
  model.table = true;
  return parlet::fuzz::run(g_relay, model, data, size);
}
