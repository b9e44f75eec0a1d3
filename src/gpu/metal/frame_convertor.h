// Frames to textures and back for the GPU engine.
//
// A frame over a Metal-compatible pixel buffer becomes a texture over the buffer's own pixels
// (BGRA/RGBA) or is decoded on the device straight from its planes (NV12); any other frame is
// uploaded (one copy per plane). writeNV12 encodes an RGBA texture into an NV12 pixel-buffer
// frame's planes. Upload textures, the converters and the output texture are kept and reused while
// size and format stay the same, so a texture returned for an NV12 or memory frame is overwritten
// by the next conversion and must not be kept across frames.
#pragma once

#include <memory>

#include "gpu/metal/kernel_wrappers.h"
#include "gpu/metal/texture.h"
#include "logs/logger.h"
#include "media/frame.h"
#include "sys/metal/device.h"
#include "sys/metal/texture_cache.h"

namespace zlk::gpu::metal {

namespace mtl = sys::metal;
using gpu::metal::Texture;

class FrameConvertor {
public:
    // `logger` (may be null) receives shader-library errors.
    explicit FrameConvertor(std::shared_ptr<mtl::Device> device, logs::ILogger* logger = nullptr);

    // The frame as a texture of the frame's size: BGRA8 or RGBA8 for those frames, RGBA8 for NV12.
    // GPU work it needs (NV12 decoding) is encoded on `commandBuffer`, which the caller commits with
    // the frame's own work, so the frame waits for the device no more often for it. Throws std::invalid_argument
    // "Unknown format" for a format without a texture, std::bad_alloc when a texture, the texture
    // cache or a converter cannot be made. A Metal-compatible frame whose buffer cannot be bound
    // is uploaded instead.
    std::shared_ptr<Texture> textureFromFrame(media::Frame& frame, mtl::CommandBuffer& commandBuffer);

    // A texture over the pixels of a BGRA or RGBA pixel-buffer frame; writing it writes the frame.
    // Empty when the buffer cannot be bound (not a pixel-buffer frame, not Metal-compatible).
    // Throws std::invalid_argument "Unknown format" for another format.
    std::shared_ptr<Texture> textureFromCVPixelBuffer(const media::Frame& frame);

    // Encodes `texture` (RGBA, the frame's size) into the planes of an NV12 pixel-buffer frame on
    // `commandBuffer`, which the caller commits. Throws std::bad_alloc for a frame whose planes
    // cannot be bound (a frame without a Metal-compatible pixel buffer).
    void writeNV12(const Texture& texture, const media::Frame& frame, mtl::CommandBuffer& commandBuffer);

private:
    mtl::TextureCache& textureCache();
    void ensureConverters(media::FrameFormat format);
    // The reused output texture: the same object while size, format and CPU access stay the same.
    const std::shared_ptr<Texture>& outputTexture(image::USize size, mtl::PixelFormat format, bool cpuWritable);
    // The two planes of an NV12 pixel-buffer frame as textures; empty pointers when not bindable.
    bool planeTextures(const media::Frame& frame, std::shared_ptr<Texture>& luma, std::shared_ptr<Texture>& chroma);
    std::shared_ptr<Texture> uploadNV12(media::Frame& frame, mtl::CommandBuffer& commandBuffer);
    std::shared_ptr<Texture> uploadColour(media::Frame& frame);
    // Encodes the decoding into the output texture on `commandBuffer`.
    std::shared_ptr<Texture> decodeNV12(std::shared_ptr<Texture> luma, std::shared_ptr<Texture> chroma,
                                        image::USize size, mtl::CommandBuffer& commandBuffer);

    std::shared_ptr<mtl::Device> device_;
    logs::ILogger* logger_;
    std::shared_ptr<mtl::TextureCache> textureCache_;
    std::unique_ptr<gpu::metal::NV12Converter> decoder_;
    std::unique_ptr<gpu::metal::NV12Converter> encoder_;
    media::FrameFormat convertersFormat_{MediaFormat::bgra};
    std::shared_ptr<Texture> output_;
    bool outputCpuWritable_ = false;
    std::shared_ptr<Texture> lumaUpload_;
    std::shared_ptr<Texture> chromaUpload_;
};

// The texture format of a BGRA or RGBA frame; throws std::invalid_argument "Unknown format" for any
// other media format.
mtl::PixelFormat colourTextureFormat(MediaFormat format);

}  // namespace zlk::gpu::metal
