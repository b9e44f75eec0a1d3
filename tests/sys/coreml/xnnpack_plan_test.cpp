// The pieces of the XNNPACK path that run between its operators, each against a plain reading of
// what it must do: the copies slices, concatenations and layout changes make, and the buffer plan
// that lets activations share memory.
#include "sys/coreml/xnnpack_plan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "sys/coreml/xnnpack_copies.h"

namespace zlk::sys::coreml::xnnpack {
namespace {

int64_t countOf(const std::vector<int64_t>& shape) {
    return std::accumulate(shape.begin(), shape.end(), int64_t{1}, std::multiplies<>());
}

// The row-major offset of `index` (+ `offset`) in an array of `shape`.
int64_t offsetOf(const std::vector<int64_t>& shape, const std::vector<int64_t>& offset,
                 const std::vector<int64_t>& index) {
    int64_t at = 0;
    for (size_t i = 0; i < shape.size(); ++i) at = at * shape[i] + offset[i] + index[i];
    return at;
}

// Calls `visit` with every index of a box of `extent`, last axis fastest.
template <class Visit>
void forEachIndex(const std::vector<int64_t>& extent, Visit visit) {
    std::vector<int64_t> index(extent.size(), 0);
    for (int64_t n = countOf(extent); n-- > 0;) {
        visit(index);
        for (size_t axis = extent.size(); axis-- > 0;) {
            if (++index[axis] < extent[axis]) break;
            index[axis] = 0;
        }
    }
}

std::vector<float> counting(int64_t count) {
    std::vector<float> values(static_cast<size_t>(count));
    std::iota(values.begin(), values.end(), 1.0f);
    return values;
}

struct BoxCase {
    const char* what;
    std::vector<int64_t> srcShape, srcOffset, dstShape, dstOffset, extent;
};

TEST(XnnpackCopies, CopyBoxCopiesExactlyTheBox) {
    const BoxCase cases[] = {
        {"rank 1", {9}, {2}, {12}, {5}, {6}},
        {"whole rows merge into one run", {4, 5}, {1, 0}, {6, 5}, {2, 0}, {3, 5}},
        {"part of the innermost axis", {3, 4, 7}, {1, 2, 3}, {2, 3, 5}, {0, 1, 1}, {2, 2, 4}},
        {"two inner axes merge, the outer does not",
         {2, 6, 3, 4},
         {0, 2, 0, 0},
         {2, 9, 3, 4},
         {0, 5, 0, 0},
         {2, 3, 3, 4}},
        {"channels-last concatenation slot", {1, 3, 4, 2}, {0, 0, 0, 0}, {1, 3, 4, 5}, {0, 0, 0, 2}, {1, 3, 4, 2}},
        {"the highest rank",
         {2, 2, 2, 2, 2, 2, 2, 3},
         {1, 0, 1, 0, 1, 0, 1, 1},
         {2, 2, 2, 2, 2, 2, 2, 4},
         {0, 1, 0, 1, 0, 1, 0, 0},
         {1, 1, 1, 1, 1, 2, 2, 2}},
    };
    for (const BoxCase& c : cases) {
        const std::vector<float> src = counting(countOf(c.srcShape));
        std::vector<float> dst(static_cast<size_t>(countOf(c.dstShape)), -1.0f);
        std::vector<float> expected = dst;
        forEachIndex(c.extent, [&](const std::vector<int64_t>& index) {
            expected[static_cast<size_t>(offsetOf(c.dstShape, c.dstOffset, index))] =
                src[static_cast<size_t>(offsetOf(c.srcShape, c.srcOffset, index))];
        });
        copyBox(src.data(), c.srcShape, c.srcOffset, dst.data(), c.dstShape, c.dstOffset, c.extent);
        EXPECT_EQ(dst, expected) << c.what;  // and nothing outside the box written
    }
}

TEST(XnnpackCopies, PermuteMovesEveryAxisWhereThePermutationSays) {
    const std::pair<std::vector<int64_t>, std::vector<int>> cases[] = {
        {{2, 3, 4, 5}, {0, 2, 3, 1}},  // NCHW -> NHWC
        {{2, 4, 5, 3}, {0, 3, 1, 2}},  // and back
        {{3, 1, 4}, {2, 0, 1}},
        {{7}, {0}},
    };
    for (const auto& testCase : cases) {
        const std::vector<int64_t>& shape = testCase.first;
        const std::vector<int>& perm = testCase.second;
        const std::vector<float> src = counting(countOf(shape));
        std::vector<int64_t> outShape;
        for (const int axis : perm) outShape.push_back(shape[static_cast<size_t>(axis)]);
        std::vector<float> dst(src.size(), -1.0f), expected(src.size());
        const std::vector<int64_t> zero(shape.size(), 0);
        forEachIndex(outShape, [&](const std::vector<int64_t>& index) {
            std::vector<int64_t> from(shape.size());
            for (size_t i = 0; i < perm.size(); ++i) from[static_cast<size_t>(perm[i])] = index[i];
            expected[static_cast<size_t>(offsetOf(outShape, zero, index))] =
                src[static_cast<size_t>(offsetOf(shape, zero, from))];
        });
        permute(src.data(), shape, perm, dst.data());
        EXPECT_EQ(dst, expected) << "rank " << shape.size();
    }
}

TEST(XnnpackCopies, TransposeMatrixOnBothPathsAndRaggedTiles) {
    // Up to 8 rows go by streams, more by 32 x 32 tiles; 45 x 70 leaves partial tiles both ways.
    for (const auto& [rows, cols] : {std::pair<size_t, size_t>{3, 70}, {8, 5}, {9, 33}, {45, 70}, {1, 1}}) {
        const std::vector<float> src = counting(static_cast<int64_t>(rows * cols));
        std::vector<float> dst(src.size(), -1.0f);
        transposeMatrix(src.data(), rows, cols, dst.data());
        for (size_t r = 0; r < rows; ++r)
            for (size_t c = 0; c < cols; ++c)
                ASSERT_EQ(dst[c * rows + r], src[r * cols + c]) << rows << " x " << cols << " at " << r << ", " << c;
    }
}

// ---- buffer planning ----

// Lifetimes as the plan must honour them: from the step that first writes an activation (before
// the first step for an input) to the step that last reads it (past the last step for an output).
void expectNoLiveActivationsShareMemory(const XnnpackNetwork::Plan& plan, const std::string& what) {
    const size_t storages = plan.storageSizes.size();
    const int end = static_cast<int>(plan.steps.size());
    std::vector<int> first(storages, end), last(storages, -1);
    for (int s = 0; s < end; ++s) {
        for (const int id : plan.steps[static_cast<size_t>(s)].writes)
            first[static_cast<size_t>(id)] = std::min(first[static_cast<size_t>(id)], s);
        for (const int id : plan.steps[static_cast<size_t>(s)].reads) last[static_cast<size_t>(id)] = s;
    }
    for (const Binding& input : plan.inputs) first[static_cast<size_t>(input.storage)] = -1;
    for (const Binding& output : plan.outputs) last[static_cast<size_t>(output.storage)] = end;
    ASSERT_EQ(plan.storagePointers.size(), storages) << what;
    for (size_t a = 0; a < storages; ++a) {
        // Every buffer holds its activation and the bytes XNNPACK may read past its end.
        const float* begin = plan.storagePointers[a];
        bool inside = false;
        for (const std::vector<float>& buffer : plan.buffers)
            inside = inside || (begin == buffer.data() &&
                                buffer.size() * sizeof(float) >=
                                    static_cast<size_t>(plan.storageSizes[a]) * sizeof(float) + XNN_EXTRA_BYTES);
        EXPECT_TRUE(inside) << what << ": activation " << a;
        for (size_t b = a + 1; b < storages; ++b) {
            const bool overlap = first[a] <= std::max(last[b], first[b]) && first[b] <= std::max(last[a], first[a]);
            if (overlap) {
                EXPECT_NE(plan.storagePointers[a], plan.storagePointers[b])
                    << what << ": activations " << a << " and " << b << " are live together";
            }
        }
    }
}

Step stepOf(std::vector<int> reads, std::vector<int> writes) {
    Step step;
    step.reads = std::move(reads);
    step.writes = std::move(writes);
    return step;
}

TEST(XnnpackPlan, ActivationsShareBuffersOnlyWhenTheirLifetimesDoNotOverlap) {
    // A chain 0 -> 1 -> 2 -> 3 -> 4 needs two buffers; the input and output keep their own.
    {
        XnnpackNetwork::Plan plan;
        plan.storageSizes = {100, 50, 300, 20, 10};
        for (int s = 0; s < 4; ++s) plan.steps.push_back(stepOf({s}, {s + 1}));
        plan.inputs.push_back({"in", 0, {100}, Layout::plain, false});
        plan.outputs.push_back({"out", 4, {10}, Layout::plain, false});
        planBuffers(plan);
        expectNoLiveActivationsShareMemory(plan, "chain");
        EXPECT_LE(plan.buffers.size(), 4u) << "a chain reuses the buffers of what it no longer reads";
    }
    // Random graphs with skip connections (a step reads up to three earlier activations).
    std::mt19937 random(7);
    for (int trial = 0; trial < 50; ++trial) {
        XnnpackNetwork::Plan plan;
        const int count = 3 + static_cast<int>(random() % 30);
        for (int id = 0; id < count; ++id) plan.storageSizes.push_back(1 + static_cast<int64_t>(random() % 1000));
        plan.inputs.push_back({"in", 0, {plan.storageSizes[0]}, Layout::plain, true});
        for (int id = 1; id < count; ++id) {
            std::vector<int> reads;
            for (int r = 0; r < 1 + static_cast<int>(random() % 3); ++r)
                reads.push_back(static_cast<int>(random() % static_cast<uint32_t>(id)));
            plan.steps.push_back(stepOf(reads, {id}));
        }
        plan.outputs.push_back({"out", count - 1, {plan.storageSizes.back()}, Layout::plain, false});
        if (count > 4)
            plan.outputs.push_back({"side", count / 2, {plan.storageSizes[count / 2]}, Layout::plain, false});
        planBuffers(plan);
        expectNoLiveActivationsShareMemory(plan, "trial " + std::to_string(trial));
    }
}

}  // namespace
}  // namespace zlk::sys::coreml::xnnpack
