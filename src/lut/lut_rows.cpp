/*
 * Maps pixels through a colour table and converts tables between sizes and formats, one row or
 * slice at a time, in buffers that the caller owns. Every route interpolates along y, then x, then
 * z and truncates to a byte after each step, so the faster routes must keep that order to match
 * sampleTrilinear byte for byte. The cell builder rearranges a table so that the corners of one
 * interpolation lie side by side. Slice resampling first plans the x step, then samples each
 * source slice and finally blends between slices, using vector kernels when the CPU check allows.
 */
#include "lut/lut_rows.h"
#include "utils/cpu_features.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace zlk::image::lut_rows {

namespace {

// One interpolation step: int((e1 - e0) * f + e0) in single precision, truncated. The result lies
// between e0 and e1, so it is a byte.
inline uint8_t lerpByte(int e0, int e1, float f) {
    // The difference is signed, so falling values work too: from 13 to 10 at 0.5 gives -1.5 + 13 =
    // 11.5, stored as 11.
    return static_cast<uint8_t>(static_cast<int>(static_cast<float>(e1 - e0) * f + static_cast<float>(e0)));
}

// The two neighbouring entries along one axis and the weight of the upper one.
struct AxisSample {
    uint32_t lo;
    uint32_t hi;
    float fraction;
};

// The upper neighbour comes from ceil, not lo + 1, so a whole coordinate uses one entry twice and
// the last position stays inside the table: 2.25 gives 2, 3 and 0.25, while 32.0 in a 33-entry
// axis gives 32, 32 and 0. The coordinate must lie between 0 and the dimension minus 1; nothing
// here limits it.
inline AxisSample axisSample(float coordinate) {
    const int lo = static_cast<int>(coordinate);
    return {static_cast<uint32_t>(lo), static_cast<uint32_t>(static_cast<int>(std::ceil(coordinate))),
            coordinate - static_cast<float>(lo)};
}

}  // namespace

// Byte offsets of red, green, blue and alpha, then the entry size. An alpha of -1 means the format
// has none. Other formats get an entry size of 0, so callers have to reject them before indexing
// with the result.
ChannelLayout channelLayout(ImageFormat format) {
    switch (format) {
        case ImageFormat::bgra8: return {2, 1, 0, 3, 4};
        case ImageFormat::rgba8: return {0, 1, 2, 3, 4};
        case ImageFormat::rgb8: return {0, 1, 2, -1, 3};
        case ImageFormat::bgr8: return {2, 1, 0, -1, 3};
        default: return {0, 0, 0, -1, 0};
    }
}

// Because each step truncates, the order of the axes changes the result. With all fractions 0.5, a
// column of 0 and 2 beside a column of 1 and 1 gives 1 when y goes first, but 0 when x does.
// Entries run fastest along dim0, then dim1, then dim2, and all bytes of an entry are
// interpolated, alpha included.
void sampleTrilinear(const uint8_t* table, LutSize size, int entryBytes, float x, float y, float z, uint8_t* out) {
    const AxisSample sx = axisSample(x);
    const AxisSample sy = axisSample(y);
    const AxisSample sz = axisSample(z);
    const uint64_t rowEntries = size.dim0;
    const uint64_t sliceEntries = uint64_t{size.dim0} * size.dim1;
    const auto entry = [&](uint32_t ix, uint32_t iy, uint32_t iz) {
        return table + (ix + rowEntries * iy + sliceEntries * iz) * static_cast<uint64_t>(entryBytes);
    };
    const uint32_t slices[2] = {sz.lo, sz.hi};
    for (int c = 0; c < entryBytes; ++c) {
        uint8_t sliceValue[2];
        for (int s = 0; s < 2; ++s) {
            const uint8_t a =
                lerpByte(entry(sx.lo, sy.lo, slices[s])[c], entry(sx.lo, sy.hi, slices[s])[c], sy.fraction);
            const uint8_t b =
                lerpByte(entry(sx.hi, sy.lo, slices[s])[c], entry(sx.hi, sy.hi, slices[s])[c], sy.fraction);
            sliceValue[s] = lerpByte(a, b, sx.fraction);
        }
        out[c] = lerpByte(sliceValue[0], sliceValue[1], sz.fraction);
    }
}

// Both pixel layouts must be 4 bytes with an alpha, since out[px.alpha] is written
// unconditionally. A pixel is built in a local array and stored last, so src and dst may be the
// same row.
void applyRow_C(const uint8_t* src, uint8_t* dst, uint32_t width, const ApplyParams& params) {
    const float scaleX = static_cast<float>(params.size.dim0 - 1);
    const float scaleY = static_cast<float>(params.size.dim1 - 1);
    const float scaleZ = static_cast<float>(params.size.dim2 - 1);
    const ChannelLayout& px = params.pixel;
    const ChannelLayout& en = params.entry;
    const uint32_t j = params.sourceWeight;
    const uint32_t k = params.tableWeight;
    for (uint32_t i = 0; i < width; ++i) {
        const uint8_t* p = src + uint64_t{i} * 4;
        const uint32_t r = p[px.red];
        const uint32_t g = p[px.green];
        const uint32_t b = p[px.blue];
        uint8_t entry[4];
        if (params.direct) {
            // Red is the fastest axis and blue the slowest, so the index needs exactly 256 entries
            // on each axis.
            std::memcpy(entry, params.table + (r + 256 * g + 65536 * b) * static_cast<uint64_t>(en.bytes),
                        static_cast<size_t>(en.bytes));
        } else {
            // Dividing by 255 first makes a full channel exactly 1.0, which lands on the last
            // entry. In a 33-entry axis, 128 becomes 32 * 0.50196 = 16.06, between entries 16 and
            // 17.
            sampleTrilinear(params.table, params.size, en.bytes, scaleX * (static_cast<float>(r) / 255.0f),
                            scaleY * (static_cast<float>(g) / 255.0f), scaleZ * (static_cast<float>(b) / 255.0f),
                            entry);
        }
        uint8_t out[4];
        // The weights add up to at most 256, so the shifted sum fits a byte. Both weights are
        // truncated: a power of 0.3 gives 179 and 76, and blending 255 with 255 then yields 65025
        // >> 8 = 254.
        out[px.red] = static_cast<uint8_t>((r * j + entry[en.red] * k) >> 8);
        out[px.green] = static_cast<uint8_t>((g * j + entry[en.green] * k) >> 8);
        out[px.blue] = static_cast<uint8_t>((b * j + entry[en.blue] * k) >> 8);
        out[px.alpha] = p[px.alpha];
        std::memcpy(dst + uint64_t{i} * 4, out, 4);
    }
}

// Each entry takes 16 bytes, and one extra slice is added along z so that the cell one slice
// further on exists even for the last slice. A 33^3 table needs 33 * 33 * 34 * 16 = 592416 bytes.
uint64_t interpolationCellBytes(LutSize size) {
    return uint64_t{size.dim0} * size.dim1 * (uint64_t{size.dim2} + 1) * 16;
}

// Refuses zero dimensions, which would wrap in the builder's "dimension - 1" limits, and cell sets
// above 16 MiB. The largest cube that fits is 101^3.
bool interpolationCellsFit(LutSize size) {
    return size.dim0 >= 1 && size.dim1 >= 1 && size.dim2 >= 1 && size != LutSize{256, 256, 256} &&
           interpolationCellBytes(size) <= (uint64_t{1} << 24);
}

// Cells hold colour only; the table's alpha is dropped. `cells` must have room for
// interpolationCellBytes(size) bytes.
void buildInterpolationCells(const uint8_t* table, LutSize size, const ChannelLayout& entry, uint8_t* cells) {
    const uint32_t dims[3] = {size.dim0, size.dim1, size.dim2};
    const int channels[3] = {entry.red, entry.green, entry.blue};
    // Indices past an edge repeat the last entry. A coordinate on that edge has fraction 0, so the
    // repeated neighbour does not alter the result.
    const auto at = [&](uint32_t x, uint32_t y, uint32_t z) {
        x = std::min(x, dims[0] - 1);
        y = std::min(y, dims[1] - 1);
        z = std::min(z, dims[2] - 1);
        return table + (x + uint64_t{dims[0]} * (y + uint64_t{dims[1]} * z)) * static_cast<uint64_t>(entry.bytes);
    };
    uint8_t* cell = cells;
    for (uint32_t z = 0; z <= dims[2]; ++z) {
        for (uint32_t y = 0; y < dims[1]; ++y) {
            for (uint32_t x = 0; x < dims[0]; ++x, cell += 16) {
                // Corners that differ only in y are adjacent, matching the y step that comes
                // first. The cell stores four reds, four greens and four blues in this order; z
                // neighbours are found in the next slice's cell.
                const uint8_t* corners[4] = {at(x, y, z), at(x, y + 1, z), at(x + 1, y, z), at(x + 1, y + 1, z)};
                for (int c = 0; c < 3; ++c)
                    for (int k = 0; k < 4; ++k) cell[4 * c + k] = corners[k][channels[c]];
                std::memset(cell + 12, 0, 4);
            }
        }
    }
}

namespace {

// Maps channels by meaning, so the two formats may order them differently, and an alpha absent
// from the source becomes opaque.
inline void writeTarget(const uint8_t* sample, uint8_t* out, const ChannelLayout& source, const ChannelLayout& target) {
    out[target.red] = sample[source.red];
    out[target.green] = sample[source.green];
    out[target.blue] = sample[source.blue];
    if (target.alpha >= 0) out[target.alpha] = source.alpha >= 0 ? sample[source.alpha] : 255;
}

}  // namespace

// Does the full eight-corner lookup for every target entry; the positions must already be within
// the source table.
void resampleRow_C(const float* xs, float ys, float zs, uint32_t width, uint8_t* dst, const ResampleParams& params) {
    uint8_t sample[4];
    for (uint32_t i = 0; i < width; ++i) {
        sampleTrilinear(params.table, params.size, params.source.bytes, xs[i], ys, zs, sample);
        writeTarget(sample, dst + uint64_t{i} * static_cast<uint64_t>(params.target.bytes), params.source,
                    params.target);
    }
}

// Gives the same bytes as resampleRow_C with less work when the target row is wider than the
// source. `columns` must hold two source rows, one for each neighbouring z slice.
void resampleRow_Columns(const float* xs, float ys, float zs, uint32_t width, uint8_t* dst,
                         const ResampleParams& params, uint8_t* columns) {
    const AxisSample sy = axisSample(ys);
    const AxisSample sz = axisSample(zs);
    const uint32_t columnCount = params.size.dim0;
    const auto bytes = static_cast<uint32_t>(params.source.bytes);
    const uint64_t rowBytes = uint64_t{columnCount} * bytes;
    const uint64_t sliceBytes = rowBytes * params.size.dim1;
    // The a/b step of the lookup depends only on the column, so each column is interpolated along y
    // once for both slices.
    const uint32_t slices[2] = {sz.lo, sz.hi};
    for (int s = 0; s < 2; ++s) {
        const uint8_t* lo = params.table + sliceBytes * slices[s] + rowBytes * sy.lo;
        const uint8_t* hi = params.table + sliceBytes * slices[s] + rowBytes * sy.hi;
        uint8_t* column = columns + rowBytes * static_cast<uint64_t>(s);
        for (uint64_t c = 0; c < rowBytes; ++c) column[c] = lerpByte(lo[c], hi[c], sy.fraction);
    }
    const uint8_t* slice0 = columns;
    const uint8_t* slice1 = columns + rowBytes;
    uint8_t sample[4];
    for (uint32_t i = 0; i < width; ++i) {
        const AxisSample sx = axisSample(xs[i]);
        const uint64_t lo = uint64_t{sx.lo} * bytes;
        const uint64_t hi = uint64_t{sx.hi} * bytes;
        for (uint32_t c = 0; c < bytes; ++c) {
            const uint8_t v0 = lerpByte(slice0[lo + c], slice0[hi + c], sx.fraction);
            const uint8_t v1 = lerpByte(slice1[lo + c], slice1[hi + c], sx.fraction);
            sample[c] = lerpByte(v0, v1, sz.fraction);
        }
        writeTarget(sample, dst + uint64_t{i} * static_cast<uint64_t>(params.target.bytes), params.source,
                    params.target);
    }
}

void lerpBytes_C(const uint8_t* a, const uint8_t* b, float f, uint8_t* out, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) out[i] = lerpByte(a[i], b[i], f);
}

// Flattens the x step into one source pair and fraction per target byte, so format conversion
// happens in the same pass. For a 33-entry rgb8 axis widened to 256 bgr8 entries, entry 10 sits at
// about 1.255; its first byte is blue, so lo is 1 * 3 + 2 = 5 and hi is 8.
XStepPlan planXStep(const float* xs, uint32_t width, const ResampleParams& params) {
    const auto bytes = static_cast<uint32_t>(params.source.bytes);
    const auto targetBytes = static_cast<uint32_t>(params.target.bytes);
    const uint32_t opaque = params.size.dim0 * bytes;  // the 255 byte after the row
    // Source channel of each target byte, or -1 for an alpha the source lacks.
    int sourceOf[4] = {-1, -1, -1, -1};
    sourceOf[params.target.red] = params.source.red;
    sourceOf[params.target.green] = params.source.green;
    sourceOf[params.target.blue] = params.source.blue;
    if (params.target.alpha >= 0) sourceOf[params.target.alpha] = params.source.alpha;

    XStepPlan plan;
    plan.bytes = width * targetBytes;
    plan.lo.resize(plan.bytes);
    plan.hi.resize(plan.bytes);
    plan.fraction.resize(plan.bytes);
    for (uint32_t x = 0; x < width; ++x) {
        const AxisSample sx = axisSample(xs[x]);
        for (uint32_t c = 0; c < targetBytes; ++c) {
            const uint32_t j = x * targetBytes + c;
            const bool constant = sourceOf[c] < 0;
            // Both ends point at the same 255 byte, so a missing alpha comes out as 255 whatever
            // the fraction.
            plan.lo[j] = constant ? opaque : sx.lo * bytes + static_cast<uint32_t>(sourceOf[c]);
            plan.hi[j] = constant ? opaque : sx.hi * bytes + static_cast<uint32_t>(sourceOf[c]);
            plan.fraction[j] = sx.fraction;
        }
    }
    // Only full blocks of 16 target bytes get shuffles; a remainder is described by lo, hi and
    // fraction alone.
    const uint32_t blocks = plan.bytes / 16;
    std::vector<uint32_t> starts(blocks);
    std::vector<uint8_t> loShuffle(uint64_t{blocks} * 16);
    std::vector<uint8_t> hiShuffle(uint64_t{blocks} * 16);
    for (uint32_t b = 0; b < blocks; ++b) {
        const auto lo = plan.lo.begin() + 16 * b;
        const auto hi = plan.hi.begin() + 16 * b;
        // Offsets count from the lowest byte the block reads, and all must be below 16. A 33-entry
        // rgb8 source with an added alpha fails at once: the first block starts at 0 but its 255
        // byte is at 99.
        const uint32_t start = std::min(*std::min_element(lo, lo + 16), *std::min_element(hi, hi + 16));
        for (uint32_t i = 0; i < 16; ++i) {
            const uint32_t loAt = lo[i] - start;
            const uint32_t hiAt = hi[i] - start;
            if (loAt >= 16 || hiAt >= 16) return plan;  // too far apart for one window: no vector row
            loShuffle[16 * b + i] = static_cast<uint8_t>(loAt);
            hiShuffle[16 * b + i] = static_cast<uint8_t>(hiAt);
        }
        starts[b] = start;
    }
    // Stored only after every block has fitted, so the plan never carries shuffles for part of a
    // row.
    plan.windowStart = std::move(starts);
    plan.loShuffle = std::move(loShuffle);
    plan.hiShuffle = std::move(hiShuffle);
    return plan;
}

// `column` must extend one byte past the source row, holding 255, if the plan fills in an alpha.
void xStepRow_C(const uint8_t* column, const XStepPlan& plan, uint8_t* out) {
    for (uint32_t j = 0; j < plan.bytes; ++j)
        out[j] = lerpByte(column[plan.lo[j]], column[plan.hi[j]], plan.fraction[j]);
}

// `slices` must hold one target-sized plane per source slice. Going from 33 to 256 slices, the y
// and x steps run for 33 planes instead of for two neighbours of each of 256.
void resampleSlices(const float* xs, const float* ys, const float* zs, LutSize target, uint8_t* dst,
                    const ResampleParams& params, uint8_t* slices) {
    const auto bytes = static_cast<uint32_t>(params.source.bytes);
    const auto targetBytes = static_cast<uint64_t>(params.target.bytes);
    const uint64_t rowBytes = uint64_t{params.size.dim0} * bytes;
    const uint64_t sliceBytes = rowBytes * params.size.dim1;
    // Sampled slices are kept in the target's layout: channels are interpolated independently, so
    // mapping them first gives the same bytes, and the last step is then one pass over plain bytes.
    const uint64_t plane = uint64_t{target.dim0} * target.dim1 * targetBytes;
    const XStepPlan plan = planXStep(xs, target.dim0, params);
    const bool avx2 = utils::useAvx2();
    const auto lerp = avx2 ? lerpBytes_AVX2 : lerpBytes_C;
    const auto xStep = avx2 ? xStepRow_AVX2 : xStepRow_C;
    // The lerp overwrites just the first rowBytes bytes, so the 255 behind them survives for every
    // row; the padding extends the buffer for windows that start near the row's end.
    std::vector<uint8_t> column(rowBytes + 1 + kColumnPadding, 255);
    for (uint32_t k = 0; k < params.size.dim2; ++k) {
        uint8_t* out = slices + plane * k;
        for (uint32_t y = 0; y < target.dim1; ++y, out += plan.bytes) {
            const AxisSample sy = axisSample(ys[y]);
            const uint8_t* lo = params.table + sliceBytes * k + rowBytes * sy.lo;
            const uint8_t* hi = params.table + sliceBytes * k + rowBytes * sy.hi;
            lerp(lo, hi, sy.fraction, column.data(), rowBytes);
            xStep(column.data(), plan, out);
        }
    }
    for (uint32_t z = 0; z < target.dim2; ++z) {
        const AxisSample sz = axisSample(zs[z]);
        // The z step comes last and needs both neighbouring planes complete, hence the separate
        // loop. On a whole position both are the same plane and the fraction is 0, which copies
        // it.
        lerp(slices + plane * sz.lo, slices + plane * sz.hi, sz.fraction, dst + plane * z, plane);
    }
}

}  // namespace zlk::image::lut_rows
