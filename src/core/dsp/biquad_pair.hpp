#pragma once
// Biquad sections stepped together in the lanes of one vector register: two in 128 bits (SSE2, part of
// every x86-64), four in 256 bits (AVX, for kernels built for it). Each lane performs exactly the
// operations of Biquad::step in the same order, so the results are bit for bit those of the sections
// stepped one by one. For the filter loops only.
#include <cstdint>

#include "core/dsp/biquad.hpp"
#include "core/units.hpp"

namespace morva {

using BiquadLanes = double __attribute__((vector_size(16)));
using BiquadQuadLanes = double __attribute__((vector_size(32)));

// One step of the sections held lane by lane in the coefficients and states given: per lane
// Biquad::step, its sum in its order and its flush of the stored output. Always inlined, so it takes
// the instruction set of the kernel it serves; lanes pass by reference only.
template <typename V>
[[gnu::always_inline]] inline void step_section_lanes(const V& b0, const V& b1, const V& b2, const V& a1, const V& a2,
                                                      V& x1, V& x2, V& y1, V& y2, const V& x, V& y) {
  using Mask = decltype(x < x);
  y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
  x2 = x1;
  x1 = x;
  y2 = y1;
  // One comparison of |y| per lane, as Biquad::step does it.
  const V magnitude = reinterpret_cast<V>(reinterpret_cast<Mask>(y) & (Mask{} + 0x7FFFFFFFFFFFFFFF));
  const Mask tiny = magnitude < V{} + kFlushBelow;
  y1 = reinterpret_cast<V>(reinterpret_cast<Mask>(y) & ~tiny);
}

struct BiquadPair {
  BiquadLanes b0, b1, b2, a1, a2, x1, x2, y1, y2;

  BiquadPair(const Biquad& a, const Biquad& b)
      : b0{a.b0, b.b0},
        b1{a.b1, b.b1},
        b2{a.b2, b.b2},
        a1{a.a1, b.a1},
        a2{a.a2, b.a2},
        x1{a.x1, b.x1},
        x2{a.x2, b.x2},
        y1{a.y1, b.y1},
        y2{a.y2, b.y2} {}

  // Writes the states back into the sections the pair was made from.
  void unpack(Biquad& a, Biquad& b) const {
    a.x1 = x1[0], a.x2 = x2[0], a.y1 = y1[0], a.y2 = y2[0];
    b.x1 = x1[1], b.x2 = x2[1], b.y1 = y1[1], b.y2 = y2[1];
  }

  BiquadLanes step(BiquadLanes x) {
    BiquadLanes y;
    step_section_lanes(b0, b1, b2, a1, a2, x1, x2, y1, y2, x, y);
    return y;
  }
};

// Four sections in the lanes of a 256-bit register. Only for functions built for AVX: every member is
// always inlined into them.
struct BiquadQuad {
  BiquadQuadLanes b0, b1, b2, a1, a2, x1, x2, y1, y2;

  [[gnu::always_inline]] void pack(const Biquad& a, const Biquad& b, const Biquad& c, const Biquad& d) {
    b0 = BiquadQuadLanes{a.b0, b.b0, c.b0, d.b0};
    b1 = BiquadQuadLanes{a.b1, b.b1, c.b1, d.b1};
    b2 = BiquadQuadLanes{a.b2, b.b2, c.b2, d.b2};
    a1 = BiquadQuadLanes{a.a1, b.a1, c.a1, d.a1};
    a2 = BiquadQuadLanes{a.a2, b.a2, c.a2, d.a2};
    x1 = BiquadQuadLanes{a.x1, b.x1, c.x1, d.x1};
    x2 = BiquadQuadLanes{a.x2, b.x2, c.x2, d.x2};
    y1 = BiquadQuadLanes{a.y1, b.y1, c.y1, d.y1};
    y2 = BiquadQuadLanes{a.y2, b.y2, c.y2, d.y2};
  }

  // Writes the states back into the sections the quad was packed from.
  [[gnu::always_inline]] void unpack(Biquad& a, Biquad& b, Biquad& c, Biquad& d) const {
    a.x1 = x1[0], a.x2 = x2[0], a.y1 = y1[0], a.y2 = y2[0];
    b.x1 = x1[1], b.x2 = x2[1], b.y1 = y1[1], b.y2 = y2[1];
    c.x1 = x1[2], c.x2 = x2[2], c.y1 = y1[2], c.y2 = y2[2];
    d.x1 = x1[3], d.x2 = x2[3], d.y1 = y1[3], d.y2 = y2[3];
  }

  [[gnu::always_inline]] void step(const BiquadQuadLanes& x, BiquadQuadLanes& y) {
    step_section_lanes(b0, b1, b2, a1, a2, x1, x2, y1, y2, x, y);
  }
};

}  // namespace morva
