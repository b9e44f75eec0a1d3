/*
 * Runs the bilateral recursions one lane at a time in plain code, and picks between these
 * functions and their AVX2 counterparts at run time. A sweep copies a lane out of Lanes, steps it
 * through count colours and copies it back, so a long row or column can be done in several calls.
 * The order is start, forward over the whole length, turn, then backward from the other end. The
 * two row functions at the end keep no state between calls.
 */
#include "gpu/metal/shaders/bilateral_rows.h"

#include "gpu/metal/shaders/shader_math.h"
#include "utils/cpu_features.h"

namespace zlk::gpu::metal::shaders::bilateral {

Recursion Lanes::lane(uint32_t j) const {
    return {den[j],
            {num[0][j], num[1][j], num[2][j], num[3][j]},
            {prev[0][j], prev[1][j], prev[2][j], prev[3][j]},
            weight[j]};
}

void Lanes::setLane(uint32_t j, const Recursion& r) {
    den[j] = r.den;
    num[0][j] = r.num.r, num[1][j] = r.num.g, num[2][j] = r.num.b, num[3][j] = r.num.a;
    prev[0][j] = r.prev.r, prev[1][j] = r.prev.g, prev[2][j] = r.prev.b, prev[3][j] = r.prev.a;
    weight[j] = r.weight;
}

// Leaves weight as it was; the first forward step computes it before use.
void start(Lanes& state, const LanePointers<const Color>& last, uint32_t lanes) {
    for (uint32_t j = 0; j < lanes; ++j) {
        Recursion r = state.lane(j);
        r.start(last.at(j, 0));
        state.setLane(j, r);
    }
}

void turn(Lanes& state) {
    for (float& w : state.weight) w = 0.0f;
}

void forward_C(Lanes& state, LanePointers<const Color> in, LanePointers<Color> out, uint32_t count,
               const Weights& weights, uint32_t lanes) {
    forwardLanes_C(state, in, out, count, weights, 0, lanes);
}

void backward_C(Lanes& state, LanePointers<const Color> in, LanePointers<const Color> first, LanePointers<Color> out,
                uint32_t count, const Weights& weights, uint32_t lanes) {
    backwardLanes_C(state, in, first, out, count, weights, 0, lanes);
}

void forwardLanes_C(Lanes& state, const LanePointers<const Color>& in, const LanePointers<Color>& out, uint32_t count,
                    const Weights& weights, uint32_t begin, uint32_t end) {
    for (uint32_t j = begin; j < end; ++j) {
        Recursion r = state.lane(j);
        for (uint32_t k = 0; k < count; ++k) out.at(j, k) = r.forward(in.at(j, k), weights);
        state.setLane(j, r);
    }
}

void backwardLanes_C(Lanes& state, const LanePointers<const Color>& in, const LanePointers<const Color>& first,
                     const LanePointers<Color>& out, uint32_t count, const Weights& weights, uint32_t begin,
                     uint32_t end) {
    for (uint32_t j = begin; j < end; ++j) {
        Recursion r = state.lane(j);
        // The first sweep's colour is read before out is written, which is what lets both be the
        // same memory.
        for (uint32_t k = 0; k < count; ++k) out.at(j, k) = r.backward(in.at(j, k), first.at(j, k), weights);
        state.setLane(j, r);
    }
}

namespace {

// h = 0.5 gives b back on both branches: 2 * 0.3 * 0.5 = 0.3, and 1 - 2 * 0.2 * 0.5 = 0.8.
inline float overlay(float b, float h) { return b <= 0.5f ? 2.0f * b * h : 1.0f - 2.0f * (1.0f - b) * (1.0f - h); }
inline float mix(float a, float b, float s) { return a + (b - a) * s; }

}  // namespace

void finishRow_C(Color* b, const Color* smooth, const float* weight, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        const Color& s = smooth[i];
        Color& c = b[i];
        // High-pass layer: 0.5 where the smoothed picture equals the source.
        const Color h{s.r / 255.0f + 0.5f - c.r, s.g / 255.0f + 0.5f - c.g, s.b / 255.0f + 0.5f - c.b, 1.0f};
        const Color o{overlay(c.r, h.r), overlay(c.g, h.g), overlay(c.b, h.b), overlay(c.a, h.a)};
        // With s.r 102, c.r 0.3 and weight 0.5, h is 0.4 + 0.5 - 0.3 = 0.6, o is 0.36 and c.r
        // becomes 0.33.
        c = {mix(c.r, o.r, weight[i]), mix(c.g, o.g, weight[i]), mix(c.b, o.b, weight[i]), mix(c.a, o.a, weight[i])};
    }
}

void skinWeightsRow_C(const Color* b, const float* m, float person, float skinTone, uint32_t count, float* weight) {
    // The matte is tested first, so isSkin runs only where m reaches person.
    for (uint32_t i = 0; i < count; ++i) weight[i] = m[i] >= person && isSkin(b[i], skinTone) ? 1.0f : 0.0f;
}

ForwardSweep forwardSweep() { return utils::useAvx2() ? forward_AVX2 : forward_C; }
BackwardSweep backwardSweep() { return utils::useAvx2() ? backward_AVX2 : backward_C; }
FinishRow finishRow() { return utils::useAvx2() ? finishRow_AVX2 : finishRow_C; }
SkinWeightsRow skinWeightsRow() { return utils::useAvx2() ? skinWeightsRow_AVX2 : skinWeightsRow_C; }

}  // namespace zlk::gpu::metal::shaders::bilateral
