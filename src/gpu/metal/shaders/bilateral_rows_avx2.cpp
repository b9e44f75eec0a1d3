// AVX2 sweeps of the bilateral recursions: lane j of every vector is recursion j. Colours are
// turned from four floats per lane into one vector per channel on the way in and back on the way
// out; the range weight is a gather from the table. Same operations, same order as Recursion.
#include "gpu/metal/shaders/bilateral_rows.h"
#include "gpu/metal/shaders/shader_math.h"
#include "utils/cpu_features.h"

#if ZLK_X86
#include <immintrin.h>
#endif

namespace zlk::gpu::metal::shaders::bilateral {

#if ZLK_X86

namespace {

// One colour of every lane, a vector per channel.
struct Channels {
    // In the order r, g, b, a; element j belongs to lane first + j.
    __m256 c[4];
};

// Floats in one 256-bit vector. Two vectors must make up exactly kLanes, since the two-vector
// sweeps load and store the whole of Lanes.
constexpr uint32_t kVector = 8;

// The k-th colours of lanes first .. first + 7, as vectors (r0..r7), (g0..g7),
// (b0..b7), (a0..a7).
ZLK_TARGET_AVX2 inline Channels load(const LanePointers<const Color>& p, uint32_t k, uint32_t first) {
    const Color* q = &p.at(first, k);
    // An aligned load, so the colours must lie on 16-byte boundaries. The lanes may be any
    // distance apart, which serves both rows below each other and neighbouring columns.
    auto colour = [&](uint32_t j) { return _mm_load_ps(&q[ptrdiff_t{j} * p.across].r); };
    // Lane j + 4 goes into the upper half beside lane j because the unpacks and shuffles below
    // work within 128-bit halves; this pairing makes the result run from lane 0 to lane 7 without
    // a further permute.
    const __m256 t0 = _mm256_set_m128(colour(4), colour(0)), t1 = _mm256_set_m128(colour(5), colour(1));
    const __m256 t2 = _mm256_set_m128(colour(6), colour(2)), t3 = _mm256_set_m128(colour(7), colour(3));
    // The lower half of rg01 is now r0 r1 g0 g1 and that of ba01 is b0 b1 a0 a1; the upper halves
    // hold the same for lanes 4 and 5.
    const __m256 rg01 = _mm256_unpacklo_ps(t0, t1), ba01 = _mm256_unpackhi_ps(t0, t1);
    const __m256 rg23 = _mm256_unpacklo_ps(t2, t3), ba23 = _mm256_unpackhi_ps(t2, t3);
    // 0x44 joins the lower pairs of both inputs (r0 r1 with r2 r3), 0xEE the upper pairs (g0 g1
    // with g2 g3).
    return {{_mm256_shuffle_ps(rg01, rg23, 0x44), _mm256_shuffle_ps(rg01, rg23, 0xEE),
             _mm256_shuffle_ps(ba01, ba23, 0x44), _mm256_shuffle_ps(ba01, ba23, 0xEE)}};
}

// The inverse of load: turns the channel vectors back into whole colours and writes them to the
// k-th place of lanes first .. first + 7. It writes all eight, so a group with fewer lanes must
// not come here.
ZLK_TARGET_AVX2 inline void store(const Channels& v, const LanePointers<Color>& p, uint32_t k, uint32_t first) {
    Color* q = &p.at(first, k);
    const ptrdiff_t a = p.across;
    // The digits name lanes: the lower half of rg01 is r0 g0 r1 g1 and that of rg23 is r2 g2 r3
    // g3.
    const __m256 rg01 = _mm256_unpacklo_ps(v.c[0], v.c[1]), rg23 = _mm256_unpackhi_ps(v.c[0], v.c[1]);
    const __m256 ba01 = _mm256_unpacklo_ps(v.c[2], v.c[3]), ba23 = _mm256_unpackhi_ps(v.c[2], v.c[3]);
    // Each t holds two whole colours, lane 0 and lane 4 in t0, lane 1 and lane 5 in t1, and so on;
    // hence the lower halves are stored to lanes 0 to 3 and the upper ones to lanes 4 to 7.
    const __m256 t0 = _mm256_shuffle_ps(rg01, ba01, 0x44), t1 = _mm256_shuffle_ps(rg01, ba01, 0xEE);
    const __m256 t2 = _mm256_shuffle_ps(rg23, ba23, 0x44), t3 = _mm256_shuffle_ps(rg23, ba23, 0xEE);
    _mm_store_ps(&q[0].r, _mm256_castps256_ps128(t0));
    _mm_store_ps(&q[a].r, _mm256_castps256_ps128(t1));
    _mm_store_ps(&q[2 * a].r, _mm256_castps256_ps128(t2));
    _mm_store_ps(&q[3 * a].r, _mm256_castps256_ps128(t3));
    _mm_store_ps(&q[4 * a].r, _mm256_extractf128_ps(t0, 1));
    _mm_store_ps(&q[5 * a].r, _mm256_extractf128_ps(t1, 1));
    _mm_store_ps(&q[6 * a].r, _mm256_extractf128_ps(t2, 1));
    _mm_store_ps(&q[7 * a].r, _mm256_extractf128_ps(t3, 1));
}

// The recursions' state in registers.
struct State {
    __m256 den, weight;
    Channels num, prev;
};

// Lanes first .. first + 7.
ZLK_TARGET_AVX2 inline State loadState(const Lanes& s, uint32_t first) {
    State v;
    // The aligned loads hold because Lanes is aligned to 32 bytes, its arrays are 64 bytes long
    // and first is 0 or 8.
    v.den = _mm256_load_ps(s.den + first);
    v.weight = _mm256_load_ps(s.weight + first);
    for (int ch = 0; ch < 4; ++ch) {
        v.num.c[ch] = _mm256_load_ps(s.num[ch] + first);
        v.prev.c[ch] = _mm256_load_ps(s.prev[ch] + first);
    }
    return v;
}

// Puts the registers back into Lanes, so that the next piece of the sweep, turn, or a plain sweep
// can carry on from them.
ZLK_TARGET_AVX2 inline void storeState(const State& v, Lanes& s, uint32_t first) {
    _mm256_store_ps(s.den + first, v.den);
    _mm256_store_ps(s.weight + first, v.weight);
    for (int ch = 0; ch < 4; ++ch) {
        _mm256_store_ps(s.num[ch] + first, v.num.c[ch]);
        _mm256_store_ps(s.prev[ch] + first, v.prev.c[ch]);
    }
}

// table[d(c, prev)] of every lane.
ZLK_TARGET_AVX2 inline __m256 rangeWeight(const float* table, const Channels& c, const Channels& prev) {
    // Clearing the sign bit gives the absolute value, as fabs does in the scalar code.
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 dr = _mm256_and_ps(_mm256_sub_ps(c.c[0], prev.c[0]), magnitude);
    const __m256 dg = _mm256_and_ps(_mm256_sub_ps(c.c[1], prev.c[1]), magnitude);
    const __m256 db = _mm256_and_ps(_mm256_sub_ps(c.c[2], prev.c[2]), magnitude);
    // The cap keeps the index inside the table's 256 entries. Differences of 3.7, 12.9 and 8 give
    // d = 12.9 and index 12; a difference of 300 gives 255.
    const __m256 d = _mm256_min_ps(_mm256_max_ps(_mm256_max_ps(dr, dg), db), _mm256_set1_ps(255.0f));
    return _mm256_i32gather_ps(table, _mm256_cvttps_epi32(d), 4);
}

// num * (1 / den), or c where den is 0.
ZLK_TARGET_AVX2 inline Channels quotient(const Channels& num, __m256 den, const Channels& c) {
    // False for a den of 0 or NaN, so those lanes take c, as the scalar den > 0 test does.
    const __m256 positive = _mm256_cmp_ps(den, _mm256_setzero_ps(), _CMP_GT_OQ);
    // Computed for all lanes, also where den is 0; the blend below discards the infinite or NaN
    // products from there.
    const __m256 reciprocal = _mm256_div_ps(_mm256_set1_ps(1.0f), den);
    Channels q;
    for (int ch = 0; ch < 4; ++ch) q.c[ch] = _mm256_blendv_ps(c.c[ch], _mm256_mul_ps(num.c[ch], reciprocal), positive);
    return q;
}

// Sweeps of Vectors x 8 lanes from lane 0: the vectors' recursions are independent, so running
// two in one loop lets one's division and gather wait while the other's go on.
template <uint32_t Vectors>
ZLK_TARGET_AVX2 void forwardVectors(Lanes& state, const LanePointers<const Color>& in, const LanePointers<Color>& out,
                                    uint32_t count, const Weights& weights) {
    // A local copy for the length of the loop; Lanes is out of date until storeState at the end.
    State s[Vectors];
    for (uint32_t v = 0; v < Vectors; ++v) s[v] = loadState(state, v * kVector);
    const __m256 alpha = _mm256_set1_ps(weights.alpha);
    for (uint32_t k = 0; k < count; ++k) {
        for (uint32_t v = 0; v < Vectors; ++v) {
            const Channels c = load(in, k, v * kVector);
            // The weight comes first, against the previous output, and both den and num use it.
            // With alpha 0.25, den 1, num and prev 100, c 130 and a table weight of 0.5, den
            // becomes 0.75, num 50 + 32.5 = 82.5 and prev 110.
            s[v].weight = rangeWeight(weights.table, c, s[v].prev);
            s[v].den = _mm256_add_ps(alpha, _mm256_mul_ps(s[v].weight, s[v].den));
            for (int ch = 0; ch < 4; ++ch)
                s[v].num.c[ch] =
                    _mm256_add_ps(_mm256_mul_ps(s[v].num.c[ch], s[v].weight), _mm256_mul_ps(c.c[ch], alpha));
            s[v].prev = quotient(s[v].num, s[v].den, c);
            store(s[v].prev, out, k, v * kVector);
        }
    }
    for (uint32_t v = 0; v < Vectors; ++v) storeState(s[v], state, v * kVector);
}

// The second sweep over the same lanes. Unlike the first, it updates den and num with the weight
// left by the previous position, and only then looks up a new one. turn must have cleared the
// weights before the first call.
template <uint32_t Vectors>
ZLK_TARGET_AVX2 void backwardVectors(Lanes& state, const LanePointers<const Color>& in,
                                     const LanePointers<const Color>& first, const LanePointers<Color>& out,
                                     uint32_t count, const Weights& weights) {
    State s[Vectors];
    for (uint32_t v = 0; v < Vectors; ++v) s[v] = loadState(state, v * kVector);
    const __m256 alpha = _mm256_set1_ps(weights.alpha), half = _mm256_set1_ps(0.5f);
    for (uint32_t k = 0; k < count; ++k) {
        for (uint32_t v = 0; v < Vectors; ++v) {
            const Channels c = load(in, k, v * kVector);
            // Continuing from den 0.75, num 82.5 and weight 0.5 with c 90 and alpha 0.25: den
            // becomes 0.625, num 22.5 + 41.25 = 63.75 and the quotient 102. A first-sweep output
            // of 110 then gives prev 106.
            s[v].den = _mm256_add_ps(alpha, _mm256_mul_ps(s[v].weight, s[v].den));
            for (int ch = 0; ch < 4; ++ch)
                s[v].num.c[ch] =
                    _mm256_add_ps(_mm256_mul_ps(c.c[ch], alpha), _mm256_mul_ps(s[v].num.c[ch], s[v].weight));
            // Must stay between the num update, which needs the old weight, and the prev update,
            // which would replace the output c is compared with.
            s[v].weight = rangeWeight(weights.table, c, s[v].prev);
            const Channels q = quotient(s[v].num, s[v].den, c);
            // Loaded before the store below, so out may be the same memory as first.
            const Channels f = load(first, k, v * kVector);
            for (int ch = 0; ch < 4; ++ch) s[v].prev.c[ch] = _mm256_mul_ps(_mm256_add_ps(f.c[ch], q.c[ch]), half);
            store(s[v].prev, out, k, v * kVector);
        }
    }
    for (uint32_t v = 0; v < Vectors; ++v) storeState(s[v], state, v * kVector);
}

}  // namespace

// 16 lanes as two vectors; 8 to 15 as one vector and the rest plain; fewer plain.
ZLK_TARGET_AVX2 void forward_AVX2(Lanes& state, LanePointers<const Color> in, LanePointers<Color> out, uint32_t count,
                                  const Weights& weights, uint32_t lanes) {
    if (lanes == 2 * kVector) return forwardVectors<2>(state, in, out, count, weights);
    // A vector would read and write eight lanes, beyond the ones the caller has.
    if (lanes < kVector) return forward_C(state, in, out, count, weights, lanes);
    forwardVectors<1>(state, in, out, count, weights);
    // With 11 lanes the vector does 0 to 7 and this does 8, 9 and 10; with exactly 8 the range is
    // empty.
    forwardLanes_C(state, in, out, count, weights, kVector, lanes);
}

// Splits the lanes as forward_AVX2 does.
ZLK_TARGET_AVX2 void backward_AVX2(Lanes& state, LanePointers<const Color> in, LanePointers<const Color> first,
                                   LanePointers<Color> out, uint32_t count, const Weights& weights, uint32_t lanes) {
    if (lanes == 2 * kVector) return backwardVectors<2>(state, in, first, out, count, weights);
    if (lanes < kVector) return backward_C(state, in, first, out, count, weights, lanes);
    backwardVectors<1>(state, in, first, out, count, weights);
    backwardLanes_C(state, in, first, out, count, weights, kVector, lanes);
}

// Two positions per vector (channels r, g, b, a of the first, then of the second).
ZLK_TARGET_AVX2 void finishRow_AVX2(Color* b, const Color* smooth, const float* weight, uint32_t count) {
    const __m256 one = _mm256_set1_ps(1.0f), two = _mm256_set1_ps(2.0f), half = _mm256_set1_ps(0.5f);
    const __m256 scale = _mm256_set1_ps(255.0f);
    uint32_t i = 0;
    for (; i + 2 <= count; i += 2) {
        // Unaligned, because a Color is 16 bytes and the row may start at one that is not on a
        // 32-byte boundary.
        const __m256 c = _mm256_loadu_ps(&b[i].r), s = _mm256_loadu_ps(&smooth[i].r);
        // h = S / 255 + 0.5 - b, alpha 1.
        __m256 h = _mm256_sub_ps(_mm256_add_ps(_mm256_div_ps(s, scale), half), c);
        // Bits 3 and 7 of 0x88 pick the alpha elements of the two texels, replacing the computed
        // value with 1.
        h = _mm256_blend_ps(h, one, 0x88);
        const __m256 low = _mm256_mul_ps(_mm256_mul_ps(two, c), h);
        const __m256 high =
            _mm256_sub_ps(one, _mm256_mul_ps(_mm256_mul_ps(two, _mm256_sub_ps(one, c)), _mm256_sub_ps(one, h)));
        // Both overlay branches have been computed; low is taken where c <= 0.5, channel by
        // channel.
        const __m256 o = _mm256_blendv_ps(high, low, _mm256_cmp_ps(c, half, _CMP_LE_OQ));
        // The second argument fills the lower half, so weight[i] meets texel i and weight[i + 1]
        // the texel after it.
        const __m256 w = _mm256_set_m128(_mm_set1_ps(weight[i + 1]), _mm_set1_ps(weight[i]));
        _mm256_storeu_ps(&b[i].r, _mm256_add_ps(c, _mm256_mul_ps(_mm256_sub_ps(o, c), w)));
    }
    // An odd count leaves one texel for the plain version.
    if (i < count) finishRow_C(b + i, smooth + i, weight + i, count - i);
}

namespace {

// srgbToLinearOfTexel of eight channels.
ZLK_TARGET_AVX2 inline __m256 linearOfTexels(const float* table, __m256 c) {
    // Adding 0.5 before truncation rounds to the nearest entry: 0.5 gives 128, and 1 gives 255.5
    // and so 255. The gather checks no bounds, so channels are expected within 0..1.
    const __m256 index = _mm256_add_ps(_mm256_mul_ps(c, _mm256_set1_ps(255.0f)), _mm256_set1_ps(0.5f));
    return _mm256_i32gather_ps(table, _mm256_cvttps_epi32(index), 4);
}

ZLK_TARGET_AVX2 inline __m256 times(float k, __m256 v) { return _mm256_mul_ps(_mm256_set1_ps(k), v); }

}  // namespace

// linearRgb2xyz's X, Y and Z of eight texels at once, as isSkin computes them.
ZLK_TARGET_AVX2 void skinWeightsRow_AVX2(const Color* b, const float* m, float person, float skinTone, uint32_t count,
                                         float* weight) {
    // Depends on skinTone alone, so it is asked once for the row. When it is false, only the matte
    // narrows the candidates.
    const bool ordered = skinNeedsOrderedXyz(skinTone);
    const float* table = srgbToLinearTable();
    const __m256 threshold = _mm256_set1_ps(person);
    uint32_t i = 0;
    for (; i + kVector <= count; i += kVector) {
        __m256 candidates = _mm256_cmp_ps(_mm256_loadu_ps(m + i), threshold, _CMP_GE_OQ);
        if (_mm256_movemask_ps(candidates) == 0) {
            // The zeros must be written even here, since the caller's array need not be cleared
            // beforehand.
            _mm256_storeu_ps(weight + i, _mm256_setzero_ps());
            continue;
        }
        if (ordered) {
            // Across 1 makes the eight lanes eight neighbouring texels; step is unused with k = 0.
            const Channels c = load(LanePointers<const Color>{b + i, 1, 0}, 0, 0);
            const __m256 lr = linearOfTexels(table, c.c[0]), lg = linearOfTexels(table, c.c[1]),
                         lb = linearOfTexels(table, c.c[2]);
            const __m256 x = times(
                1.0517578f, _mm256_add_ps(_mm256_add_ps(times(0.4124f, lr), times(0.3576f, lg)), times(0.1805f, lb)));
            const __m256 y = _mm256_add_ps(_mm256_add_ps(times(0.2126f, lr), times(0.7152f, lg)), times(0.0722f, lb));
            const __m256 z = times(
                0.91845703f, _mm256_add_ps(_mm256_add_ps(times(0.0193f, lr), times(0.1192f, lg)), times(0.9505f, lb)));
            // Keeps a texel only if X > Y and Y > Z, both strict. Texels dropped here are not
            // looked at again, so these sums have to agree with those in isSkin, or the result
            // would differ from skinWeightsRow_C.
            candidates = _mm256_and_ps(candidates,
                                       _mm256_and_ps(_mm256_cmp_ps(x, y, _CMP_GT_OQ), _mm256_cmp_ps(y, z, _CMP_GT_OQ)));
        }
        // Sets all eight to 0 first; the loop then visits just the candidates.
        _mm256_storeu_ps(weight + i, _mm256_setzero_ps());
        // Clears the lowest set bit each round: a mask of 00100100 gives j = 2, then j = 5, then
        // ends. The test for 0 also keeps __builtin_ctz from getting 0, for which it is undefined.
        for (uint32_t bits = uint32_t(_mm256_movemask_ps(candidates)); bits != 0; bits &= bits - 1) {
            const uint32_t j = uint32_t(__builtin_ctz(bits));
            weight[i + j] = isSkin(b[i + j], skinTone) ? 1.0f : 0.0f;
        }
    }
    // The last 1 to 7 texels.
    if (i < count) skinWeightsRow_C(b + i, m + i, person, skinTone, count - i, weight + i);
}

#else

// Without ZLK_X86 the `_AVX2` names must still be defined, because the functions that choose a
// version refer to them; here they pass straight on to the plain code.
void skinWeightsRow_AVX2(const Color* b, const float* m, float person, float skinTone, uint32_t count, float* weight) {
    skinWeightsRow_C(b, m, person, skinTone, count, weight);
}

void finishRow_AVX2(Color* b, const Color* smooth, const float* weight, uint32_t count) {
    finishRow_C(b, smooth, weight, count);
}

void forward_AVX2(Lanes& state, LanePointers<const Color> in, LanePointers<Color> out, uint32_t count,
                  const Weights& weights, uint32_t lanes) {
    forward_C(state, in, out, count, weights, lanes);
}

void backward_AVX2(Lanes& state, LanePointers<const Color> in, LanePointers<const Color> first, LanePointers<Color> out,
                   uint32_t count, const Weights& weights, uint32_t lanes) {
    backward_C(state, in, first, out, count, weights, lanes);
}

#endif

}  // namespace zlk::gpu::metal::shaders::bilateral
