#pragma once
// Vector instruction sets chosen at run time, and storage aligned for their registers. A kernel built
// for several levels performs the same operations in the same order at each, so the bits never depend
// on the processor the program runs on.
#include <cstddef>
#include <cstring>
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

// Doubles side by side in one register: two (SSE2), four (AVX) or eight (AVX-512).
namespace simd {

typedef double Pair __attribute__((vector_size(16)));
typedef double Quad __attribute__((vector_size(32)));
typedef double Octet __attribute__((vector_size(64)));

template <typename V>
constexpr std::size_t kLanes = sizeof(V) / sizeof(double);

// The lane helpers are always inlined, so that each takes the instruction set of the kernel it serves, and
// pass lanes by reference only.
template <typename V>
[[gnu::always_inline]] inline void load_lanes(V& v, const double* p) {
  std::memcpy(&v, p, sizeof v);
}

template <typename V>
[[gnu::always_inline]] inline void store_lanes(double* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

}  // namespace simd

}  // namespace morva
