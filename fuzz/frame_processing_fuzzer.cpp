// Frames made from caller memory with any format, size and strides, then processed with a fuzzed
// set of effects on either engine. The planes are allocated at exactly the size the strides
// describe, so a read past them is caught.
//
// Input: format, width, height, the strides of planes 0 and 1, flags (bit 7: copy the memory),
// effects and engine (pipeline_session.h), then the pixel bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/frame_factory.h"
#include "media/frame_format.h"
#include "pipeline_session.h"

namespace {

// A stride from a fuzzed byte: the row's bytes plus up to 63, or (high bit set) fewer than a row.
uint32_t strideFrom(uint8_t byte, uint32_t rowBytes) {
    if (byte & 0x80) return rowBytes > (byte & 0x7Fu) ? rowBytes - (byte & 0x7Fu) : 0;
    return rowBytes + (byte & 0x3Fu);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static zlk::fuzz::PipelineSession session;
    const zlk::fuzz::Settled settled(session);
    if (size < 7) return 0;
    const zlk::MediaFormat formats[] = {zlk::MediaFormat::bgra, zlk::MediaFormat::rgba, zlk::MediaFormat::nv12,
                                        static_cast<zlk::MediaFormat>(data[0])};
    const zlk::MediaFormat format = formats[data[0] % 4];
    const uint32_t width = data[1] % 128;
    const uint32_t height = data[2] % 128;
    const bool makeCopy = (data[5] & 0x80) != 0;
    zlk::IPipeline* pipeline = session.pipeline(data[6]);
    const uint32_t planes = zlk::media::planeCount(format);

    std::vector<std::vector<uint8_t>> memory(planes);
    std::vector<uint8_t*> pointers(planes);
    std::vector<uint32_t> strides(planes);
    size_t next = 7;
    for (uint32_t plane = 0; plane < planes; ++plane) {
        const auto rowBytes = static_cast<uint32_t>(zlk::media::bytesPerLine(format, width, plane));
        strides[plane] = strideFrom(data[3 + plane], rowBytes);
        memory[plane].resize(static_cast<size_t>(strides[plane]) * zlk::media::planeRows(format, height, plane));
        for (uint8_t& byte : memory[plane]) byte = next < size ? data[next++] : static_cast<uint8_t>(next++);
        pointers[plane] = memory[plane].empty() ? nullptr : memory[plane].data();
    }
    zlk::IFrame* frame = zlk::makeFrame(format, pointers.data(), strides.data(), width, height, makeCopy);
    if (frame == nullptr) return 0;
    zlk::fuzz::processAndCheck(pipeline, frame);
    frame->release();
    return 0;
}
