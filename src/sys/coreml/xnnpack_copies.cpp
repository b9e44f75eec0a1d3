// The copies between operators, as plain loops over row-major arrays.
#include "sys/coreml/xnnpack_copies.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>

namespace zlk::sys::coreml::xnnpack {
namespace {

std::vector<int64_t> stridesOf(const std::vector<int64_t>& shape) {
    std::vector<int64_t> strides(shape.size(), 1);
    for (size_t i = shape.size(); i-- > 1;) strides[i - 1] = strides[i] * shape[i];
    return strides;
}

}  // namespace

void transposeMatrix(const float* src, size_t rows, size_t cols, float* dst) {
    // A few planes (a picture's colour planes) interleave fastest read as parallel streams.
    if (rows <= 8) {
        for (size_t c = 0; c < cols; ++c)
            for (size_t r = 0; r < rows; ++r) dst[c * rows + r] = src[r * cols + c];
        return;
    }
    constexpr size_t kTile = 32;
    for (size_t r0 = 0; r0 < rows; r0 += kTile)
        for (size_t c0 = 0; c0 < cols; c0 += kTile) {
            const size_t r1 = std::min(rows, r0 + kTile), c1 = std::min(cols, c0 + kTile);
            for (size_t r = r0; r < r1; ++r)
                for (size_t c = c0; c < c1; ++c) dst[c * rows + r] = src[r * cols + c];
        }
}

void copyBox(const float* src, const std::vector<int64_t>& srcShape, const std::vector<int64_t>& srcOffset, float* dst,
             const std::vector<int64_t>& dstShape, const std::vector<int64_t>& dstOffset,
             const std::vector<int64_t>& extent) {
    const size_t rank = extent.size();
    int64_t srcStrides[kMaxBoxRank], dstStrides[kMaxBoxRank], index[kMaxBoxRank] = {};
    srcStrides[rank - 1] = dstStrides[rank - 1] = 1;
    for (size_t i = rank - 1; i-- > 0;) {
        srcStrides[i] = srcStrides[i + 1] * srcShape[i + 1];
        dstStrides[i] = dstStrides[i + 1] * dstShape[i + 1];
    }
    // Merge the innermost axes into one run when both arrays are contiguous over them.
    size_t inner = rank - 1;
    int64_t run = extent[inner];
    while (inner > 0 && extent[inner] == srcShape[inner] && extent[inner] == dstShape[inner]) {
        --inner;
        run *= extent[inner];
    }
    for (;;) {
        int64_t s = srcOffset[inner] * srcStrides[inner], d = dstOffset[inner] * dstStrides[inner];
        for (size_t i = 0; i < inner; ++i) {
            s += (srcOffset[i] + index[i]) * srcStrides[i];
            d += (dstOffset[i] + index[i]) * dstStrides[i];
        }
        std::memcpy(dst + d, src + s, static_cast<size_t>(run) * sizeof(float));
        size_t axis = inner;
        while (axis > 0) {
            --axis;
            if (++index[axis] < extent[axis]) break;
            index[axis] = 0;
            if (axis == 0) return;
        }
        if (inner == 0) return;
    }
}

void permute(const float* src, const std::vector<int64_t>& srcShape, const std::vector<int>& perm, float* dst) {
    const size_t rank = srcShape.size();
    const std::vector<int64_t> srcStrides = stridesOf(srcShape);
    std::vector<int64_t> shape(rank), strides(rank), index(rank, 0);
    for (size_t i = 0; i < rank; ++i) {
        shape[i] = srcShape[static_cast<size_t>(perm[i])];
        strides[i] = srcStrides[static_cast<size_t>(perm[i])];
    }
    const int64_t count = std::accumulate(shape.begin(), shape.end(), int64_t{1}, std::multiplies<>());
    int64_t offset = 0;
    for (int64_t i = 0; i < count; ++i) {
        dst[i] = src[offset];
        for (size_t axis = rank; axis-- > 0;) {
            offset += strides[axis];
            if (++index[axis] < shape[axis]) break;
            offset -= strides[axis] * shape[axis];
            index[axis] = 0;
        }
    }
}

}  // namespace zlk::sys::coreml::xnnpack
