#include "sys/vulkan/resources.h"

#include <cstring>
#include <string>
#include <utility>

namespace zlk::sys::vulkan::detail {

namespace {

// One copy of mip level 0 and layer 0. The buffer's image height stays 0, which Vulkan reads as
// slices following each other at the height of the extent, so only the row stride can differ from
// packed.
VkBufferImageCopy regionCopy(const metal::Region& region, VkDeviceSize offset, uint32_t rowTexels) {
    VkBufferImageCopy copy{};
    copy.bufferOffset = offset;
    copy.bufferRowLength = rowTexels;
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageOffset = {static_cast<int32_t>(region.origin.x), static_cast<int32_t>(region.origin.y),
                        static_cast<int32_t>(region.origin.z)};
    copy.imageExtent = {region.size.width, region.size.height, region.size.depth};
    return copy;
}

// Rows of `region` between the caller's layout and a packed one.
template <class Copy>
void forEachRow(const metal::Region& region, size_t rowBytes, size_t bytesPerRow, size_t bytesPerImage, Copy&& copy) {
    // Calls `copy` with the packed offset first and the caller's offset second. With rows of 16
    // bytes, height 4, bytesPerRow 20 and bytesPerImage 100, row y = 2 of slice z = 1 is at (1 * 4
    // + 2) * 16 = 96 packed and at 1 * 100 + 2 * 20 = 140 for the caller.
    for (uint32_t z = 0; z < region.size.depth; ++z)
        for (uint32_t y = 0; y < region.size.height; ++y)
            copy((size_t{z} * region.size.height + y) * rowBytes, z * bytesPerImage + y * bytesPerRow);
}

}  // namespace

void recordUpload(VkCommandBuffer commands, VkBuffer source, VkDeviceSize offset, const VulkanTexture& texture,
                  const metal::Region& region, uint32_t rowTexels) {
    // Records the copy alone, with no barrier: run() adds one after its uploads. The image needs
    // no transition because it stays in the general layout from its construction.
    const VkBufferImageCopy copy = regionCopy(region, offset, rowTexels);
    vkCmdCopyBufferToImage(commands, source, texture.image(), VK_IMAGE_LAYOUT_GENERAL, 1, &copy);
}

void recordDownload(VkCommandBuffer commands, const VulkanTexture& texture, const metal::Region& region,
                    VkBuffer target, VkDeviceSize offset, uint32_t rowTexels) {
    const VkBufferImageCopy copy = regionCopy(region, offset, rowTexels);
    vkCmdCopyImageToBuffer(commands, texture.image(), VK_IMAGE_LAYOUT_GENERAL, target, 1, &copy);
}

HostImport::HostImport(std::shared_ptr<Context> owner, uint8_t* start, size_t size)
    : context(std::move(owner)), base(start), memory(context->importHostMemory(start, size)) {
    // Counted only once the import has succeeded; a throw from importHostMemory() leaves the count
    // as it was, and the destructor does not run then.
    ++context->hostImports;
}

HostImport::~HostImport() {
    context->destroyBufferNow(memory);
    --context->hostImports;
}

VulkanTexture::VulkanTexture(std::shared_ptr<Context> context, const metal::TextureDescriptor& descriptor,
                             uint8_t* external, size_t externalBytesPerRow, std::function<void()> release,
                             std::shared_ptr<HostImport> import, bool callerMemory)
    : metal::Texture(descriptor, callerMemory && external != nullptr),
      context_(std::move(context)),
      external_(external),
      externalBytesPerRow_(externalBytesPerRow),
      import_(std::move(import)) {
    // A texture over caller memory gets its content from that memory before every run: a kept
    // image of the same kind does.
    if (external_) slot_ = context_->takeImage(descriptor);
    if (slot_.image != VK_NULL_HANDLE) {
        release_ = std::move(release);
        return;
    }
    slot_.descriptor = descriptor;
    VkDevice device = context_->device;
    try {
        auto info = make<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
        info.imageType = descriptor.textureType == metal::TextureType::type3D ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
        info.format = formatFor(descriptor.pixelFormat);
        info.extent = {descriptor.width, descriptor.height, descriptor.depth};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        // Kernels store only to 2D textures, of the formats the device can store to; tables (3D)
        // and masks on a device without R8 storage are fetched from and copied only.
        const bool storage = descriptor.textureType == metal::TextureType::type2D && context_->canStore(info.format);
        info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                     (storage ? VK_IMAGE_USAGE_STORAGE_BIT : 0);
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        // A 4-channel 2D image is also fetched through an unsigned-integer view of its bytes.
        const bool integer = info.imageType == VK_IMAGE_TYPE_2D && info.format == VK_FORMAT_R8G8B8A8_UNORM;
        if (integer) info.flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
        VkImageFormatProperties offered{};
        if (vkGetPhysicalDeviceImageFormatProperties(context_->physical, info.format, info.imageType, info.tiling,
                                                     info.usage, info.flags, &offered) != VK_SUCCESS ||
            descriptor.width > offered.maxExtent.width || descriptor.height > offered.maxExtent.height ||
            descriptor.depth > offered.maxExtent.depth)
            throw VulkanError(std::string("Making a ") + formatName(info.format) + " image of " +
                                  std::to_string(descriptor.width) + "x" + std::to_string(descriptor.height),
                              VK_ERROR_FORMAT_NOT_SUPPORTED);
        check(vkCreateImage(device, &info, nullptr, &slot_.image), "Creating an image");
        context_->made();
        VkMemoryRequirements requirements;
        vkGetImageMemoryRequirements(device, slot_.image, &requirements);
        slot_.memory = context_->allocate(requirements, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0);
        check(vkBindImageMemory(device, slot_.image, slot_.memory, 0), "Binding image memory");

        auto viewInfo = make<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
        viewInfo.image = slot_.image;
        viewInfo.viewType = info.imageType == VK_IMAGE_TYPE_3D ? VK_IMAGE_VIEW_TYPE_3D : VK_IMAGE_VIEW_TYPE_2D;
        viewInfo.format = info.format;
        viewInfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        const bool bgra = descriptor.pixelFormat == metal::PixelFormat::bgra8Unorm;
        if (storage) {
            check(vkCreateImageView(device, &viewInfo, nullptr, &slot_.storageView), "Creating an image view");
            context_->made();
        }
        // The BGRA bytes of an R8G8B8A8 image read back as RGBA through a swizzle; stores are
        // swizzled by the kernels, as a storage view cannot be.
        if (bgra)
            viewInfo.components = {VK_COMPONENT_SWIZZLE_B, VK_COMPONENT_SWIZZLE_G, VK_COMPONENT_SWIZZLE_R,
                                   VK_COMPONENT_SWIZZLE_A};
        check(vkCreateImageView(device, &viewInfo, nullptr, &slot_.view), "Creating an image view");
        context_->made();
        if (integer) {
            // Only sampled through: R8G8B8A8_UINT, which every device samples (the image's other
            // usages need not be ones the integer format has).
            auto usage = make<VkImageViewUsageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO);
            usage.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
            viewInfo.pNext = &usage;
            viewInfo.format = VK_FORMAT_R8G8B8A8_UINT;
            check(vkCreateImageView(device, &viewInfo, nullptr, &slot_.integerView), "Creating an image view");
            context_->made();
        }

        // Into the general layout for good, texels zero, ahead of the first work that uses it
        // (no submission of its own to wait for: a texture made during a late frame cannot fail
        // for want of an answer, and frames that make textures wait less).
        context_->initialiseWithNextSubmission(slot_.image);
    } catch (...) {
        context_->destroyImage(slot_);
        throw;  // `release` is not taken: the caller still owns its memory
    }
    release_ = std::move(release);
}

VulkanTexture::~VulkanTexture() {
    if (external_)
        context_->keepImage(slot_);
    else
        context_->destroyImage(slot_);
    import_.reset();  // an import goes before the memory it was made over
    if (release_) release_();
}

size_t VulkanTexture::tightBytes() const {
    // The first factor is widened so the product is computed in size_t: 1920 * 4 * 1080 * 1 gives
    // 8294400 bytes.
    return size_t{width()} * metal::bytesPerPixel(pixelFormat()) * height() * depth();
}

void VulkanTexture::writeRegion(const metal::Region& region, const uint8_t* bytes, size_t bytesPerRow,
                                size_t bytesPerImage) {
    const size_t bpp = metal::bytesPerPixel(pixelFormat());
    const size_t rowBytes = size_t{region.size.width} * bpp;
    if (external_) {  // the caller's memory is the texture's; the image follows at the next run
        imageCurrent_ = false;
        forEachRow(region, rowBytes, bytesPerRow, bytesPerImage, [&](size_t packed, size_t offset) {
            const size_t y = packed / rowBytes;  // 2D only
            std::memcpy(external_ + (region.origin.y + y) * externalBytesPerRow_ + region.origin.x * bpp,
                        bytes + offset, rowBytes);
        });
        return;
    }
    const size_t total = rowBytes * region.size.height * region.size.depth;
    context_->transfer(
        total,
        [&](void* staging) {
            forEachRow(region, rowBytes, bytesPerRow, bytesPerImage, [&](size_t packed, size_t offset) {
                std::memcpy(static_cast<uint8_t*>(staging) + packed, bytes + offset, rowBytes);
            });
        },
        [&](VkCommandBuffer commands, VkBuffer staging) { recordUpload(commands, staging, 0, *this, region); },
        nullptr);
}

void VulkanTexture::readRegion(const metal::Region& region, uint8_t* bytes, size_t bytesPerRow,
                               size_t bytesPerImage) const {
    const size_t bpp = metal::bytesPerPixel(pixelFormat());
    const size_t rowBytes = size_t{region.size.width} * bpp;
    if (external_) {
        forEachRow(region, rowBytes, bytesPerRow, bytesPerImage, [&](size_t packed, size_t offset) {
            const size_t y = packed / rowBytes;
            std::memcpy(bytes + offset,
                        external_ + (region.origin.y + y) * externalBytesPerRow_ + region.origin.x * bpp, rowBytes);
        });
        return;
    }
    const size_t total = rowBytes * region.size.height * region.size.depth;
    context_->transfer(
        total, nullptr,
        [&](VkCommandBuffer commands, VkBuffer staging) { recordDownload(commands, *this, region, staging, 0); },
        [&](const void* staging) {
            forEachRow(region, rowBytes, bytesPerRow, bytesPerImage, [&](size_t packed, size_t offset) {
                std::memcpy(bytes + offset, static_cast<const uint8_t*>(staging) + packed, rowBytes);
            });
        });
    context_->readBackBytes += total;
}

VulkanBuffer::VulkanBuffer(std::shared_ptr<Context> context, size_t length, metal::ResourceOptions options)
    : metal::Buffer(length, options), context_(std::move(context)) {
    const VkBufferUsageFlags usage =
        VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    memory_ = context_->createBuffer(length, usage, !metal::isPrivate(options));
    if (memory_.mapped) {
        std::memset(memory_.mapped, 0, length);
        return;
    }
    context_->initialiseWithNextSubmission(memory_.buffer);  // zeros, as the texel memory of a new texture
}

VulkanBuffer::~VulkanBuffer() { context_->destroyBuffer(memory_); }

}  // namespace zlk::sys::vulkan::detail
