// parlet's read size for the load generator, taken from the server's own source, where it stays
// in the server's anonymous namespace.
// SPDX-License-Identifier: MIT
#define PARLET_NO_MAIN
#pragma GCC diagnostic push
// Only the constant is used here; the rest of the server is compiled but never called.
#pragma GCC diagnostic ignored "-Wunused-function"
#include "table_server/parlet.cpp"
#pragma GCC diagnostic pop

#include "bench/constants.hpp"

std::size_t parlet::bench::table_read_size() { return kReadSize; }
