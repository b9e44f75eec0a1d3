// The recursions of the recursive bilateral filter (bilateral_kernels.cpp), several side by side.
//
// One recursion runs along a row or a column of colours on the 0..255 scale. Its first sweep
// starts at the far end with den 1 and num = prev = that colour and, at each colour c,
//     weight = table[d(c, prev)],  den = alpha + weight * den,  num = num * weight + c * alpha,
//     prev = num * (1 / den)   (c itself when den is 0),
// d the largest difference of r, g and b, truncated and held at 255. The second sweep comes back
// with the same den and num and weight 0 at its first position; at each colour it first updates
// den and num with the weight of the previous position, then takes the weight of c against prev,
// and outputs prev = (first sweep's output + num * (1 / den)) * 0.5.
//
// The filter runs these recursions kLanes at a time: the rows of a span down the column, or
// neighbouring columns. `_C` runs each lane with the scalar Recursion and defines the result;
// `_AVX2` holds one lane per vector element and does the same IEEE operations in the same order
// (no fused multiply-add: the files are built with -ffp-contract=off), so it gives the same floats.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "sys/metal/kernel_rows.h"

namespace zlk::gpu::metal::shaders::bilateral {

using sys::metal::Color;

inline constexpr uint32_t kLanes = 16;

// The filter's constants: the input's weight alpha and the range weights by colour difference
// (256 entries).
struct Weights {
    float alpha;
    const float* table;
};

// One recursion.
struct Recursion {
    float den;
    Color num;
    Color prev;
    float weight;

    static Color scaled(const Color& c, float s) { return {c.r * s, c.g * s, c.b * s, c.a * s}; }
    static Color sum(const Color& a, const Color& b) { return {a.r + b.r, a.g + b.g, a.b + b.b, a.a + b.a}; }
    // Indexed by the largest colour difference, truncated (alpha does not count).
    static float rangeWeight(const float* table, const Color& a, const Color& b) {
        const float d = std::max({std::fabs(a.r - b.r), std::fabs(a.g - b.g), std::fabs(a.b - b.b)});
        return table[static_cast<uint32_t>(std::min(d, 255.0f))];
    }
    // num / den; den is 0 only when the spatial sigma is 0 (alpha and the whole table 0): the
    // filter then has no extent, and its limit as the sigma shrinks is the input itself.
    static Color quotient(const Color& num, float den, const Color& input) {
        return den > 0.0f ? scaled(num, 1.0f / den) : input;
    }

    void start(const Color& last) {
        den = 1.0f;
        num = last;
        prev = last;
    }
    Color forward(const Color& c, const Weights& w) {
        weight = rangeWeight(w.table, c, prev);
        den = w.alpha + weight * den;
        num = sum(scaled(num, weight), scaled(c, w.alpha));
        prev = quotient(num, den, c);
        return prev;
    }
    void turn() { weight = 0.0f; }
    Color backward(const Color& c, const Color& first, const Weights& w) {
        den = w.alpha + weight * den;
        num = sum(scaled(c, w.alpha), scaled(num, weight));
        weight = rangeWeight(w.table, c, prev);
        prev = scaled(sum(first, quotient(num, den, c)), 0.5f);
        return prev;
    }
};

// kLanes recursions, lane j in element j of every field.
struct alignas(32) Lanes {
    float den[kLanes];
    float num[4][kLanes];
    float prev[4][kLanes];
    float weight[kLanes];

    Recursion lane(uint32_t j) const;
    void setLane(uint32_t j, const Recursion& r);
};

// Where the lanes read or write: lane j's k-th colour at base + j * across + k * step.
template <class T>
struct LanePointers {
    T* base;
    ptrdiff_t across;
    ptrdiff_t step;

    T& at(uint32_t j, uint32_t k) const { return base[ptrdiff_t{j} * across + ptrdiff_t{k} * step]; }
    // The same places, read only.
    LanePointers<const T> reading() const { return {base, across, step}; }
};

// Lanes 0 .. lanes - 1 start at their first colour in `last`.
void start(Lanes& state, const LanePointers<const Color>& last, uint32_t lanes);
void turn(Lanes& state);

// First sweep over `count` colours of each lane: out = the outputs. in and out may not overlap.
using ForwardSweep = void (*)(Lanes& state, LanePointers<const Color> in, LanePointers<Color> out, uint32_t count,
                              const Weights& weights, uint32_t lanes);
// Second sweep: out = the mean of both sweeps, `first` the first sweep's outputs at the same
// positions; out may be first.
using BackwardSweep = void (*)(Lanes& state, LanePointers<const Color> in, LanePointers<const Color> first,
                               LanePointers<Color> out, uint32_t count, const Weights& weights, uint32_t lanes);

// Any number of lanes up to kLanes.
void forward_C(Lanes& state, LanePointers<const Color> in, LanePointers<Color> out, uint32_t count,
               const Weights& weights, uint32_t lanes);
void backward_C(Lanes& state, LanePointers<const Color> in, LanePointers<const Color> first, LanePointers<Color> out,
                uint32_t count, const Weights& weights, uint32_t lanes);
// Lanes begin .. end - 1 of the plain sweeps.
void forwardLanes_C(Lanes& state, const LanePointers<const Color>& in, const LanePointers<Color>& out, uint32_t count,
                    const Weights& weights, uint32_t begin, uint32_t end);
void backwardLanes_C(Lanes& state, const LanePointers<const Color>& in, const LanePointers<const Color>& first,
                     const LanePointers<Color>& out, uint32_t count, const Weights& weights, uint32_t begin,
                     uint32_t end);
// Eight lanes to a vector: two vectors for all kLanes lanes, one for 8 to 15 (the rest plain);
// fewer than 8 lanes go to `_C`.
void forward_AVX2(Lanes& state, LanePointers<const Color> in, LanePointers<Color> out, uint32_t count,
                  const Weights& weights, uint32_t lanes);
void backward_AVX2(Lanes& state, LanePointers<const Color> in, LanePointers<const Color> first, LanePointers<Color> out,
                   uint32_t count, const Weights& weights, uint32_t lanes);

// The column pass's last step along a row, in place: the high-pass layer of the smoothed colours S
// (0..255 scale) over the source colours b (texels as read, 0..1), h = S / 255 + 0.5 - b with
// alpha 1, is overlaid on b, and the result mixed into b by the position's weight:
//     o = b <= 0.5 ? 2 * b * h : 1 - 2 * (1 - b) * (1 - h),   b = b + (o - b) * weight.
using FinishRow = void (*)(Color* b, const Color* smooth, const float* weight, uint32_t count);
void finishRow_C(Color* b, const Color* smooth, const float* weight, uint32_t count);
void finishRow_AVX2(Color* b, const Color* smooth, const float* weight, uint32_t count);

// Beautification's weights along a row: 1 where the matte m[i] is at least `person` and the texel
// b[i] (as read) is skin (isSkin), else 0. `_AVX2` tests eight positions at once for what rules
// skin out (the matte, the X, Y, Z order) and takes the full test only for the rest.
using SkinWeightsRow = void (*)(const Color* b, const float* m, float person, float skinTone, uint32_t count,
                                float* weight);
void skinWeightsRow_C(const Color* b, const float* m, float person, float skinTone, uint32_t count, float* weight);
void skinWeightsRow_AVX2(const Color* b, const float* m, float person, float skinTone, uint32_t count, float* weight);

// The fastest rows this processor runs.
ForwardSweep forwardSweep();
BackwardSweep backwardSweep();
FinishRow finishRow();
SkinWeightsRow skinWeightsRow();

}  // namespace zlk::gpu::metal::shaders::bilateral
