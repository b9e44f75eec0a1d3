// Background removal, replacement and the Kawase blur passes.
#include <algorithm>
#include <cmath>
#include <utility>

#include "gpu/metal/shaders/kawase_rows.h"
#include "gpu/metal/shaders/kernels.h"
#include "gpu/metal/shaders/mask_bounds_rows.h"
#include "gpu/metal/shaders/params.h"
#include "gpu/metal/shaders/shader_math.h"
#include "utils/cpu_features.h"

namespace zlk::gpu::metal::shaders {

using sys::metal::Color8;
using sys::metal::kMaxSpanWidth;
using sys::metal::sampleChannelRow;
using sys::metal::sampleRow;
using Texture = sys::metal::CpuTexture;
using sys::metal::writeRow;

namespace {

// The person starts where the matte exceeds this (the half nearest to 0.4).
constexpr float kPersonThreshold = 0.39990234f;

// Samples of the span's positions at uv = (pos + 0.5) * scale.
void sampleSpan(const Texture& texture, const ThreadSpan& span, Float2 scale, Color* out) {
    sampleRow(texture, (float(span.x) + 0.5f) * scale.x, (float(span.y) + 0.5f) * scale.y, scale.x, span.count, out);
}

// The same for a mask: its first channel only.
void sampleSpan(const Texture& texture, const ThreadSpan& span, Float2 scale, float* out) {
    sampleChannelRow(texture, (float(span.x) + 0.5f) * scale.x, (float(span.y) + 0.5f) * scale.y, scale.x, span.count,
                     out);
}

}  // namespace

void removeBackground(const KernelArguments& arguments, const ThreadSpan& span) {
    Texture& dst = arguments.texture(2);
    const Float2 scale{1.0f / float(dst.width()), 1.0f / float(dst.height())};
    Color src[kMaxSpanWidth];
    float mask[kMaxSpanWidth];
    sampleSpan(arguments.texture(0), span, scale, src);
    sampleSpan(arguments.texture(1), span, scale, mask);
    for (uint32_t i = 0; i < span.count; ++i) src[i].a *= smooth3(mask[i]);
    writeRow(dst, span.x, span.y, span.count, src);
}

void replaceBackground(const KernelArguments& arguments, const ThreadSpan& span) {
    const auto& params = arguments.bytes<ReplaceBackgroundParams>(0);
    Color src[kMaxSpanWidth], bg[kMaxSpanWidth];
    float mask[kMaxSpanWidth];
    sampleSpan(arguments.texture(0), span, params.posScale, src);
    sampleSpan(arguments.texture(2), span, params.posScale, mask);
    const float u = (float(span.x) + 0.5f) * params.posScale.x, v = (float(span.y) + 0.5f) * params.posScale.y;
    sampleRow(arguments.texture(1), u * params.bgUVScale.x + params.bgUVOffset.x,
              v * params.bgUVScale.y + params.bgUVOffset.y, params.posScale.x * params.bgUVScale.x, span.count, bg);
    for (uint32_t i = 0; i < span.count; ++i) {
        const Color& f = src[i];
        const Color& b = bg[i];
        const float fa = smooth3(mask[i]) * f.a;
        const float backWeight = b.a * (1.0f - fa);
        const float alpha = backWeight + fa;
        // Source-over, un-premultiplied; a fully transparent result keeps its colour at 0.
        const float inverse = 1.0f / std::max(alpha, 1e-6f);
        src[i] = {(f.r * fa + b.r * backWeight) * inverse, (f.g * fa + b.g * backWeight) * inverse,
                  (f.b * fa + b.b * backWeight) * inverse, alpha};
    }
    writeRow(arguments.texture(3), span.x, span.y, span.count, src);
}

namespace {

struct MaskBounds {
    uint8_t min = 255, max = 0;
};

// Widens `bounds` by the bytes low[0 .. n) (for the minimum) and high[0 .. n) (for the maximum).
// Both arrays can be read 15 bytes past n.
void widen(const uint8_t* low, const uint8_t* high, size_t n, MaskBounds& bounds) {
    if (utils::useSse2())
        rows::widenBoundsRow_SSE2(low, high, n, bounds.min, bounds.max);
    else
        rows::widenBoundsRow_C(low, high, n, bounds.min, bounds.max);
}

// The first-channel bytes of a mask, per column, over the texel rows any bilinear sample at row
// coordinate v can touch; then over the columns any sample at u in [ua, ub] can touch. One texel
// of margin on each side covers the rounding of the coordinates.
class MaskColumns {
public:
    // Columns for u in [ua, ub]; false when the range is too wide (the caller decides per sample).
    bool build(const Texture& mask, float ua, float ub, float v) {
        const uint32_t height = mask.height();
        const float tv = v * float(height) - 0.5f;
        if (std::isnan(tv) || !columnRange(mask, ua, ub, first_, last_) || last_ - first_ + 1 > int64_t{kMaxColumns})
            return false;
        const int64_t y0 = clampIndex(tv, height, -1), y1 = clampIndex(tv, height, 2);
        const size_t n = size_t(last_ - first_ + 1);
        const size_t bpp = sys::metal::bytesPerPixel(mask.pixelFormat());
        const size_t channel = mask.pixelFormat() == sys::metal::PixelFormat::bgra8Unorm ? 2 : 0;
        std::fill_n(min_, n + 16, uint8_t{255});
        std::fill_n(max_, n + 16, uint8_t{0});
        for (int64_t y = y0; y <= y1; ++y) {
            const uint8_t* row = mask.row(uint32_t(y)) + size_t(first_) * bpp + channel;
            if (utils::useSse2())
                rows::foldColumnBoundsRow_SSE2(row, bpp, n, min_, max_);
            else
                rows::foldColumnBoundsRow_C(row, bpp, n, min_, max_);
        }
        mask_ = &mask;
        return true;
    }

    // Bounds for u in [ua, ub], inside the range built.
    MaskBounds over(float ua, float ub) const {
        int64_t a = 0, b = 0;
        if (!columnRange(*mask_, ua, ub, a, b)) return {0, 255};
        a = std::max(a, first_);
        b = std::min(b, last_);
        MaskBounds bounds;
        if (a <= b) widen(min_ + (a - first_), max_ + (a - first_), size_t(b - a + 1), bounds);
        return bounds;
    }

private:
    static constexpr uint32_t kMaxColumns = 2048;

    // The index floor(t) + margin, with t held near the axis first (NaN excluded by the caller).
    static int64_t clampIndex(float t, uint32_t n, int margin) {
        t = t > -2.0f ? t : -2.0f;
        t = t < float(n) + 2.0f ? t : float(n) + 2.0f;
        return std::clamp(int64_t(std::floor(t)) + margin, int64_t{0}, int64_t{n} - 1);
    }

    static bool columnRange(const Texture& mask, float ua, float ub, int64_t& a, int64_t& b) {
        const uint32_t width = mask.width();
        const float ta = std::min(ua, ub) * float(width) - 0.5f, tb = std::max(ua, ub) * float(width) - 0.5f;
        if (std::isnan(ta) || std::isnan(tb)) return false;
        a = clampIndex(ta, width, -1);
        b = clampIndex(tb, width, 2);
        return true;
    }

    const Texture* mask_ = nullptr;
    int64_t first_ = 0, last_ = -1;
    // 16 bytes of slack: widen reads whole 16-byte pieces.
    uint8_t min_[kMaxColumns + 16], max_[kMaxColumns + 16];
};

MaskBounds operator|(MaskBounds a, MaskBounds b) { return {std::min(a.min, b.min), std::max(a.max, b.max)}; }

// A sample of texels all at or above this byte is above the person threshold; one of texels all
// below it is below (102 / 255 = 0.4 > 0.39990234 > 101 / 255).
constexpr uint8_t kPersonByte = 102;

rows::KawaseTaps kawaseTaps(const KawaseParams& params, const Texture& src, const ThreadSpan& span) {
    return rows::kawaseTaps(src, params.texelSize.x, params.texelSize.y, params.sampleOffset.x, params.sampleOffset.y,
                            span.x, span.y, span.count);
}

// The mean of the four taps, by the fastest row the processor runs (all give the same bytes).
void kawaseMeanRow(const Texture& src, const rows::KawaseTaps& taps, Color8* out) {
    if (utils::useAvx2())
        rows::kawaseMeanRow_AVX2(src, taps, out);
    else
        rows::kawaseMeanRow_C(src, taps, out);
}

}  // namespace

void kawaseBlur(const KernelArguments& arguments, const ThreadSpan& span) {
    const Texture& src = arguments.texture(0);
    const rows::KawaseTaps taps = kawaseTaps(arguments.bytes<KawaseParams>(0), src, span);
    Color8 out[kMaxSpanWidth];
    kawaseMeanRow(src, taps, out);
    writeRow(arguments.texture(1), span.x, span.y, span.count, out);
}

void kawaseBlurWithMask(const KernelArguments& arguments, const ThreadSpan& span) {
    const auto& params = arguments.bytes<KawaseParams>(0);
    const Texture& src = arguments.texture(0);
    const Texture& mask = arguments.texture(1);
    const rows::KawaseTaps taps = kawaseTaps(params, src, span);
    const float du = params.texelSize.x, ox = params.sampleOffset.x, oy = params.sampleOffset.y;
    const float u = (float(span.x) + 0.5f) * du, v = (float(span.y) + 0.5f) * params.texelSize.y;
    const float reach = std::fabs(ox);

    // Most pieces of a span lie wholly on the person (copied) or wholly in the background with
    // every tap there too (the plain mean); the mask's texels tell which without sampling it.
    // Only the pieces near the person's edge are decided position by position.
    enum class Kind : uint8_t { person, background, edge };
    constexpr uint32_t kPiece = 32;
    Kind kinds[kMaxSpanWidth / kPiece];
    const uint32_t pieces = (span.count + kPiece - 1) / kPiece;
    const float uLast = u + float(span.count - 1) * du;
    MaskColumns centreColumns, minusColumns, plusColumns;
    const bool bounded = centreColumns.build(mask, u, uLast, v) &&
                         minusColumns.build(mask, u - reach, uLast + reach, v - oy) &&
                         plusColumns.build(mask, u - reach, uLast + reach, v + oy);
    for (uint32_t k = 0; k < pieces; ++k) {
        const uint32_t begin = k * kPiece, end = std::min(span.count, begin + kPiece);
        kinds[k] = Kind::edge;
        if (bounded) {
            const float ua = u + float(begin) * du, ub = u + float(end - 1) * du;
            const MaskBounds centre = centreColumns.over(ua, ub);
            if (centre.min >= kPersonByte) {
                kinds[k] = Kind::person;
                continue;
            }
            const MaskBounds around =
                minusColumns.over(ua - reach, ub + reach) | plusColumns.over(ua - reach, ub + reach);
            if (centre.max < kPersonByte && around.max < kPersonByte) kinds[k] = Kind::background;
        }
    }

    Color8 out[kMaxSpanWidth];
    for (uint32_t k = 0; k < pieces;) {
        // A run of person pieces, or of pieces that start from the plain mean.
        const bool person = kinds[k] == Kind::person;
        uint32_t last = k + 1;
        while (last < pieces && (kinds[last] == Kind::person) == person) ++last;
        const uint32_t begin = k * kPiece, end = std::min(span.count, last * kPiece);
        const rows::KawaseTaps run = taps.slice(begin, end - begin);
        if (person)
            rows::kawaseCentreRow(src, run, out + begin);
        else
            kawaseMeanRow(src, run, out + begin);
        k = last;
    }

    // Near the person: the person itself is copied as sampled, and a tap on the person falls back to
    // the centre, so the background averages only itself. The mask is sampled over each run of edge
    // pieces, every sample as the span's row of samples from its start has it.
    float centreMask[kMaxSpanWidth], tapMask[4][kMaxSpanWidth];
    const std::pair<float, float> offsets[4] = {{-ox, -oy}, {ox, -oy}, {-ox, oy}, {ox, oy}};
    for (uint32_t k = 0; k < pieces;) {
        if (kinds[k] != Kind::edge) {
            ++k;
            continue;
        }
        uint32_t last = k + 1;
        while (last < pieces && kinds[last] == Kind::edge) ++last;
        const uint32_t begin = k * kPiece, end = std::min(span.count, last * kPiece);
        k = last;
        sampleChannelRow(mask, u, v, du, end - begin, centreMask + begin, begin);
        for (int t = 0; t < 4; ++t)
            sampleChannelRow(mask, u + offsets[t].first, v + offsets[t].second, du, end - begin, tapMask[t] + begin,
                             begin);
        for (uint32_t i = begin; i < end; ++i) {
            const bool person = centreMask[i] > kPersonThreshold;
            const bool tapOnPerson = tapMask[0][i] >= kPersonThreshold || tapMask[1][i] >= kPersonThreshold ||
                                     tapMask[2][i] >= kPersonThreshold || tapMask[3][i] >= kPersonThreshold;
            if (!person && !tapOnPerson) continue;
            const rows::Sum4 centreSum = rows::sampleSum(src, taps.columnCentre.at(i), taps.rowCentre);
            if (person) {
                out[i] = {rows::meanOfOne(centreSum.c[0]), rows::meanOfOne(centreSum.c[1]),
                          rows::meanOfOne(centreSum.c[2]), rows::meanOfOne(centreSum.c[3])};
                continue;
            }
            const rows::AxisTap columns[2] = {taps.columnMinus.at(i), taps.columnPlus.at(i)};
            const rows::AxisTap* tapRows[2] = {&taps.rowMinus, &taps.rowPlus};
            uint32_t sum[4] = {0, 0, 0, 0};
            for (int t = 0; t < 4; ++t) {
                const rows::Sum4 sample = tapMask[t][i] >= kPersonThreshold
                                              ? centreSum
                                              : rows::sampleSum(src, columns[t & 1], *tapRows[t >> 1]);
                for (int c = 0; c < 4; ++c) sum[c] += sample.c[c];
            }
            out[i] = {rows::meanOfFour(sum[0]), rows::meanOfFour(sum[1]), rows::meanOfFour(sum[2]),
                      rows::meanOfFour(sum[3])};
        }
    }
    writeRow(arguments.texture(2), span.x, span.y, span.count, out);
}

}  // namespace zlk::gpu::metal::shaders
