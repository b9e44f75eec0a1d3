/*
 * Scales images one row at a time in plain loops. For bilinear scaling, horizontalRow_C turns
 * source rows into weighted int32 values and verticalRow_C blends two such rows into bytes. Area
 * averaging with fractional cells gives float sums in areaRow_C, which roundToBytesRow_C turns
 * into bytes, while areaBlockRow_C goes from source bytes to target bytes in one call. The rows
 * keep no state and write to buffers the caller has sized; makeAreaGrid sizes its own output.
 */
#include "image/resizer_rows.h"

#include <algorithm>
#include <cmath>

#include "image/resizer_rows_common.h"

namespace zlk::image::resizer_rows {

template <uint32_t Channels>
void horizontalRow_C(const uint8_t* in, int32_t* out, const uint32_t* offsets, const int16_t* weights,
                     uint32_t interpolatedEnd, uint32_t width) {
    horizontalPixels<Channels>(in, out, offsets, weights, 0, interpolatedEnd, width);
}

// The template bodies are in this source file, so other files can link only to the channel counts
// instantiated here.
template void horizontalRow_C<1>(const uint8_t*, int32_t*, const uint32_t*, const int16_t*, uint32_t, uint32_t);
template void horizontalRow_C<3>(const uint8_t*, int32_t*, const uint32_t*, const int16_t*, uint32_t, uint32_t);
template void horizontalRow_C<4>(const uint8_t*, int32_t*, const uint32_t*, const int16_t*, uint32_t, uint32_t);

void verticalRow_C(const int32_t* upper, const int32_t* lower, int16_t upperWeight, int16_t lowerWeight, uint8_t* out,
                   size_t width) {
    // With both rows at 522240 (255 x 2048) and both weights 1024, >> 4 gives 32640, each product
    // >> 16 gives 510, and (510 + 510 + 2) >> 2 is 255.
    verticalValues(upper, lower, upperWeight, lowerWeight, out, 0, width);
}

template <uint32_t Channels>
void areaRow_C(const uint8_t* in, const std::vector<AreaTap>& taps, float* out) {
    size_t tap = 0;
    while (tap < taps.size()) {
        const uint32_t target = taps[tap].target;
        const uint8_t* pixel = in + size_t{taps[tap].source} * Channels;
        float sum[Channels];
        for (uint32_t c = 0; c < Channels; ++c) sum[c] = pixel[c] * taps[tap].weight;
        // Pixels 100 and 200 with weights 0.75 and 0.25 give 75 + 50 = 125.
        for (++tap; tap < taps.size() && taps[tap].target == target; ++tap) {
            pixel = in + size_t{taps[tap].source} * Channels;
            for (uint32_t c = 0; c < Channels; ++c) sum[c] = sum[c] + pixel[c] * taps[tap].weight;
        }
        for (uint32_t c = 0; c < Channels; ++c) out[size_t{target} * Channels + c] = sum[c];
    }
}

void makeAreaGrid(const std::vector<AreaTap>& taps, AreaGrid& grid) {
    grid.perTarget = 0;
    grid.targets = taps.empty() ? 0 : taps.back().target + 1;
    // The longest run of taps sharing a target sets the spacing: runs of 2, 3 and 2 give perTarget
    // 3.
    for (size_t tap = 0; tap < taps.size();) {
        const size_t first = tap;
        while (tap < taps.size() && taps[tap].target == taps[first].target) ++tap;
        grid.perTarget = std::max(grid.perTarget, static_cast<uint32_t>(tap - first));
    }
    // Assigning clears what an earlier plan left in a reused grid, and gives the padding its zero
    // weights.
    grid.sources.assign(size_t{grid.targets} * grid.perTarget, 0);
    grid.weights.assign(size_t{grid.targets} * grid.perTarget, 0.0f);
    for (size_t tap = 0; tap < taps.size();) {
        const uint32_t target = taps[tap].target;
        const size_t at = size_t{target} * grid.perTarget;
        uint32_t k = 0;
        for (; tap < taps.size() && taps[tap].target == target; ++tap, ++k) {
            grid.sources[at + k] = taps[tap].source;
            grid.weights[at + k] = taps[tap].weight;
        }
        // Sources 7, 8 with perTarget 3 become 7, 8, 8, so padding still points at a pixel inside
        // the row.
        for (; k < grid.perTarget; ++k) grid.sources[at + k] = k > 0 ? grid.sources[at + k - 1] : 0;
    }
}

void roundToBytesRow_C(const float* in, uint8_t* out, size_t width) {
    // Clamping comes before the narrowing cast: 255.6 rounds to 256, which the cast alone would
    // wrap to 0.
    for (size_t i = 0; i < width; ++i)
        out[i] = static_cast<uint8_t>(std::clamp(static_cast<int>(std::lrintf(in[i])), 0, 255));
}

template void areaRow_C<1>(const uint8_t*, const std::vector<AreaTap>&, float*);
template void areaRow_C<3>(const uint8_t*, const std::vector<AreaTap>&, float*);
template void areaRow_C<4>(const uint8_t*, const std::vector<AreaTap>&, float*);

template <uint32_t Channels>
void areaBlockRow_C(const uint8_t* in, size_t stride, uint32_t blockX, uint32_t blockY, float scale, uint32_t* sums,
                    uint8_t* out, uint32_t width) {
    const size_t values = size_t{width} * blockX * Channels;
    // The first row is stored, not added, so sums needs no clearing between calls.
    for (size_t i = 0; i < values; ++i) sums[i] = in[i];
    for (uint32_t row = 1; row < blockY; ++row) {
        const uint8_t* line = in + row * stride;
        for (size_t i = 0; i < values; ++i) sums[i] += line[i];
    }
    // For a 3 x 2 block with column sums 300, 310 and 290, 900 x 1/6 gives 150.
    areaBlockPixels<Channels>(sums, blockX, scale, out, 0, width);
}

template void areaBlockRow_C<1>(const uint8_t*, size_t, uint32_t, uint32_t, float, uint32_t*, uint8_t*, uint32_t);
template void areaBlockRow_C<3>(const uint8_t*, size_t, uint32_t, uint32_t, float, uint32_t*, uint8_t*, uint32_t);
template void areaBlockRow_C<4>(const uint8_t*, size_t, uint32_t, uint32_t, float, uint32_t*, uint8_t*, uint32_t);

}  // namespace zlk::image::resizer_rows
