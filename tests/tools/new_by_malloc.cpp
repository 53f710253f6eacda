// A test-only shim preloaded into parlet_list for the memcheck session: operator new and delete
// as the C++ library has them, by malloc and free, with std::bad_alloc when malloc fails. The
// checker replaces the library's own operator new with one that cannot throw and ends the
// process instead, so without this shim a failed allocation never reaches the server's fatal
// path under the checker. Its malloc and free are still the checker's, so every block is seen.
// SPDX-License-Identifier: MIT
#include <cstdlib>
#include <new>

void* operator new(std::size_t size) {
  // malloc(0) may return null; new must not.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
