#include "yuv_matrix.h"

#include <algorithm>
#include <cmath>

namespace zlk::platform::obs {
namespace {

// Tables hold levels in 1/65536; each output's tables carry its offset and half a level between
// them, so the shifted sum is rounded. Entries are 64-bit, which holds any matrix plausible() lets
// through.
constexpr int kShift = 16;
constexpr double kOne = 65536.0;
constexpr int64_t kHalf = int64_t{1} << (kShift - 1);

// Rows R, G, B over (Y, U, V) in 0..1, and each row's offset; or the inverse: rows Y, U, V over
// (R, G, B) in 0..1.
struct Affine {
    double m[3][3];
    double offset[3];
};

Affine affineOf(const float* matrix) {
    Affine a{};
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) a.m[row][column] = matrix[4 * row + column];
        a.offset[row] = matrix[4 * row + 3];
    }
    return a;
}

// Entries past a million are no colour matrix (and would not fit the tables).
bool plausible(const Affine& a) {
    for (int row = 0; row < 3; ++row) {
        if (!std::isfinite(a.offset[row]) || std::abs(a.offset[row]) > 1e6) return false;
        for (int column = 0; column < 3; ++column)
            if (!std::isfinite(a.m[row][column]) || std::abs(a.m[row][column]) > 1e6) return false;
    }
    return true;
}

// The inverse through the adjugate; false when the matrix has none worth using.
bool invert(const Affine& a, Affine& inverse) {
    const auto& m = a.m;
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    if (!std::isfinite(det) || std::abs(det) < 1e-6) return false;
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 3; ++column) {
            // The cofactor of m[column][row], by cyclic indices (which carry the sign).
            const int r1 = (column + 1) % 3, r2 = (column + 2) % 3;
            const int c1 = (row + 1) % 3, c2 = (row + 2) % 3;
            inverse.m[row][column] = (m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1]) / det;
        }
    // yuv = inverse.m (rgb - offset)
    for (int row = 0; row < 3; ++row) {
        inverse.offset[row] = 0;
        for (int column = 0; column < 3; ++column) inverse.offset[row] -= inverse.m[row][column] * a.offset[column];
    }
    return plausible(inverse);
}

bool isBt601(const obs_source_frame& frame) {
    float bt601[16], low[3], high[3];
    if (!video_format_get_parameters(VIDEO_CS_601, frame.full_range ? VIDEO_RANGE_FULL : VIDEO_RANGE_PARTIAL, bt601,
                                     low, high))
        return false;
    // libobs computes its matrices in float; a source that computes its own lands within a
    // fraction of a level of them.
    for (int i = 0; i < 12; ++i)
        if (std::abs(frame.color_matrix[i] - bt601[i]) > 1e-3F) return false;
    return true;
}

// The frame's matrix and its inverse when the filter draws the frame itself.
bool ownMatrix(const obs_source_frame& frame, Affine& forward, Affine& inverse) {
    forward = affineOf(frame.color_matrix);
    return !isBt601(frame) && plausible(forward) && invert(forward, inverse);
}

uint8_t levelOf(int64_t sum, int shift, int32_t low, int32_t high) {
    return static_cast<uint8_t>(std::clamp<int64_t>(sum >> shift, low, high));
}

// Where a chroma sample's U and V sit: NV12 interleaves them in plane 1, I420 has a plane each.
struct Chroma {
    uint8_t* u;
    uint8_t* v;
    size_t uStride, vStride, step;

    explicit Chroma(const obs_source_frame& frame)
        : u(frame.data[1]),
          v(frame.format == VIDEO_FORMAT_NV12 ? frame.data[1] + 1 : frame.data[2]),
          uStride(frame.linesize[1]),
          vStride(frame.format == VIDEO_FORMAT_NV12 ? frame.linesize[1] : frame.linesize[2]),
          step(frame.format == VIDEO_FORMAT_NV12 ? 2 : 1) {}
};

}  // namespace

bool YuvMatrix::take(const obs_source_frame& frame) {
    Affine forward, inverse;
    if (!ownMatrix(frame, forward, inverse)) return false;
    double low[3], high[3];
    for (int c = 0; c < 3; ++c) {
        low[c] = frame.color_range_min[c];
        high[c] = frame.color_range_max[c];
        if (!(low[c] >= 0 && low[c] <= high[c] && high[c] <= 1)) low[c] = 0, high[c] = 1;
        low_[c] = static_cast<int32_t>(std::lround(low[c] * 255));
        high_[c] = static_cast<int32_t>(std::lround(high[c] * 255));
    }
    for (int out = 0; out < 3; ++out)
        for (int in = 0; in < 3; ++in)
            for (int byte = 0; byte < 256; ++byte) {
                const double sample = std::clamp(byte / 255.0, low[in], high[in]);
                int64_t level = std::llround(forward.m[out][in] * sample * 255 * kOne);
                if (in == 0) level += std::llround(forward.offset[out] * 255 * kOne) + kHalf;
                toRgb_[out][in][byte] = level;
                // BGRA's bytes are B, G, R: input `in` of the inverse is colour 2 - in.
                level = std::llround(inverse.m[out][2 - in] * byte * kOne);
                if (in == 0) level += std::llround(inverse.offset[out] * 255 * kOne) + kHalf;
                toYuv_[out][in][byte] = level;
            }
    return true;
}

void YuvMatrix::toBgra(const obs_source_frame& frame, uint8_t* bgra, size_t stride) const {
    const Chroma chroma(frame);
    for (size_t y = 0; y < frame.height; ++y) {
        const uint8_t* luma = frame.data[0] + y * frame.linesize[0];
        const uint8_t* u = chroma.u + y / 2 * chroma.uStride;
        const uint8_t* v = chroma.v + y / 2 * chroma.vStride;
        uint8_t* out = bgra + y * stride;
        for (size_t x = 0; x < frame.width; ++x) {
            const uint8_t cu = u[x / 2 * chroma.step];
            const uint8_t cv = v[x / 2 * chroma.step];
            for (int c = 0; c < 3; ++c) {
                const int64_t sum = toRgb_[c][0][luma[x]] + toRgb_[c][1][cu] + toRgb_[c][2][cv];
                out[4 * x + 2 - c] = levelOf(sum, kShift, 0, 255);
            }
            out[4 * x + 3] = 255;
        }
    }
}

void YuvMatrix::fromBgra(const uint8_t* bgra, size_t stride, obs_source_frame& frame) const {
    const auto yuvSum = [this](int c, const uint8_t* pixel) {
        return toYuv_[c][0][pixel[0]] + toYuv_[c][1][pixel[1]] + toYuv_[c][2][pixel[2]];
    };
    for (size_t y = 0; y < frame.height; ++y) {
        const uint8_t* in = bgra + y * stride;
        uint8_t* luma = frame.data[0] + y * frame.linesize[0];
        for (size_t x = 0; x < frame.width; ++x) luma[x] = levelOf(yuvSum(0, in + 4 * x), kShift, low_[0], high_[0]);
    }
    // Each chroma sample from the sum over the pixels it covers, scaled to four of them: the
    // rounding the tables carry is then half of the shift's unit (kShift + 2) whatever the count.
    const Chroma chroma(frame);
    for (size_t cy = 0; cy < (frame.height + 1) / 2; ++cy) {
        const size_t rows = std::min<size_t>(2, frame.height - 2 * cy);
        uint8_t* u = chroma.u + cy * chroma.uStride;
        uint8_t* v = chroma.v + cy * chroma.vStride;
        for (size_t cx = 0; cx < (frame.width + 1) / 2; ++cx) {
            const size_t columns = std::min<size_t>(2, frame.width - 2 * cx);
            int64_t sums[2] = {0, 0};
            for (size_t row = 0; row < rows; ++row)
                for (size_t column = 0; column < columns; ++column) {
                    const uint8_t* pixel = bgra + (2 * cy + row) * stride + (2 * cx + column) * 4;
                    sums[0] += yuvSum(1, pixel);
                    sums[1] += yuvSum(2, pixel);
                }
            const int64_t scale = static_cast<int64_t>(4 / (rows * columns));
            u[cx * chroma.step] = levelOf(sums[0] * scale, kShift + 2, low_[1], high_[1]);
            v[cx * chroma.step] = levelOf(sums[1] * scale, kShift + 2, low_[2], high_[2]);
        }
    }
}

}  // namespace zlk::platform::obs
