// Buffer planning: activations whose lifetimes do not overlap share memory.
#include "sys/coreml/xnnpack_plan.h"

#include <algorithm>

namespace zlk::sys::coreml::xnnpack {

void planBuffers(XnnpackNetwork::Plan& plan) {
    const size_t storages = plan.storageSizes.size();
    const int end = static_cast<int>(plan.steps.size());
    // The lifetime of each storage id as step numbers, both ends included: the first step that
    // writes it and the last that reads it.
    std::vector<int> first(storages, -1), last(storages, -1);
    for (int s = 0; s < end; ++s) {
        for (const int id : plan.steps[static_cast<size_t>(s)].writes)
            if (first[static_cast<size_t>(id)] < 0) first[static_cast<size_t>(id)] = s;
        for (const int id : plan.steps[static_cast<size_t>(s)].reads) last[static_cast<size_t>(id)] = s;
    }
    // Inputs are filled before step 0, hence -1; outputs are read after the last step, hence
    // `end`, which keeps their memory from being reused.
    for (const Binding& input : plan.inputs) first[static_cast<size_t>(input.storage)] = -1;
    for (const Binding& output : plan.outputs) last[static_cast<size_t>(output.storage)] = end;
    // A buffer that is written but never read still occupies its memory during the step that
    // writes it.
    for (size_t id = 0; id < storages; ++id) last[id] = std::max(last[id], first[id]);

    std::vector<size_t> byStart(storages);
    std::iota(byStart.begin(), byStart.end(), 0);
    // A slot remembers only when its latest occupant ends, so activations must be placed in order
    // of their start.
    std::stable_sort(byStart.begin(), byStart.end(), [&](size_t a, size_t b) { return first[a] < first[b]; });
    struct Slot {
        int64_t size = 0;
        int freeAfter = -2;
    };
    std::vector<Slot> slots;
    std::vector<size_t> slotOf(storages);
    for (const size_t id : byStart) {
        const int64_t size = plan.storageSizes[id];
        size_t best = slots.size();
        for (size_t s = 0; s < slots.size(); ++s) {
            // Equality counts as occupied: a step that reads one buffer and writes another never
            // gets the same memory for both.
            if (slots[s].freeAfter >= first[id]) continue;
            // The smallest free buffer that fits, else the largest free one (it grows).
            if (best == slots.size()) {
                best = s;
                continue;
            }
            const bool fits = slots[s].size >= size, bestFits = slots[best].size >= size;
            // With free slots of 100, 400 and 250, a request for 200 moves from 100 to 400 and
            // settles on 250. A request for 500 fits none, so it takes 400, which grows to 500.
            if ((fits && (!bestFits || slots[s].size < slots[best].size)) ||
                (!fits && !bestFits && slots[s].size > slots[best].size))
                best = s;
        }
        if (best == slots.size()) slots.emplace_back();
        slots[best].size = std::max(slots[best].size, size);
        slots[best].freeAfter = last[id];
        slotOf[id] = best;
    }
    // XNNPACK's kernels may read up to XNN_EXTRA_BYTES past the end of an input.
    constexpr size_t kSlack = (XNN_EXTRA_BYTES + sizeof(float) - 1) / sizeof(float);
    // Allocation waits until every slot has its final size, because the pointers taken below would
    // dangle if a buffer were resized afterwards.
    for (const Slot& slot : slots) plan.buffers.emplace_back(static_cast<size_t>(slot.size) + kSlack, 0.0f);
    plan.storagePointers.resize(storages);
    for (size_t id = 0; id < storages; ++id) plan.storagePointers[id] = plan.buffers[slotOf[id]].data();
}

}  // namespace zlk::sys::coreml::xnnpack
