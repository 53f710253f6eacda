// Fuzz target of the list relay's framing: reads, arrivals and departures of four clients go
// through parlet_list's own code for each point of a pass, and every byte sent is compared with
// the suite's model. Sends go to a recorder that stands in for the kernel (see send_recorder.cpp).
// SPDX-License-Identifier: MIT
#define PARLET_NO_MAIN
#pragma GCC diagnostic push
// main is left out; what the glue does not call is compiled but never called.
#pragma GCC diagnostic ignored "-Wunused-function"
#include "list_server/parlet_list.cpp"
#pragma GCC diagnostic pop

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "fuzz/framing_driver.hpp"

namespace {

// ---- Glue: the only code here that names parlet_list's internals. ----
// Each operation calls the server's own code for that point of a pass: start_pass rebuilds the
// write set from the listed clients, so a newcomer is sent nothing in its first pass; a read goes
// through relay_read, which cuts it at its first zero byte; a leaver goes through leave. There is
// no listening socket: a descriptor on /dev/null stands in for it, so that start_pass has one.
struct list_relay {
  static constexpr std::size_t kReadSize = ::kReadSize;

  void reset(std::int32_t first_id) {
    g_id = first_id;
    lsocket = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (lsocket < 0 || lsocket >= FD_SETSIZE) parlet::fuzz::fail("no descriptor for the listener");
    start_pass();
  }
  int arrive(int fd) {
    const int id = ::arrive(fd).id;
    parlet::fuzz::reads_all(core, fd);
    return id;
  }
  void read(int fd, std::string_view bytes) {
    // Exactly the read and room for its terminating zero, so that a look past them is an
    // overflow.
    const std::unique_ptr<char[]> buf(new char[bytes.size() + 1]);
    std::memcpy(buf.get(), bytes.data(), bytes.size());
    relay_read(*find(fd), buf.get(), bytes.size());
  }
  void leave(int fd) { ::leave(find(fd)); }
  void end_pass() {
    deliver();
    start_pass();
  }
  // Closes every client and the stand-in listener, as the fatal path does.
  void close_all() {
    free_all();
    lsocket = -1;
  }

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
