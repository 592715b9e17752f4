#pragma once
// Two Biquad sections stepped together in the two lanes of a 128-bit vector (SSE2, part of every
// x86-64). Each lane performs exactly the operations of Biquad::step in the same order, so the
// results are bit for bit those of the two sections stepped one by one. For the filter loops only.
#include <cstdint>

#include "core/dsp/biquad.hpp"
#include "core/units.hpp"

namespace morva {

using BiquadLanes = double __attribute__((vector_size(16)));

struct BiquadPair {
  BiquadLanes b0, b1, b2, a1, a2, x1, x2, y1, y2;

  BiquadPair(const Biquad& a, const Biquad& b)
      : b0{a.b0, b.b0}, b1{a.b1, b.b1}, b2{a.b2, b.b2}, a1{a.a1, b.a1}, a2{a.a2, b.a2},
        x1{a.x1, b.x1}, x2{a.x2, b.x2}, y1{a.y1, b.y1}, y2{a.y2, b.y2} {}

  // Writes the states back into the sections the pair was made from.
  void unpack(Biquad& a, Biquad& b) const {
    a.x1 = x1[0], a.x2 = x2[0], a.y1 = y1[0], a.y2 = y2[0];
    b.x1 = x1[1], b.x2 = x2[1], b.y1 = y1[1], b.y2 = y2[1];
  }

  BiquadLanes step(BiquadLanes x) {
    using Bits = std::int64_t __attribute__((vector_size(16)));
    const BiquadLanes y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    constexpr Bits kMagnitudeBits = {0x7FFFFFFFFFFFFFFF, 0x7FFFFFFFFFFFFFFF};
    constexpr BiquadLanes kFlush = {kFlushBelow, kFlushBelow};
    const Bits tiny = reinterpret_cast<BiquadLanes>(reinterpret_cast<Bits>(y) & kMagnitudeBits) < kFlush;
    y1 = reinterpret_cast<BiquadLanes>(reinterpret_cast<Bits>(y) & ~tiny);
    return y;
  }
};

}  // namespace morva
