// Row kernels behind applyColorLut and resampleColorLut.
//
// The *_C functions are the definition of the result. Faster variants have the same signature and
// must produce the same bytes; tests run both on random input. The trilinear lookup is:
//   x = (D0 - 1) * (R / 255) (likewise y, z; single-precision float), x0 = trunc(x), x1 = ceil(x),
//   fx = x - x0 (an integer coordinate uses the same entry twice and never reads past the last one);
//   per slice s: a = int((e(x0,y1) - e(x0,y0)) * fy + e(x0,y0)), b likewise for column x1,
//   L(s) = int((b - a) * fx + a); result = int((L(z1) - L(z0)) * fz + L(z0)), int() truncating.
// Each step stays between its two integer ends, so every intermediate is a byte.
#pragma once

#include <cstdint>
#include <vector>

#include "lut/color_lut.h"

namespace zlk::image::lut_rows {

// Byte positions of the colour channels inside a pixel or table entry; alpha is -1 when absent.
struct ChannelLayout {
    int red = 0;
    int green = 1;
    int blue = 2;
    int alpha = -1;
    int bytes = 3;
};

// Layout of bgra8, rgba8, rgb8 or bgr8; any other format gives bytes == 0.
ChannelLayout channelLayout(ImageFormat format);

// Everything a row of applyColorLut needs, fixed for one call.
struct ApplyParams {
    const uint8_t* table = nullptr;  // entries, packed
    uint64_t tableBytes = 0;         // size of the entries block
    LutSize size;                    // all dims >= 1
    ChannelLayout entry;             // the table's entry layout
    ChannelLayout pixel;             // the image's 4-byte pixel layout
    uint16_t sourceWeight = 0;       // J = int((1 - power) * 256)
    uint16_t tableWeight = 256;      // K = int(power * 256)
    bool direct = false;             // 256^3: the entry at R + 256 G + 65536 B, no interpolation
    const uint8_t* cells = nullptr;  // the table as interpolation cells (buildInterpolationCells), or null
};

// Trilinear sample of all bytes of one entry at table coordinates (x, y, z), each within
// 0..dim - 1; writes layout.bytes bytes to out.
void sampleTrilinear(const uint8_t* table, LutSize size, int entryBytes, float x, float y, float z, uint8_t* out);

// Maps `width` 4-byte pixels of src into dst (which may alias src).
void applyRow_C(const uint8_t* src, uint8_t* dst, uint32_t width, const ApplyParams& params);
// Same result; call only when utils::useAvx2(). Any width.
void applyRow_AVX2(const uint8_t* src, uint8_t* dst, uint32_t width, const ApplyParams& params);

// The table rearranged so that one interpolated lookup reads two 16-byte cells instead of eight
// entries. For every entry (x, y, z) of the table, and for one more slice z = D2, a cell holds the
// red of the four entries (x, y), (x, y + 1), (x + 1, y), (x + 1, y + 1) of slice z, then their
// green, then their blue, then four zero bytes; an index past the last along an axis takes the last.
// A lookup at lower corner (x0, y0, z0) reads the cells (x0, y0, z0) and (x0, y0, z0 + 1). That the
// upper indices are clamped, where applyRow_C reads the lower entry twice, does not change a byte:
// the lower index is the last only when the fraction is 0, and a step with fraction 0 gives its
// lower end, int((e1 - e0) * 0 + e0) = e0, whatever the upper one is.
// Cells are 16 bytes each, in x, then y, then z order: D0 * D1 * (D2 + 1) of them.
uint64_t interpolationCellBytes(LutSize size);
// Whether applyCellsRow_AVX2 takes a table of this size: interpolated (not 256^3), and small enough
// that every cell's offset is exact in single precision (below 2^24 bytes; 101^3 entries).
bool interpolationCellsFit(LutSize size);
void buildInterpolationCells(const uint8_t* table, LutSize size, const ChannelLayout& entry, uint8_t* cells);

// Same result as applyRow_C for an interpolated table whose params.cells are set; call only when
// utils::useAvx2() and interpolationCellsFit(params.size). Any width.
void applyCellsRow_AVX2(const uint8_t* src, uint8_t* dst, uint32_t width, const ApplyParams& params);

// One row (fixed y and z) of resampleColorLut: `width` target entries in `target` layout, sampled
// from the source table at xs[i], ys, zs.
struct ResampleParams {
    const uint8_t* table = nullptr;
    LutSize size;
    ChannelLayout source;
    ChannelLayout target;
};
void resampleRow_C(const float* xs, float ys, float zs, uint32_t width, uint8_t* dst, const ResampleParams& params);
// Same result: the y interpolation of every source column is done once per row and shared by the
// target entries between those columns. `columns` is scratch of 2 * size.dim0 * source.bytes bytes.
void resampleRow_Columns(const float* xs, float ys, float zs, uint32_t width, uint8_t* dst,
                         const ResampleParams& params, uint8_t* columns);

// Same result for a whole target table of `target` size: every source slice (blue index) is first
// sampled at every target (x, y), with the y and then the x step, into `slices`; each target entry is
// then one z step between two of those sampled slices. This does the x and y steps once per source
// slice instead of twice per target slice, which pays when the target has more slices than the source
// (expanding 33^3 to 256^3). `slices` is scratch of size.dim2 * target.dim0 * target.dim1 *
// target.bytes bytes.
void resampleSlices(const float* xs, const float* ys, const float* zs, LutSize target, uint8_t* dst,
                    const ResampleParams& params, uint8_t* slices);

// The x step of resampleSlices, planned once for all rows of a call. `column` holds one source row
// (size.dim0 entries in `source` layout, already interpolated along y) followed by one byte 255 and
// kColumnPadding more readable bytes. Target byte j of a row is
//   out[j] = int((column[hi[j]] - column[lo[j]]) * fraction[j] + column[lo[j]])
// where lo/hi are the bytes of the source channel that target channel maps to, in the entries either
// side of xs[i] (both the 255 byte for an alpha the source lacks): the x step of the lookup above.
struct XStepPlan {
    uint32_t bytes = 0;  // target bytes per row: width * target.bytes
    std::vector<uint32_t> lo;
    std::vector<uint32_t> hi;
    std::vector<float> fraction;
    // For the vector row, per 16 target bytes: the offset of a 16-byte window of the column holding
    // every byte they read, and the two byte shuffles of that window that give their lo and hi bytes.
    // Empty when some 16 target bytes read further apart than a window (a table shrunk along x, a
    // sparse expansion, or the 255 byte of a missing alpha far from the colours).
    std::vector<uint32_t> windowStart;
    std::vector<uint8_t> loShuffle;
    std::vector<uint8_t> hiShuffle;
};
inline constexpr uint32_t kColumnPadding = 16;
XStepPlan planXStep(const float* xs, uint32_t width, const ResampleParams& params);
void xStepRow_C(const uint8_t* column, const XStepPlan& plan, uint8_t* out);
// Same result; call only when utils::useAvx2(). Falls back to xStepRow_C when the plan has no windows.
void xStepRow_AVX2(const uint8_t* column, const XStepPlan& plan, uint8_t* out);

// out[i] = int((b[i] - a[i]) * f + a[i]) for i < count: one interpolation step over byte arrays,
// with the arithmetic of the steps above.
void lerpBytes_C(const uint8_t* a, const uint8_t* b, float f, uint8_t* out, uint64_t count);
// Same result; call only when utils::useAvx2().
void lerpBytes_AVX2(const uint8_t* a, const uint8_t* b, float f, uint8_t* out, uint64_t count);

}  // namespace zlk::image::lut_rows
