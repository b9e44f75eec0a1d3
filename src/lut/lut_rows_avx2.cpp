// AVX2 versions of applyRow: eight pixels per step, interpolated in single precision with the same
// operations, in the same order, as applyRow_C. applyRow_AVX2 fetches the eight table corners with
// gathers; applyCellsRow_AVX2 reads two interpolation cells per pixel with plain loads.
// The file is built with -ffp-contract=off so no multiply-add is fused unless written out.
#include <algorithm>
#include <cstring>

#include "lut/lut_rows.h"
#include "utils/cpu_features.h"

#if ZLK_X86
#include <immintrin.h>

namespace zlk::image::lut_rows {

namespace {

// pshufb mask moving byte `position` of every 32-bit lane to the lane's low byte, zeroing the rest.
ZLK_TARGET_AVX2 inline __m256i byteExtractMask(int position) {
    const auto p = static_cast<char>(position);
    const char z = static_cast<char>(0x80);
    return _mm256_setr_epi8(p, z, z, z, static_cast<char>(p + 4), z, z, z, static_cast<char>(p + 8), z, z, z,
                            static_cast<char>(p + 12), z, z, z, p, z, z, z, static_cast<char>(p + 4), z, z, z,
                            static_cast<char>(p + 8), z, z, z, static_cast<char>(p + 12), z, z, z);
}

ZLK_TARGET_AVX2 inline __m256 lerpTrunc(__m256 e0, __m256 e1, __m256 f) {
    return _mm256_round_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(e1, e0), f), e0),
                           _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
}

struct Kernel {
    __m256i pixelMask[3];   // extract the pixel's R, G, B
    __m256i entryMask[3];   // extract the entry's R, G, B
    __m128i pixelShift[3];  // bit position of R, G, B in the output pixel
    __m256i alphaMask;
    __m256i weights;  // J in the low, K in the high 16 bits of every lane
    __m256 scale[3];  // D - 1 per axis
    __m256i rowEntries;
    __m256i sliceEntries;
    __m256i lastOffset;    // last 4-byte-readable offset of a 3-byte table
    __m256i entryToPixel;  // moves an entry's R, G, B to the pixel's positions, zeroing alpha
    const uint8_t* table;
    int entryBytes;
    bool tableOnly;  // J = 0, K = 256
};

// Loads the 32-bit word at each entry index. Entries of 3 bytes are read as 4 bytes; the read of the
// last entry is moved back one byte (and shifted into place) so it never passes the table's end.
ZLK_TARGET_AVX2 inline __m256i gatherEntries(const Kernel& k, __m256i index) {
    if (k.entryBytes == 4) return _mm256_i32gather_epi32(reinterpret_cast<const int*>(k.table), index, 4);
    const __m256i offset = _mm256_add_epi32(index, _mm256_add_epi32(index, index));
    const __m256i clamped = _mm256_min_epu32(offset, k.lastOffset);
    const __m256i shift = _mm256_slli_epi32(_mm256_sub_epi32(offset, clamped), 3);
    return _mm256_srlv_epi32(_mm256_i32gather_epi32(reinterpret_cast<const int*>(k.table), clamped, 1), shift);
}

ZLK_TARGET_AVX2 inline __m256 channel(__m256i words, __m256i mask) {
    return _mm256_cvtepi32_ps(_mm256_shuffle_epi8(words, mask));
}

// (s * J + t * K) >> 8 for one channel, placed at its byte of the output pixel.
ZLK_TARGET_AVX2 inline __m256i blend(const Kernel& k, __m256i source, __m256i table, int c) {
    const __m256i pair = _mm256_or_si256(source, _mm256_slli_epi32(table, 16));
    const __m256i mixed = _mm256_srli_epi32(_mm256_madd_epi16(pair, k.weights), 8);
    return _mm256_sll_epi32(mixed, k.pixelShift[c]);
}

template <bool direct>
ZLK_TARGET_AVX2 inline __attribute__((always_inline)) void applyEight(const Kernel& k, const uint8_t* src,
                                                                      uint8_t* dst) {
    const __m256i pixels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
    __m256i rgb[3];
    for (int c = 0; c < 3; ++c) rgb[c] = _mm256_shuffle_epi8(pixels, k.pixelMask[c]);
    __m256i result = _mm256_and_si256(pixels, k.alphaMask);
    if constexpr (direct) {
        const __m256i index =
            _mm256_add_epi32(rgb[0], _mm256_add_epi32(_mm256_slli_epi32(rgb[1], 8), _mm256_slli_epi32(rgb[2], 16)));
        const __m256i words = gatherEntries(k, index);
        if (k.tableOnly) {
            // K = 256, J = 0: the entry's bytes are the result, moved to the pixel's byte order.
            result = _mm256_or_si256(result, _mm256_shuffle_epi8(words, k.entryToPixel));
        } else {
            for (int c = 0; c < 3; ++c)
                result = _mm256_or_si256(result, blend(k, rgb[c], _mm256_shuffle_epi8(words, k.entryMask[c]), c));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), result);
        return;
    }
    const __m256 v255 = _mm256_set1_ps(255.0f);
    __m256 fraction[3];
    __m256i lo[3];
    __m256i hi[3];
    for (int c = 0; c < 3; ++c) {
        const __m256 coordinate = _mm256_mul_ps(k.scale[c], _mm256_div_ps(_mm256_cvtepi32_ps(rgb[c]), v255));
        const __m256 floor = _mm256_round_ps(coordinate, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        const __m256 ceil = _mm256_round_ps(coordinate, _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC);
        fraction[c] = _mm256_sub_ps(coordinate, floor);
        lo[c] = _mm256_cvttps_epi32(floor);
        hi[c] = _mm256_cvttps_epi32(ceil);
    }
    lo[1] = _mm256_mullo_epi32(lo[1], k.rowEntries);
    hi[1] = _mm256_mullo_epi32(hi[1], k.rowEntries);
    lo[2] = _mm256_mullo_epi32(lo[2], k.sliceEntries);
    hi[2] = _mm256_mullo_epi32(hi[2], k.sliceEntries);
    // corner[s][xy]: s = blue slice, xy = (x0,y0), (x0,y1), (x1,y0), (x1,y1).
    __m256i corner[2][4];
    for (int s = 0; s < 2; ++s) {
        const __m256i z = s == 0 ? lo[2] : hi[2];
        const __m256i y0z = _mm256_add_epi32(lo[1], z);
        const __m256i y1z = _mm256_add_epi32(hi[1], z);
        corner[s][0] = gatherEntries(k, _mm256_add_epi32(lo[0], y0z));
        corner[s][1] = gatherEntries(k, _mm256_add_epi32(lo[0], y1z));
        corner[s][2] = gatherEntries(k, _mm256_add_epi32(hi[0], y0z));
        corner[s][3] = gatherEntries(k, _mm256_add_epi32(hi[0], y1z));
    }
    for (int c = 0; c < 3; ++c) {
        __m256 slice[2];
        for (int s = 0; s < 2; ++s) {
            const __m256 a =
                lerpTrunc(channel(corner[s][0], k.entryMask[c]), channel(corner[s][1], k.entryMask[c]), fraction[1]);
            const __m256 b =
                lerpTrunc(channel(corner[s][2], k.entryMask[c]), channel(corner[s][3], k.entryMask[c]), fraction[1]);
            slice[s] = lerpTrunc(a, b, fraction[0]);
        }
        const __m256i value = _mm256_cvttps_epi32(lerpTrunc(slice[0], slice[1], fraction[2]));
        result = _mm256_or_si256(result, blend(k, rgb[c], value, c));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), result);
}

template <bool direct>
ZLK_TARGET_AVX2 void applyPixels(const Kernel& k, const uint8_t* src, uint8_t* dst, uint32_t width) {
    uint32_t i = 0;
    for (; i + 8 <= width; i += 8) applyEight<direct>(k, src + uint64_t{i} * 4, dst + uint64_t{i} * 4);
    if (i < width) {
        // The last few pixels go through the same kernel in a zeroed block of eight.
        alignas(32) uint8_t block[32] = {};
        const size_t bytes = size_t{width - i} * 4;
        std::memcpy(block, src + uint64_t{i} * 4, bytes);
        applyEight<direct>(k, block, block);
        std::memcpy(dst + uint64_t{i} * 4, block, bytes);
    }
}

ZLK_TARGET_AVX2 void applyRowAvx2(const uint8_t* src, uint8_t* dst, uint32_t width, const ApplyParams& params) {
    Kernel k;
    const int pixelPos[3] = {params.pixel.red, params.pixel.green, params.pixel.blue};
    const int entryPos[3] = {params.entry.red, params.entry.green, params.entry.blue};
    const uint32_t dims[3] = {params.size.dim0, params.size.dim1, params.size.dim2};
    for (int c = 0; c < 3; ++c) {
        k.pixelMask[c] = byteExtractMask(pixelPos[c]);
        k.entryMask[c] = byteExtractMask(entryPos[c]);
        k.pixelShift[c] = _mm_cvtsi32_si128(pixelPos[c] * 8);
        k.scale[c] = _mm256_set1_ps(static_cast<float>(dims[c] - 1));
    }
    k.alphaMask = _mm256_set1_epi32(static_cast<int>(0xffu << (params.pixel.alpha * 8)));
    k.weights =
        _mm256_set1_epi32(static_cast<int>(uint32_t{params.sourceWeight} | (uint32_t{params.tableWeight} << 16)));
    k.rowEntries = _mm256_set1_epi32(static_cast<int>(dims[0]));
    k.sliceEntries = _mm256_set1_epi32(static_cast<int>(dims[0] * dims[1]));
    k.lastOffset = _mm256_set1_epi32(static_cast<int>(params.tableBytes - 4));
    k.table = params.table;
    k.entryBytes = params.entry.bytes;
    k.tableOnly = params.sourceWeight == 0 && params.tableWeight == 256;
    alignas(32) char order[32];
    for (int lane = 0; lane < 8; ++lane) {
        char* o = order + lane * 4;
        o[params.pixel.alpha] = static_cast<char>(0x80);
        for (int c = 0; c < 3; ++c) o[pixelPos[c]] = static_cast<char>((lane % 4) * 4 + entryPos[c]);
    }
    k.entryToPixel = _mm256_load_si256(reinterpret_cast<const __m256i*>(order));

    if (params.direct)
        applyPixels<true>(k, src, dst, width);
    else
        applyPixels<false>(k, src, dst, width);
}

// The cells kernel. Its lookups are those of applyEight, rearranged:
// - v / 255 without a division: q0 = v * fl(1 / 255), then one correction step
//   q = q0 + (v - q0 * 255) * fl(1 / 255) with both products fused, which gives the correctly
//   rounded quotient for every byte v (checked for all 256; the row tests cover them);
// - the first step's difference e1 - e0 is taken in integers and converted, the same float as the
//   difference of the two converted bytes;
// - the last step is truncated by the conversion to integers alone.
// Gathers are slow (about one element a cycle), so each pixel's two cells are read with 16-byte
// loads and transposed. A row goes in chunks, first the cell offsets and fractions of every pixel
// of the chunk, then the loads and the interpolation: done pixel by pixel, the chain from the
// pixel through the offset, the loads and seven dependent steps is longer than the processor can
// look ahead, and it waits.
struct CellKernel {
    __m256i pixelMask[3];
    __m128i pixelShift[3];
    __m256i cornerMask[4];  // byte k of every 32-bit lane to the lane's low byte
    __m256 scale[3];
    __m256 cellStride[3];  // bytes from one cell to the next along x, y, z
    __m256i alphaMask;
    __m256i weights;
    const uint8_t* cells;
    uint64_t sliceBytes;
    bool tableOnly;
};

constexpr uint32_t kCellChunk = 128;

ZLK_TARGET_AVX2_FMA inline __m256 truncateStep(__m256 e0, __m256 difference, __m256 f) {
    return _mm256_round_ps(_mm256_add_ps(_mm256_mul_ps(difference, f), e0), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
}

// Cell offsets and fractions of `count` pixels (a multiple of 8, at most kCellChunk).
ZLK_TARGET_AVX2_FMA inline void locateCells(const CellKernel& k, const uint8_t* src, uint32_t count, int32_t* offsets,
                                            float (*fractions)[kCellChunk]) {
    const __m256 v255 = _mm256_set1_ps(255.0f);
    const __m256 reciprocal = _mm256_set1_ps(1.0f / 255.0f);
    for (uint32_t i = 0; i < count; i += 8) {
        const __m256i pixels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + uint64_t{i} * 4));
        __m256 offset = _mm256_setzero_ps();
        for (int c = 0; c < 3; ++c) {
            const __m256 v = _mm256_cvtepi32_ps(_mm256_shuffle_epi8(pixels, k.pixelMask[c]));
            const __m256 q0 = _mm256_mul_ps(v, reciprocal);
            const __m256 q = _mm256_fmadd_ps(_mm256_fnmadd_ps(q0, v255, v), reciprocal, q0);
            const __m256 coordinate = _mm256_mul_ps(k.scale[c], q);
            const __m256 floor = _mm256_round_ps(coordinate, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
            _mm256_store_ps(&fractions[c][i], _mm256_sub_ps(coordinate, floor));
            // Whole numbers below 2^24: exact in single precision.
            offset = _mm256_add_ps(offset, _mm256_mul_ps(floor, k.cellStride[c]));
        }
        _mm256_store_si256(reinterpret_cast<__m256i*>(offsets + i), _mm256_cvttps_epi32(offset));
    }
}

// The red, green and blue words of one slice's cells for eight pixels: lane i of words[c] holds
// the four corner bytes of channel c for pixel i.
ZLK_TARGET_AVX2_FMA inline void loadCells(const uint8_t* slice, const int32_t* offsets, __m256i (&words)[3]) {
    __m256i cell[4];  // pixel j in the low half, pixel j + 4 in the high half
    for (int j = 0; j < 4; ++j) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(slice + offsets[j]));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(slice + offsets[j + 4]));
        cell[j] = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
    }
    // A 4 x 4 transpose of 32-bit words in each half.
    const __m256i rg01 = _mm256_unpacklo_epi32(cell[0], cell[1]);
    const __m256i rg23 = _mm256_unpacklo_epi32(cell[2], cell[3]);
    const __m256i b01 = _mm256_unpackhi_epi32(cell[0], cell[1]);
    const __m256i b23 = _mm256_unpackhi_epi32(cell[2], cell[3]);
    words[0] = _mm256_unpacklo_epi64(rg01, rg23);
    words[1] = _mm256_unpackhi_epi64(rg01, rg23);
    words[2] = _mm256_unpacklo_epi64(b01, b23);
}

// Corners 2k and 2k + 1 of one channel's words, interpolated along y.
ZLK_TARGET_AVX2_FMA inline __m256 yStep(const CellKernel& k, __m256i words, int pair, __m256 fy) {
    const __m256i e0 = _mm256_shuffle_epi8(words, k.cornerMask[2 * pair]);
    const __m256i e1 = _mm256_shuffle_epi8(words, k.cornerMask[2 * pair + 1]);
    return truncateStep(_mm256_cvtepi32_ps(e0), _mm256_cvtepi32_ps(_mm256_sub_epi32(e1, e0)), fy);
}

ZLK_TARGET_AVX2_FMA inline void interpolateCells(const CellKernel& k, const uint8_t* src, uint8_t* dst, uint32_t count,
                                                 const int32_t* offsets, const float (*fractions)[kCellChunk]) {
    for (uint32_t i = 0; i < count; i += 8) {
        __m256i words[2][3];
        loadCells(k.cells, offsets + i, words[0]);
        loadCells(k.cells + k.sliceBytes, offsets + i, words[1]);
        const __m256 fx = _mm256_load_ps(&fractions[0][i]);
        const __m256 fy = _mm256_load_ps(&fractions[1][i]);
        const __m256 fz = _mm256_load_ps(&fractions[2][i]);
        const __m256i pixels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + uint64_t{i} * 4));
        __m256i result = _mm256_and_si256(pixels, k.alphaMask);
        for (int c = 0; c < 3; ++c) {
            __m256 slice[2];
            for (int s = 0; s < 2; ++s) {
                const __m256 a = yStep(k, words[s][c], 0, fy);
                const __m256 b = yStep(k, words[s][c], 1, fy);
                slice[s] = truncateStep(a, _mm256_sub_ps(b, a), fx);
            }
            const __m256i value =
                _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(slice[1], slice[0]), fz), slice[0]));
            if (k.tableOnly) {
                result = _mm256_or_si256(result, _mm256_sll_epi32(value, k.pixelShift[c]));
            } else {
                const __m256i source = _mm256_shuffle_epi8(pixels, k.pixelMask[c]);
                const __m256i pair = _mm256_or_si256(source, _mm256_slli_epi32(value, 16));
                const __m256i mixed = _mm256_srli_epi32(_mm256_madd_epi16(pair, k.weights), 8);
                result = _mm256_or_si256(result, _mm256_sll_epi32(mixed, k.pixelShift[c]));
            }
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + uint64_t{i} * 4), result);
    }
}

// `count` pixels, a multiple of 8 and at most kCellChunk. In place is fine: each group of eight is
// read before it is written.
ZLK_TARGET_AVX2_FMA void applyCellChunk(const CellKernel& k, const uint8_t* src, uint8_t* dst, uint32_t count) {
    alignas(32) int32_t offsets[kCellChunk];
    alignas(32) float fractions[3][kCellChunk];
    locateCells(k, src, count, offsets, fractions);
    interpolateCells(k, src, dst, count, offsets, fractions);
}

ZLK_TARGET_AVX2_FMA void applyCellsRowAvx2(const uint8_t* src, uint8_t* dst, uint32_t width,
                                           const ApplyParams& params) {
    CellKernel k;
    const int pixelPos[3] = {params.pixel.red, params.pixel.green, params.pixel.blue};
    const uint32_t dims[3] = {params.size.dim0, params.size.dim1, params.size.dim2};
    const float strides[3] = {16.0f, 16.0f * static_cast<float>(dims[0]),
                              16.0f * static_cast<float>(dims[0] * dims[1])};
    for (int c = 0; c < 3; ++c) {
        k.pixelMask[c] = byteExtractMask(pixelPos[c]);
        k.pixelShift[c] = _mm_cvtsi32_si128(pixelPos[c] * 8);
        k.scale[c] = _mm256_set1_ps(static_cast<float>(dims[c] - 1));
        k.cellStride[c] = _mm256_set1_ps(strides[c]);
    }
    for (int corner = 0; corner < 4; ++corner) k.cornerMask[corner] = byteExtractMask(corner);
    k.alphaMask = _mm256_set1_epi32(static_cast<int>(0xffu << (params.pixel.alpha * 8)));
    k.weights =
        _mm256_set1_epi32(static_cast<int>(uint32_t{params.sourceWeight} | (uint32_t{params.tableWeight} << 16)));
    k.cells = params.cells;
    k.sliceBytes = uint64_t{dims[0]} * dims[1] * 16;
    k.tableOnly = params.sourceWeight == 0 && params.tableWeight == 256;

    const uint32_t whole = width / 8 * 8;
    for (uint32_t i = 0; i < whole; i += kCellChunk) {
        const uint32_t count = std::min(kCellChunk, whole - i);
        applyCellChunk(k, src + uint64_t{i} * 4, dst + uint64_t{i} * 4, count);
    }
    if (whole < width) {
        // The last few pixels go through the same kernel in a zeroed block of eight.
        alignas(32) uint8_t block[32] = {};
        const size_t bytes = size_t{width - whole} * 4;
        std::memcpy(block, src + uint64_t{whole} * 4, bytes);
        applyCellChunk(k, block, block, 8);
        std::memcpy(dst + uint64_t{whole} * 4, block, bytes);
    }
}

}  // namespace

void applyRow_AVX2(const uint8_t* src, uint8_t* dst, uint32_t width, const ApplyParams& params) {
    applyRowAvx2(src, dst, width, params);
}

void applyCellsRow_AVX2(const uint8_t* src, uint8_t* dst, uint32_t width, const ApplyParams& params) {
    applyCellsRowAvx2(src, dst, width, params);
}

ZLK_TARGET_AVX2 void lerpBytes_AVX2(const uint8_t* a, const uint8_t* b, float f, uint8_t* out, uint64_t count) {
    const __m256 weight = _mm256_set1_ps(f);
    // Thirty-two bytes per step, packed together: the packs work within 128-bit halves, so the
    // result's eight groups of four bytes come out as 0, 2, 4, 6, 1, 3, 5, 7 and one permute
    // puts them in order.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    uint64_t i = 0;
    for (; i + 32 <= count; i += 32) {
        __m256i v[4];
        for (int q = 0; q < 4; ++q) {
            const __m256 e0 = _mm256_cvtepi32_ps(
                _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + i + 8 * q))));
            const __m256 e1 = _mm256_cvtepi32_ps(
                _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + i + 8 * q))));
            v[q] = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(e1, e0), weight), e0));
        }
        const __m256i bytes = _mm256_packus_epi16(_mm256_packus_epi32(v[0], v[1]), _mm256_packus_epi32(v[2], v[3]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_permutevar8x32_epi32(bytes, order));
    }
    for (; i + 8 <= count; i += 8) {
        const __m256 e0 =
            _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + i))));
        const __m256 e1 =
            _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + i))));
        // Every value lies between its two byte ends, so truncating and packing keeps it exact.
        const __m256i v = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(e1, e0), weight), e0));
        const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(words, words));
    }
    lerpBytes_C(a + i, b + i, f, out + i, count - i);
}

// Sixteen target bytes per step: their lo and hi bytes are shuffled out of one 16-byte window of
// the column, then interpolated as in lerpBytes_AVX2 with a fraction per byte.
ZLK_TARGET_AVX2 void xStepRow_AVX2(const uint8_t* column, const XStepPlan& plan, uint8_t* out) {
    if (plan.windowStart.empty()) {
        xStepRow_C(column, plan, out);
        return;
    }
    const uint32_t blocks = plan.bytes / 16;
    for (uint32_t b = 0; b < blocks; ++b) {
        const __m128i window = _mm_loadu_si128(reinterpret_cast<const __m128i*>(column + plan.windowStart[b]));
        const __m128i lo =
            _mm_shuffle_epi8(window, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&plan.loShuffle[16 * b])));
        const __m128i hi =
            _mm_shuffle_epi8(window, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&plan.hiShuffle[16 * b])));
        __m256i half[2];
        for (int h = 0; h < 2; ++h) {
            const __m128i loBytes = h == 0 ? lo : _mm_srli_si128(lo, 8);
            const __m128i hiBytes = h == 0 ? hi : _mm_srli_si128(hi, 8);
            const __m256 e0 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(loBytes));
            const __m256 e1 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(hiBytes));
            const __m256 f = _mm256_loadu_ps(&plan.fraction[16 * b + 8 * static_cast<uint32_t>(h)]);
            half[h] = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(e1, e0), f), e0));
        }
        // Every value lies between its two byte ends: packing keeps it exact.
        const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(half[0], half[1]), 0xD8);
        const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * b), bytes);
    }
    for (uint32_t j = 16 * blocks; j < plan.bytes; ++j) {
        lerpBytes_C(column + plan.lo[j], column + plan.hi[j], plan.fraction[j], out + j, 1);
    }
}

}  // namespace zlk::image::lut_rows

#else

namespace zlk::image::lut_rows {

void applyRow_AVX2(const uint8_t* src, uint8_t* dst, uint32_t width, const ApplyParams& params) {
    applyRow_C(src, dst, width, params);
}

void applyCellsRow_AVX2(const uint8_t* src, uint8_t* dst, uint32_t width, const ApplyParams& params) {
    applyRow_C(src, dst, width, params);
}

void lerpBytes_AVX2(const uint8_t* a, const uint8_t* b, float f, uint8_t* out, uint64_t count) {
    lerpBytes_C(a, b, f, out, count);
}

void xStepRow_AVX2(const uint8_t* column, const XStepPlan& plan, uint8_t* out) { xStepRow_C(column, plan, out); }

}  // namespace zlk::image::lut_rows

#endif
