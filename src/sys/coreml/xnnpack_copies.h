// The data movement XNNPACK has no operator for, run by the translated network's own steps:
// layout changes between NCHW and NHWC, boxes copied for slices and concatenations, and general
// axis permutations. None of them allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zlk::sys::coreml::xnnpack {

// dst[c][r] = src[r][c] for one rows x cols matrix (NCHW <-> NHWC per image).
void transposeMatrix(const float* src, size_t rows, size_t cols, float* dst);

// The highest rank copyBox takes: it keeps its strides and index on the stack, so that slices and
// concatenations allocate nothing when the network runs.
constexpr size_t kMaxBoxRank = 8;

// Copies the box `extent` at `srcOffset` of a row-major `srcShape` array to `dstOffset` of a
// row-major `dstShape` array (slices and concatenation): contiguous innermost runs at a time.
// Ranks 1..kMaxBoxRank.
void copyBox(const float* src, const std::vector<int64_t>& srcShape, const std::vector<int64_t>& srcOffset, float* dst,
             const std::vector<int64_t>& dstShape, const std::vector<int64_t>& dstOffset,
             const std::vector<int64_t>& extent);

// dst = src with its axes permuted: dst axis i is src axis perm[i].
void permute(const float* src, const std::vector<int64_t>& srcShape, const std::vector<int>& perm, float* dst);

}  // namespace zlk::sys::coreml::xnnpack
