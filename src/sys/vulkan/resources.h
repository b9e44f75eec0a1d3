// Textures and buffers of the Vulkan device. A texture is an optimal-tiling image in the general
// layout (storage writes and sampled reads alike) with one view; a texture over caller memory keeps
// that memory beside its image and the runs that bind it copy between the two. A buffer is a
// storage buffer, host-visible and mapped unless private.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "sys/metal/texture.h"
#include "sys/vulkan/context.h"

namespace zlk::sys::vulkan::detail {

// A block of host memory imported as a transfer buffer, kept with the block's owner (a pooled
// pixel buffer) for every texture made over it; goes before the block's memory does.
struct HostImport {
    // Throws VulkanError when the device cannot import the block.
    HostImport(std::shared_ptr<Context> context, uint8_t* base, size_t size);
    ~HostImport();
    HostImport(const HostImport&) = delete;
    HostImport& operator=(const HostImport&) = delete;

    std::shared_ptr<Context> context;
    uint8_t* base;
    BufferMemory memory;
};

class VulkanTexture final : public metal::Texture {
public:
    // Throws VulkanError when the device cannot make the image or its memory, or offers no image of
    // its format, type, size and usage. `import`, when
    // given, holds `external`: runs copy between it and the image without staging memory.
    VulkanTexture(std::shared_ptr<Context> context, const metal::TextureDescriptor& descriptor, uint8_t* external,
                  size_t externalBytesPerRow, std::function<void()> release, std::shared_ptr<HostImport> import,
                  bool callerMemory = true);
    ~VulkanTexture() override;

    VkImage image() const { return slot_.image; }
    // The view kernels fetch texels through (RGBA order whatever the texture's), and the one they
    // store through (null when the device cannot store to this texture's format).
    VkImageView view() const { return slot_.view; }
    VkImageView storageView() const { return slot_.storageView; }
    // The texels as unsigned integers, in RGBA order as view() gives them (4-channel 2D textures;
    // null for others): kernels that add bytes exactly fetch them without converting each one.
    VkImageView integerView() const { return slot_.integerView; }
    // The caller's memory for a texture made over it, else null, and its stride.
    uint8_t* external() const { return external_; }
    size_t externalBytesPerRow() const { return externalBytesPerRow_; }
    // True while the image holds what the caller's memory holds (a run copied it in or out since
    // the texture was made or last written through replaceRegion).
    bool imageCurrent() const { return imageCurrent_; }
    void setImageCurrent(bool current) const { imageCurrent_ = current; }
    size_t tightBytes() const;  // the whole texture, rows packed
    // The imported block holding the caller's memory (null: copies go through staging memory),
    // and where in it the first texel is.
    VkBuffer importedBuffer() const { return import_ ? import_->memory.buffer : VK_NULL_HANDLE; }
    VkDeviceSize importedOffset() const { return import_ ? static_cast<VkDeviceSize>(external_ - import_->base) : 0; }

private:
    void writeRegion(const metal::Region& region, const uint8_t* bytes, size_t bytesPerRow,
                     size_t bytesPerImage) override;
    void readRegion(const metal::Region& region, uint8_t* bytes, size_t bytesPerRow,
                    size_t bytesPerImage) const override;

    std::shared_ptr<Context> context_;
    ImageSlot slot_;
    uint8_t* external_;
    size_t externalBytesPerRow_;
    std::function<void()> release_;
    std::shared_ptr<HostImport> import_;
    mutable std::atomic<bool> imageCurrent_{false};
};

class VulkanBuffer final : public metal::Buffer {
public:
    VulkanBuffer(std::shared_ptr<Context> context, size_t length, metal::ResourceOptions options);
    ~VulkanBuffer() override;

    void* contents() const override { return metal::isPrivate(options()) ? nullptr : memory_.mapped; }
    VkBuffer buffer() const { return memory_.buffer; }

private:
    std::shared_ptr<Context> context_;
    BufferMemory memory_;
};

// Records the copy of `region` of `texture` from / to a buffer holding its rows `rowTexels` apart
// (0: packed).
void recordUpload(VkCommandBuffer commands, VkBuffer source, VkDeviceSize offset, const VulkanTexture& texture,
                  const metal::Region& region, uint32_t rowTexels = 0);
void recordDownload(VkCommandBuffer commands, const VulkanTexture& texture, const metal::Region& region,
                    VkBuffer target, VkDeviceSize offset, uint32_t rowTexels = 0);

}  // namespace zlk::sys::vulkan::detail
