#include "lut/lut_ops.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "lut/lut_rows.h"
#include "utils/cpu_features.h"

namespace zlk::image {

namespace {

using lut_rows::ChannelLayout;
using lut_rows::channelLayout;

// Blend weights; powers outside 0..1 (including NaN) are limited to that range so that
// J + K never exceeds 256 and every channel stays a byte.
void blendWeights(float power, uint16_t& sourceWeight, uint16_t& tableWeight) {
    const float p = power > 0.0f ? std::min(power, 1.0f) : 0.0f;
    sourceWeight = static_cast<uint16_t>(static_cast<int>((1.0f - p) * 256.0f));
    tableWeight = static_cast<uint16_t>(static_cast<int>(p * 256.0f));
}

bool avx2Usable(const lut_rows::ApplyParams& params) {
    const bool available = utils::useAvx2();
    // The vector kernel indexes with 32-bit offsets and reads 3-byte entries as 4-byte words.
    return available && params.tableBytes >= 4 &&
           params.tableBytes < static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
}

// The interpolation cells of the last two tables this thread applied (a frame may apply a low-light
// and a colour table), each with a copy of the table it was built from. Tables change every few
// seconds at most, and building the cells of a 33^3 table costs a good share of a frame's lookups,
// while comparing the table with the copy reads 140 KB. Threads that never apply an interpolated
// table hold nothing.
struct CellsOfTable {
    std::vector<uint8_t> table;
    LutSize size;
    ImageFormat format = ImageFormat::none;
    std::vector<uint8_t> cells;
};

const uint8_t* cellsFor(const ColorLUT& lut, const ChannelLayout& entry) {
    thread_local std::array<CellsOfTable, 2> kept;
    thread_local size_t lastUsed = 0;
    for (size_t i = 0; i < kept.size(); ++i) {
        const CellsOfTable& c = kept[i];
        if (c.size == lut.size() && c.format == lut.format() && c.table.size() == lut.byteCount() &&
            std::memcmp(c.table.data(), lut.data(), c.table.size()) == 0) {
            lastUsed = i;
            return c.cells.data();
        }
    }
    lastUsed = 1 - lastUsed;
    CellsOfTable& c = kept[lastUsed];
    c.table.assign(lut.data(), lut.data() + lut.byteCount());
    c.size = lut.size();
    c.format = lut.format();
    c.cells.resize(lut_rows::interpolationCellBytes(lut.size()));
    lut_rows::buildInterpolationCells(lut.data(), lut.size(), entry, c.cells.data());
    return c.cells.data();
}

// Sample positions along one target axis: (S - 1) * (i * (1 / max(1, T - 1))). With the rounded
// reciprocal the last position is S - 1 for every axis length up to 65536 (checked exhaustively);
// the limit only guarantees the lookup never reads past the table.
std::vector<float> resamplePositions(uint32_t sourceDim, uint32_t targetDim) {
    std::vector<float> positions(targetDim);
    const float step = 1.0f / static_cast<float>(std::max(1u, targetDim - 1));
    const auto last = static_cast<float>(sourceDim - 1);
    for (uint32_t i = 0; i < targetDim; ++i) positions[i] = std::min(last * (static_cast<float>(i) * step), last);
    return positions;
}

}  // namespace

void applyColorLut(const Image& src, Image& dst, const ColorLUT& lut, float power) {
    dst.ensure(src.size(), src.format());
    if (src.format() != ImageFormat::bgra8 && src.format() != ImageFormat::rgba8)
        throw std::invalid_argument("Unsupported format");
    if (src.empty()) return;
    if (lut.empty()) {
        // No table: the colours stay as they are.
        if (dst.data() != src.data())
            copyPlane(src.data(), src.stride(), dst.data(), dst.stride(), src.rowBytes(), src.height());
        return;
    }
    if (!isLutFormat(lut.format())) throw std::invalid_argument("Unsupported LUT format");

    lut_rows::ApplyParams params;
    params.table = lut.data();
    params.tableBytes = lut.byteCount();
    params.size = lut.size();
    params.entry = channelLayout(lut.format());
    params.pixel = channelLayout(src.format());
    blendWeights(power, params.sourceWeight, params.tableWeight);
    params.direct = lut.size() == LutSize{256, 256, 256};

    auto row = lut_rows::applyRow_C;
    if (avx2Usable(params) && !params.direct && lut_rows::interpolationCellsFit(params.size)) {
        params.cells = cellsFor(lut, params.entry);
        row = lut_rows::applyCellsRow_AVX2;
    } else if (avx2Usable(params)) {
        row = lut_rows::applyRow_AVX2;
    }
    for (uint32_t y = 0; y < src.height(); ++y) row(src.row(y), dst.row(y), src.width(), params);
}

void resampleColorLut(const ColorLUT& src, ColorLUT& dst, LutSize size, ImageFormat format) {
    const bool sizeGiven = size != LutSize{};
    if (src.empty() || (!sizeGiven && dst.empty())) return;
    const LutSize targetSize = sizeGiven ? size : src.size();
    const ImageFormat targetFormat = format != ImageFormat::none ? format : (dst.empty() ? src.format() : dst.format());
    dst.ensure(targetSize, targetFormat);
    if (!isLutFormat(src.format()) || !isLutFormat(targetFormat)) throw std::invalid_argument("Unsupported src format");
    if (dst.empty()) return;

    lut_rows::ResampleParams params;
    params.table = src.data();
    params.size = src.size();
    params.source = channelLayout(src.format());
    params.target = channelLayout(targetFormat);

    const std::vector<float> xs = resamplePositions(src.dim0(), targetSize.dim0);
    const std::vector<float> ys = resamplePositions(src.dim1(), targetSize.dim1);
    const std::vector<float> zs = resamplePositions(src.dim2(), targetSize.dim2);
    if (targetSize.dim2 > src.dim2()) {
        // Expanding: sample each source slice once, then interpolate between the sampled slices.
        std::vector<uint8_t> slices(uint64_t{src.dim2()} * targetSize.dim0 * targetSize.dim1 *
                                    static_cast<uint64_t>(params.target.bytes));
        lut_rows::resampleSlices(xs.data(), ys.data(), zs.data(), targetSize, dst.data(), params, slices.data());
        return;
    }
    std::vector<uint8_t> columns(2 * uint64_t{src.dim0()} * static_cast<uint64_t>(params.source.bytes));
    const uint64_t rowBytes = uint64_t{targetSize.dim0} * static_cast<uint64_t>(params.target.bytes);
    uint8_t* out = dst.data();
    for (uint32_t z = 0; z < targetSize.dim2; ++z) {
        for (uint32_t y = 0; y < targetSize.dim1; ++y) {
            lut_rows::resampleRow_Columns(xs.data(), ys[y], zs[z], targetSize.dim0, out, params, columns.data());
            out += rowBytes;
        }
    }
}

void fillIdentityLut(uint8_t* bytes, LutSize size, ImageFormat format) {
    if (bytes == nullptr || size.dim0 == 0 || size.dim1 == 0 || size.dim2 == 0) return;
    if (!isLutFormat(format)) throw std::invalid_argument("Unsupported pixel Format");
    const ChannelLayout layout = channelLayout(format);
    const uint32_t divisor[3] = {std::max(1u, size.dim0 - 1), std::max(1u, size.dim1 - 1), std::max(1u, size.dim2 - 1)};
    uint8_t* out = bytes;
    for (uint32_t b = 0; b < size.dim2; ++b) {
        for (uint32_t g = 0; g < size.dim1; ++g) {
            for (uint32_t r = 0; r < size.dim0; ++r) {
                out[layout.red] = static_cast<uint8_t>(r * 255u / divisor[0]);
                out[layout.green] = static_cast<uint8_t>(g * 255u / divisor[1]);
                out[layout.blue] = static_cast<uint8_t>(b * 255u / divisor[2]);
                if (layout.alpha >= 0) out[layout.alpha] = 255;
                out += layout.bytes;
            }
        }
    }
}

}  // namespace zlk::image
