/*
 * Turns frames into textures by binding the pixel buffer's memory through the texture cache where
 * that works, and otherwise by copying the planes into write-combined textures. NV12 needs a
 * further decode pass on either route, which is only encoded here and runs once the caller commits
 * the command buffer. Decoded NV12 and uploaded colour frames share the one output_ slot, while
 * directly bound colour frames bypass it. The way back exists for NV12 alone and always writes
 * into the bound planes.
 */
#include "gpu/metal/frame_convertor.h"

#include <new>
#include <stdexcept>

#include "media/locked_frame.h"
#include "media/pixel_buffer_frame.h"

namespace zlk::gpu::metal {

namespace {

using gpu::metal::NV12Converter;

// Textures the platform would age out after this many cache flushes; recorded by our cache.
constexpr uint32_t kMaximumTextureAge = 3;

// Rounds up, so an odd last column or row still gets a chroma sample: 5x3 luma gives 3x2 chroma,
// where plain halving would give 2x1.
image::USize chromaSize(image::USize luma) { return {(luma.width + 1) / 2, (luma.height + 1) / 2}; }

// Write-combined memory suits these textures because the CPU only fills them and never reads them
// back; shaders only read them.
std::shared_ptr<Texture> uploadTexture(mtl::Device& device, mtl::PixelFormat format, image::USize size) {
    mtl::TextureDescriptor descriptor = mtl::TextureDescriptor::texture2D(format, size.width, size.height);
    descriptor.usage = mtl::TextureUsage::shaderRead;
    descriptor.cpuCacheMode = mtl::CpuCacheMode::writeCombined;
    auto texture = device.newTexture(descriptor);
    if (!texture) throw std::bad_alloc();
    return std::make_shared<Texture>(std::move(texture));
}

}  // namespace

// NV12 ends in the throw as well, since its two planes have no single texture format; callers
// branch it off beforehand.
mtl::PixelFormat colourTextureFormat(MediaFormat format) {
    switch (format) {
        case MediaFormat::bgra: return mtl::PixelFormat::bgra8Unorm;
        case MediaFormat::rgba: return mtl::PixelFormat::rgba8Unorm;
        default: throw std::invalid_argument("Unknown format");
    }
}

FrameConvertor::FrameConvertor(std::shared_ptr<mtl::Device> device, logs::ILogger* logger)
    : device_(std::move(device)), logger_(logger) {}

// Made at the first binding, so a convertor that only uploads never creates a cache.
mtl::TextureCache& FrameConvertor::textureCache() {
    if (!textureCache_) {
        textureCache_ = mtl::TextureCache::create(device_, kMaximumTextureAge);
        if (!textureCache_) throw std::bad_alloc();
    }
    return *textureCache_;
}

// Decoder and encoder are always built as a pair for one frame format. Both are finished in locals
// before any member changes, so a throw leaves the previous pair and convertersFormat_ still
// matching each other.
void FrameConvertor::ensureConverters(media::FrameFormat format) {
    if (decoder_ && encoder_ && convertersFormat_ == format) return;
    auto library = gpu::metal::ShaderLibrary::load(*device_, logger_);
    auto decoder = std::make_unique<NV12Converter>(NV12Converter::Direction::decode, format);
    auto encoder = std::make_unique<NV12Converter>(NV12Converter::Direction::encode, format);
    if (!decoder->create(device_, library) || !encoder->create(device_, library)) throw std::bad_alloc();
    decoder_ = std::move(decoder);
    encoder_ = std::move(encoder);
    convertersFormat_ = format;
}

const std::shared_ptr<Texture>& FrameConvertor::outputTexture(image::USize size, mtl::PixelFormat format,
                                                              bool cpuWritable) {
    // CPU access is part of the key: an RGBA frame upload and an NV12 decode of equal size both
    // want rgba8Unorm, but the decode target is private storage that replaceRegion cannot fill.
    if (output_ && outputCpuWritable_ == cpuWritable && output_->size() == size && output_->pixelFormat() == format)
        return output_;
    mtl::TextureDescriptor descriptor = mtl::TextureDescriptor::texture2D(format, size.width, size.height);
    if (cpuWritable) {
        descriptor.usage = mtl::TextureUsage::shaderRead;
        descriptor.cpuCacheMode = mtl::CpuCacheMode::writeCombined;
    } else {
        // Only the device touches this variant: the decode writes it and later shaders read it,
        // hence private storage with both usages.
        descriptor.storageMode = mtl::StorageMode::privateStorage;
        descriptor.usage = mtl::TextureUsage::shaderRead | mtl::TextureUsage::shaderWrite;
    }
    auto texture = device_->newTexture(descriptor);
    if (!texture) throw std::bad_alloc();
    // Drops only the convertor's own reference; a caller still holding the earlier texture keeps
    // that one alive.
    output_ = std::make_shared<Texture>(std::move(texture));
    outputCpuWritable_ = cpuWritable;
    return output_;
}

// Plane 0 holds one byte per pixel and plane 1 an interleaved two-byte chroma pair per 2x2 block,
// hence r8 and rg8. The out parameters are assigned only when both planes were bound.
bool FrameConvertor::planeTextures(const media::Frame& frame, std::shared_ptr<Texture>& luma,
                                   std::shared_ptr<Texture>& chroma) {
    CVPixelBufferRef buffer = media::pixelBufferOf(frame);
    if (buffer == nullptr) return false;
    const image::USize size = frame.size(), half = chromaSize(size);
    auto lumaPlane =
        textureCache().createTextureFromImage(buffer, mtl::PixelFormat::r8Unorm, size.width, size.height, 0);
    auto chromaPlane =
        textureCache().createTextureFromImage(buffer, mtl::PixelFormat::rg8Unorm, half.width, half.height, 1);
    if (!lumaPlane || !chromaPlane) return false;  // whichever was made goes (and releases the buffer) here
    luma = std::make_shared<Texture>(std::move(lumaPlane));
    chroma = std::make_shared<Texture>(std::move(chromaPlane));
    return true;
}

// Needs ensureConverters to have run for the frame's format, as decoder_ is used unchecked. The
// planes come by value so that the completion handler can own references of its own.
std::shared_ptr<Texture> FrameConvertor::decodeNV12(std::shared_ptr<Texture> luma, std::shared_ptr<Texture> chroma,
                                                    image::USize size, mtl::CommandBuffer& commandBuffer) {
    const std::shared_ptr<Texture>& output = outputTexture(size, mtl::PixelFormat::rgba8Unorm, false);
    decoder_->decode(commandBuffer, *luma, *chroma, *output);
    // The planes (a pixel buffer's: with their hold on the buffer) are let go once the decode has run.
    commandBuffer.addCompletedHandler([luma, chroma](mtl::CommandBuffer&) mutable {
        // Resetting here ends the hold when the handler runs, not when the handler object is
        // eventually destroyed; changing the captures is why the lambda is mutable.
        luma.reset();
        chroma.reset();
    });
    return output;
}

// Tries binding first and falls through to the upload when it yields nothing, so a failed binding
// costs a copy and not the frame.
std::shared_ptr<Texture> FrameConvertor::textureFromFrame(media::Frame& frame, mtl::CommandBuffer& commandBuffer) {
    const bool metalCompatible = frame.hasAttribute(static_cast<int32_t>(media::FrameAttribute::metalCompatible));
    if (frame.mediaFormat() == MediaFormat::nv12) {
        if (metalCompatible) {
            ensureConverters(frame.format());
            std::shared_ptr<Texture> luma, chroma;
            if (planeTextures(frame, luma, chroma))
                return decodeNV12(std::move(luma), std::move(chroma), frame.size(), commandBuffer);
        }
        return uploadNV12(frame, commandBuffer);
    }
    if (metalCompatible) {
        if (auto texture = textureFromCVPixelBuffer(frame)) return texture;
    }
    return uploadColour(frame);
}

// Encodes no device work, so it takes no command buffer. The format is resolved first, so an
// unsupported one throws even when the frame has no pixel buffer.
std::shared_ptr<Texture> FrameConvertor::textureFromCVPixelBuffer(const media::Frame& frame) {
    const mtl::PixelFormat format = colourTextureFormat(frame.mediaFormat());
    CVPixelBufferRef buffer = media::pixelBufferOf(frame);
    if (buffer == nullptr) return nullptr;
    auto texture = textureCache().createTextureFromImage(buffer, format, frame.size().width, frame.size().height, 0);
    if (!texture) return nullptr;
    return std::make_shared<Texture>(std::move(texture));
}

std::shared_ptr<Texture> FrameConvertor::uploadNV12(media::Frame& frame, mtl::CommandBuffer& commandBuffer) {
    const image::USize size = frame.size(), half = chromaSize(size);
    // Both sizes are compared because different luma sizes can share a chroma size: 5x3 and 6x4
    // both give 3x2.
    if (!lumaUpload_ || !chromaUpload_ || lumaUpload_->size() != size || chromaUpload_->size() != half) {
        lumaUpload_ = uploadTexture(*device_, mtl::PixelFormat::r8Unorm, size);
        chromaUpload_ = uploadTexture(*device_, mtl::PixelFormat::rg8Unorm, half);
    }
    ensureConverters(frame.format());
    {
        // The lock covers just the two copies; the decode encoded below reads the upload textures,
        // not the frame's memory.
        const media::LockedFrame planes(frame, LockAccess::read);
        // The stride is passed separately from the width because rows in the frame may be padded.
        lumaUpload_->texture()->replaceRegion(mtl::Region::make2D(0, 0, size.width, size.height), 0,
                                              planes.planeData(0), static_cast<size_t>(planes.planeStride(0)));
        chromaUpload_->texture()->replaceRegion(mtl::Region::make2D(0, 0, half.width, half.height), 0,
                                                planes.planeData(1), static_cast<size_t>(planes.planeStride(1)));
    }
    return decodeNV12(lumaUpload_, chromaUpload_, size, commandBuffer);
}

// The colour data needs no conversion, so the copy goes straight into the CPU-writable output
// texture and no command buffer is involved.
std::shared_ptr<Texture> FrameConvertor::uploadColour(media::Frame& frame) {
    const mtl::PixelFormat format = colourTextureFormat(frame.mediaFormat());
    const image::USize size = frame.size();
    const std::shared_ptr<Texture>& output = outputTexture(size, format, true);
    const media::LockedFrame planes(frame, LockAccess::read);
    output->texture()->replaceRegion(mtl::Region::make2D(0, 0, size.width, size.height), 0, planes.planeData(0),
                                     static_cast<size_t>(planes.planeStride(0)));
    return output;
}

// There is no upload-style fallback as in textureFromFrame: the encoder has to write into the
// frame's own memory, so planes that cannot be bound end in a throw.
void FrameConvertor::writeNV12(const Texture& texture, const media::Frame& frame, mtl::CommandBuffer& commandBuffer) {
    ensureConverters(frame.format());
    std::shared_ptr<Texture> luma, chroma;
    if (!planeTextures(frame, luma, chroma)) throw std::bad_alloc();
    encoder_->encode(commandBuffer, texture, *luma, *chroma);
    // The planes must outlive this call because the encoding runs only after the commit; the
    // captured references keep them until then.
    commandBuffer.addCompletedHandler([luma, chroma](mtl::CommandBuffer&) mutable {
        luma.reset();
        chroma.reset();
    });
}

}  // namespace zlk::gpu::metal
