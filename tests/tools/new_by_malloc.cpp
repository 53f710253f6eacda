// A test-only shim preloaded into parlet_list for the memcheck session: operator new and delete
// by malloc and free, throwing std::bad_alloc when malloc fails, so that a failed allocation
// reaches the server's fatal path under the checker, whose own operator new cannot throw.
// SPDX-License-Identifier: MIT
#include <cstdlib>
#include <new>

// The malloc and free called here are still the checker's, so it sees every block.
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
