// A test-only allocator shim, preloaded (never linked) into a server: with
// PARLET_FAIL_MALLOC=MIN-MAX/SKIP every malloc of MIN to MAX bytes fails once SKIP such have been
// served, the rest go to the C library; PARLET_MALLOC_LOG=1 writes each request's size to stderr.
// SPDX-License-Identifier: MIT
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

extern "C" void* __libc_malloc(std::size_t size);

namespace {

struct Rule {
  bool parsed = false;
  bool active = false;
  bool log = false;
  std::size_t min = 0;
  std::size_t max = 0;
  std::size_t skip = 0;
};
Rule g_rule;

// strtoul without allocation or locale; stops at the first non-digit.
std::size_t number(const char*& p) {
  std::size_t n = 0;
  while (*p >= '0' && *p <= '9') n = n * 10 + static_cast<std::size_t>(*p++ - '0');
  return n;
}

// getenv neither allocates nor calls back into malloc, so the rule can be read on first use.
void parse() {
  g_rule.parsed = true;
  const char* log = std::getenv("PARLET_MALLOC_LOG");
  g_rule.log = log != nullptr && *log == '1';
  const char* p = std::getenv("PARLET_FAIL_MALLOC");
  if (p == nullptr) return;
  g_rule.min = number(p);
  if (*p++ != '-') return;
  g_rule.max = number(p);
  if (*p++ != '/') return;
  g_rule.skip = number(p);
  g_rule.active = true;
}

void log_size(std::size_t size) {
  char text[24];
  char* end = text + sizeof text;
  char* p = end;
  *--p = '\n';
  do {
    *--p = static_cast<char>('0' + size % 10);
    size /= 10;
  } while (size != 0);
  const ssize_t ignored = ::write(2, p, static_cast<std::size_t>(end - p));
  static_cast<void>(ignored);
}

}  // namespace

extern "C" void* malloc(std::size_t size) {
  if (!g_rule.parsed) parse();
  if (g_rule.log) log_size(size);
  if (g_rule.active && size >= g_rule.min && size <= g_rule.max) {
    if (g_rule.skip == 0) {
      errno = ENOMEM;
      return nullptr;
    }
    --g_rule.skip;
  }
  return __libc_malloc(size);
}
