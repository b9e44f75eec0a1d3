// Kernels and helpers shared by the compute-device tests.
#pragma once

#include <memory>
#include <string>

#include "sys/metal/cpu_device.h"
#include "sys/metal/kernel_rows.h"

namespace zlk::sys::metal::test {

// A pipeline state straight from a kernel function, without a library.
inline std::shared_ptr<ComputePipelineState> pipeline(KernelFunction kernel, std::string name = "test",
                                                      SpanAxis spans = SpanAxis::alongRows) {
    return std::make_shared<ComputePipelineState>(std::make_shared<const Function>(std::move(name), kernel, spans));
}

// Texture 0 to texture 1, position for position, through 8-bit colours.
inline void copyColor8(const KernelArguments& arguments, const ThreadSpan& span) {
    Color8 row[kMaxSpanWidth];
    readRow(arguments.texture(0), span.x, span.y, span.count, row, span.z);
    writeRow(arguments.texture(1), span.x, span.y, span.count, row, span.z);
}

// The same through float colours.
inline void copyColor(const KernelArguments& arguments, const ThreadSpan& span) {
    Color row[kMaxSpanWidth];
    readRow(arguments.texture(0), span.x, span.y, span.count, row, span.z);
    writeRow(arguments.texture(1), span.x, span.y, span.count, row, span.z);
}

// Writes the 8-bit colour bound as bytes 0 over the span of texture 0.
inline void fill(const KernelArguments& arguments, const ThreadSpan& span) {
    const Color8 colour = arguments.bytes<Color8>(0);
    Color8 row[kMaxSpanWidth];
    for (uint32_t i = 0; i < span.count; ++i) row[i] = colour;
    writeRow(arguments.texture(0), span.x, span.y, span.count, row, span.z);
}

// Runs one dispatch of `state` over `grid` on a fresh command buffer and waits for it.
template <class Bind>
std::shared_ptr<CommandBuffer> runOnce(CommandQueue& queue, std::shared_ptr<ComputePipelineState> state, Size grid,
                                       Bind&& bind) {
    auto commandBuffer = queue.commandBuffer();
    ComputeCommandEncoder& encoder = commandBuffer->computeCommandEncoder();
    encoder.setComputePipelineState(std::move(state));
    bind(encoder);
    encoder.dispatchThreads(grid, {16, 16, 1});
    encoder.endEncoding();
    commandBuffer->commit();
    commandBuffer->waitUntilCompleted();
    return commandBuffer;
}

}  // namespace zlk::sys::metal::test
