#include "support/allocations.hpp"

#include <cstdlib>
#include <new>

namespace {
// Each thread counts its own: another thread's allocations (a pool's, a sanitizer's) never enter a count.
// Constant-initialised, so that counting needs no set-up on a new thread, whose first allocation may come
// before anything else has run on it.
thread_local constinit std::uint64_t t_allocations = 0;

void* counted_allocation(std::size_t size) {
  ++t_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

// The plain forms: the sized and array forms forward to them, and the aligned forms keep their own
// matching pair.
void* operator new(std::size_t size) { return counted_allocation(size); }
void* operator new[](std::size_t size) { return counted_allocation(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// The non-throwing forms too (std::stable_sort's buffer takes one), uncounted as before: a sanitizer's own
// would pair its allocation with the free above and report a mismatch.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace morva::test {

std::uint64_t allocation_count() { return t_allocations; }

}  // namespace morva::test
