#pragma once
// Vector instruction sets chosen at run time, and storage aligned for their registers. A kernel built
// for several levels performs the same operations in the same order at each, so the bits never depend
// on the processor the program runs on.
#include <cstddef>
#include <new>
#include <vector>

namespace morva {

// SSE2 is part of every x86-64 processor. The AVX-512 level has the foundation and the 128- and 256-bit
// forms of its instructions (VL), with their 32 registers.
enum class SimdLevel { sse2, avx, avx512 };

inline SimdLevel widest_simd_level() {
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) return SimdLevel::avx512;
  if (__builtin_cpu_supports("avx")) return SimdLevel::avx;
  return SimdLevel::sse2;
}

// 64 bytes: one cache line, and the width of the widest register, so no vector load straddles lines.
inline constexpr std::size_t kSimdAlignment = 64;

template <typename T>
struct SimdAllocator {
  using value_type = T;
  SimdAllocator() = default;
  template <typename U>
  SimdAllocator(const SimdAllocator<U>&) {}
  T* allocate(std::size_t n) {
    return static_cast<T*>(::operator new (n * sizeof(T), std::align_val_t{kSimdAlignment}));
  }
  void deallocate(T* p, std::size_t) { ::operator delete (p, std::align_val_t{kSimdAlignment}); }
  template <typename U>
  bool operator==(const SimdAllocator<U>&) const {
    return true;
  }
};

// A list whose first element sits on a 64-byte boundary, in every copy too.
template <typename T>
using SimdVector = std::vector<T, SimdAllocator<T>>;

}  // namespace morva
