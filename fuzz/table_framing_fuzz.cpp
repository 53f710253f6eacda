// Fuzz target of the table relay's framing: reads, arrivals and departures of four clients go
// through parlet's own code for each point of a pass, and every byte sent is compared with the
// suite's model. Sends go to a recorder that stands in for the kernel (see send_recorder.cpp).
// SPDX-License-Identifier: MIT
#define PARLET_NO_MAIN
#pragma GCC diagnostic push
// main is left out; what the glue does not call is compiled but never called.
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
// Each operation calls the server's own code for that point of a pass: start_pass takes the
// clients active when the pass begins, up to the highest descriptor then; arrive gives a
// newcomer's slot the next id; a read is copied into read_buf and appended to the sender's slot;
// a leaver goes through leave.
struct table_relay {
  static constexpr std::size_t kReadSize = ::kReadSize;
  pass p{};

  void reset(std::int32_t first_id) {
    FD_ZERO(&active_set);
    max_fd = -1;
    next_id = first_id;
    p = start_pass();
  }
  int arrive(int fd) {
    const int id = ::arrive(fd, p);
    parlet::fuzz::reads_all(core, fd);
    return id;
  }
  void read(int fd, std::string_view bytes) {
    std::memcpy(read_buf.data(), bytes.data(), bytes.size());
    // Under AddressSanitizer, a look past the read into the buffer's stale bytes is an error.
    ASAN_POISON_MEMORY_REGION(read_buf.data() + bytes.size(), read_buf.size() - bytes.size());
    append_read(slots[static_cast<std::size_t>(fd)], fd, bytes.size(), &p.write_set, p.max);
    ASAN_UNPOISON_MEMORY_REGION(read_buf.data(), read_buf.size());
  }
  void leave(int fd) { ::leave(fd, p); }
  void end_pass() {
    deliver(&p.write_set, p.max);
    p = start_pass();
  }
  // The server never closes its clients itself (its fatal path is taken before any is accepted),
  // so the run's clients are released here.
  void close_all() {
    for (int fd = 0; fd <= max_fd; ++fd) {
      if (FD_ISSET(fd, &active_set)) relay::release_client(core, fd, &p.write_set);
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
