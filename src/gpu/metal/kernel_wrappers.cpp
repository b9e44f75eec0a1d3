/*
 * Records compute passes for pictures (scaling, rotation, compositing, blur, smoothing, colour
 * tables, sharpening, NV12 conversion) into a command buffer the caller owns; nothing is committed
 * here. A wrapper's create turns kernel names into pipeline states, and its encode picks one by
 * position, so create must have succeeded first. An encode then binds textures and the numbers
 * computed in kernel_params, dispatches a grid and ends its encoder. The area shrink, the Kawase
 * blur and the bilateral filter also keep buffers or textures from call to call and rebuild them
 * when sizes change, without taking a lock.
 */
#include "gpu/metal/kernel_wrappers.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "gpu/metal/kernel_params.h"
#include "gpu/metal/shaders/kernels.h"
#include "image/resizer_rows.h"
#include "sys/metal/cpu_device.h"
#include "logs/log_line.h"

namespace zlk::gpu::metal {

namespace {

void dispatch(mtl::ComputeCommandEncoder& encoder, const DispatchSize& size) {
    encoder.dispatchThreads(size.grid, size.group);
}

// The texture slot order of one encode: src first, dst last, as the kernels declare them.
void bind(mtl::ComputeCommandEncoder& encoder, std::initializer_list<const Texture*> textures) {
    // Slots are numbered from 0 in list order, so the order at the call site is the binding
    // contract with the kernel. The pointers are dereferenced unchecked: an optional texture has
    // to be left out of the list, not passed as null.
    uint32_t index = 0;
    for (const Texture* texture : textures) encoder.setTexture(texture->texture(), index++);
}

// Sends the block's raw bytes, padding included, so Block has to be a plain struct with the same
// layout as the kernel's parameter.
template <class Block>
void setBlock(mtl::ComputeCommandEncoder& encoder, const Block& block, uint32_t index) {
    encoder.setBytes(&block, sizeof block, index);
}

bool emptySize(image::USize size) { return !size.nonEmpty(); }

}  // namespace

namespace ShaderLibrary {
std::shared_ptr<mtl::Library> load(mtl::Device& device, logs::ILogger* logger) {
    std::string error;
    auto library = device.newLibraryWithAsset("library.metallib", shaders::kernelTable(), error);
    // The text decides whether something is logged, the pointer whether loading worked. A null
    // library may be returned as it is, since makePipelineStates turns it into a false result.
    if (!error.empty()) logs::LogLine(logger, logs::kLevelError) << "Shader error: " << error;
    return library;
}

bool hasEveryComputeShader() {
    std::string error;
    // The library is the same whatever device reads it; the CPU device is always there.
    auto library =
        mtl::createSystemDefaultDevice()->newLibraryWithAsset("library.metallib", shaders::kernelTable(), error);
    // True only when the library loads and lists no kernel name lacking a shader. The error text
    // is dropped, as the answer is a plain yes or no.
    return library && library->namesWithoutShader().empty();
}
}  // namespace ShaderLibrary

// Builds one state per name, all or nothing. The order of `names` becomes the index that the
// encode methods pass to states_.at, so reordering a list means changing the matching index there.
// Any failure leaves `states` empty instead of partly filled, and states from an earlier create
// are gone either way.
bool makePipelineStates(const std::shared_ptr<mtl::Device>& device, const std::shared_ptr<mtl::Library>& library,
                        std::initializer_list<const char*> names, PipelineStates& states) {
    states.clear();
    if (!device || !library) return false;
    for (const char* name : names) {
        std::string error;
        auto state = device->newComputePipelineState(library->newFunctionWithName(name), error);
        if (!state) {
            states.clear();
            return false;
        }
        states.push_back(std::move(state));
    }
    return true;
}

// --- linear scale, rotation ---

bool LinearScaleKernel::create(const std::shared_ptr<mtl::Device>& device,
                               const std::shared_ptr<mtl::Library>& library) {
    return makePipelineStates(device, library, {"linearScale"}, states_);
}

void LinearScaleKernel::encode(mtl::CommandBuffer& commandBuffer, const Texture& src, const image::Rect* crop,
                               const Texture& dst) {
    // Nothing is recorded for an empty destination; the parameters below divide by its width and
    // height.
    if (emptySize(dst.size())) return;
    mtl::ComputeCommandEncoder& encoder = commandBuffer.computeCommandEncoder();
    encoder.setComputePipelineState(states_.at(0));
    bind(encoder, {&src, &dst});
    // A crop at (100, 50) of 200 x 100 in a 400 x 200 source is (0.25, 0.25, 0.5, 0.5) normalised.
    // For a 100 x 50 destination the x start is 0.25 + 0.5 * 0.5 / 100 = 0.2525 and the x step 0.5
    // / 100 = 0.005.
    setBlock(encoder, linearScaleParams(dst.size(), src.size(), crop), 0);
    dispatch(encoder, perPixelClamped(dst.size()));
    encoder.endEncoding();
}

// --- area shrink ---

namespace {

// One axis's taps as (source, weight) word pairs after the per-target (first, count) pairs at
// `index`, in target order.
using TapWords = std::vector<uint32_t>;

// Copies the bit pattern, so floats can sit in the same word array as indices; a cast would
// convert the value and lose the fraction.
uint32_t floatBits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Appends the taps and fills in the header pairs, which must start at zero: a count of 0 marks a
// target's first tap, and only then is its start recorded. Taps of one target must therefore
// arrive one after another, or its range would cover another target's taps. With 14 header words,
// two taps for target 0 give the pair (14, 2), and the next target starts at word 18.
void appendAreaTaps(const std::vector<image::resizer_rows::AreaTap>& taps, size_t index, TapWords& words) {
    for (const auto& tap : taps) {
        const size_t entry = index + 2 * size_t{tap.target};
        if (words[entry + 1] == 0) words[entry] = static_cast<uint32_t>(words.size());
        ++words[entry + 1];
        words.push_back(tap.source);
        words.push_back(floatBits(tap.weight));
    }
}

// OpenCV's area enlargement (cv::resize, INTER_AREA where an axis grows) along one axis: target i
// starts at source s = floor(i * scale) with the next pixel weighted by the part of target i's
// cell past s + 1, fx = (i + 1) - (s + 1) / scale, brought into [0, 1). Weights in 1/2048, rounded
// to nearest, ties to even. Columns past the last pixel with a right neighbour take their pixel
// alone (one tap); rows always take two, the lower clamped to the last row.
void appendEnlargeTaps(uint32_t sourceSize, uint32_t targetSize, bool columns, size_t index, TapWords& words) {
    const double inverse = static_cast<double>(targetSize) / sourceSize;
    // Keep the division in two steps: 1 / (target / source) can differ from source / target in the
    // last bit, and floor below could then pick another source pixel.
    const double scale = 1.0 / inverse;
    const int last = static_cast<int>(sourceSize) - 1;
    bool alone = false;
    for (uint32_t target = 0; target < targetSize; ++target) {
        int source = static_cast<int>(std::floor(target * scale));
        // From 2 pixels to 3, `inverse` is 1.5. Target 1 starts at source floor(0.667) = 0 with
        // fraction 2 - 1.5 = 0.5, so both pixels weigh 1024. Target 0 gets 1 - 1.5 = -0.5, which
        // becomes 0: its cell lies wholly inside source pixel 0.
        auto fraction = static_cast<float>((target + 1) - (source + 1) * inverse);
        fraction = fraction <= 0 ? 0.0f : fraction - std::floor(fraction);
        if (columns && source + 1 >= static_cast<int>(sourceSize)) {
            // Stays set for the rest of the loop. Source positions never decrease as the target
            // grows, so every later column also lacks a right neighbour.
            alone = true;
            if (source >= last) {
                fraction = 0;
                source = last;
            }
        }
        // The fraction is in [0, 1), so the rounded weights stay within 0 to 2048 and the 16-bit
        // limits do not change them.
        const auto weight = [](float w) {
            return static_cast<float>(std::clamp(static_cast<int>(std::lrint(w * 2048.0f)), -32768, 32767));
        };
        const size_t entry = index + 2 * size_t{target};
        words[entry] = static_cast<uint32_t>(words.size());
        if (columns && alone) {
            words[entry + 1] = 1;
            words.insert(words.end(), {static_cast<uint32_t>(source), floatBits(2048.0f)});
            continue;
        }
        words[entry + 1] = 2;
        const auto upper = static_cast<uint32_t>(std::min(source, last));
        // At the bottom edge both taps may name the same row. From 2 rows to 4, target 2 takes row
        // 1 with weight 2048 and row 1 again with weight 0, so the tap count stays at two.
        const auto lower = static_cast<uint32_t>(std::min(source + 1, last));
        words.insert(words.end(), {upper, floatBits(weight(1.0f - fraction)), lower, floatBits(weight(fraction))});
    }
}

}  // namespace

bool AreaShrinkKernel::create(const std::shared_ptr<mtl::Device>& device,
                              const std::shared_ptr<mtl::Library>& library) {
    device_ = device;
    from_ = to_ = {};
    // Dropping the table and its sizes makes the next encode plan again, so a buffer made by an
    // earlier device is not carried over to the new one.
    taps_.reset();
    return makePipelineStates(device, library, {"areaShrink"}, states_);
}

// The choice image::Resizer makes for area scaling: a copy for equal sizes, whole blocks (2 x 2
// apart) where both scales are whole and divide the sizes, fractional cells where both axes shrink,
// and the enlargement otherwise.
void AreaShrinkKernel::plan(image::USize from, image::USize to) {
    from_ = from;
    to_ = to;
    params_ = {};
    const double scaleX = 1.0 / (static_cast<double>(to.width) / from.width);
    const double scaleY = 1.0 / (static_cast<double>(to.height) / from.height);
    // From 6 x 4 to 3 x 2 both scales are 2 and the method is `half`. To 2 x 2 they are 3 and 2,
    // giving `block` with 3 x 2 cells and a blockScale of 1/6. From 5 x 4 to 2 x 2, scaleX is 2.5,
    // which is not whole, so the method is `weighted`.
    const auto wholeX = static_cast<uint32_t>(std::lrint(scaleX)), wholeY = static_cast<uint32_t>(std::lrint(scaleY));
    // The tolerance absorbs rounding in the two divisions; the integer products then make sure the
    // blocks tile the source exactly, with no pixels left over.
    const bool wholeBlocks = std::abs(scaleX - wholeX) < DBL_EPSILON && std::abs(scaleY - wholeY) < DBL_EPSILON &&
                             uint64_t{to.width} * wholeX == from.width && uint64_t{to.height} * wholeY == from.height;
    // Header first: a (first, count) pair per target column, then one per target row, then the
    // taps of both axes. For a 4 x 3 target that is 14 words, the row pairs start at word 8 and
    // the first tap is at word 14. The block methods leave the header at zero and append nothing,
    // yet the buffer is still created, because encode takes a null taps_ as failure.
    TapWords words(2 * (size_t{to.width} + to.height), 0);
    params_.rowsAt = 2 * to.width;
    if (from == to) {
        params_.method = AreaShrinkMethod::block;
        params_.block = {1, 1};
        params_.blockScale = 1.0f;
    } else if (scaleX >= 1 && scaleY >= 1 && wholeBlocks) {
        params_.method = wholeX == 2 && wholeY == 2 ? AreaShrinkMethod::half : AreaShrinkMethod::block;
        params_.block = {wholeX, wholeY};
        params_.blockScale = 1.0f / static_cast<float>(wholeX * wholeY);
    } else if (scaleX >= 1 && scaleY >= 1) {
        params_.method = AreaShrinkMethod::weighted;
        std::vector<image::resizer_rows::AreaTap> taps;
        image::resizer_rows::makeAreaTaps(from.width, to.width, scaleX, taps);
        appendAreaTaps(taps, 0, words);
        image::resizer_rows::makeAreaTaps(from.height, to.height, scaleY, taps);
        appendAreaTaps(taps, params_.rowsAt, words);
    } else {
        // One growing axis is enough to come here, and the other then uses the same two-pixel taps
        // even if it shrinks.
        params_.method = AreaShrinkMethod::enlarge;
        appendEnlargeTaps(from.width, to.width, true, 0, words);
        appendEnlargeTaps(from.height, to.height, false, params_.rowsAt, words);
    }
    taps_ = device_->newBuffer(words.data(), words.size() * sizeof(uint32_t), mtl::ResourceOptions::storageModeShared);
}

// Validates, plans if needed, then records. The checks throw before an encoder is opened, so a
// rejected call leaves the command buffer as it was. They also protect plan, which divides by both
// sizes. False means that the tap buffer could not be allocated and nothing was recorded.
bool AreaShrinkKernel::encode(mtl::CommandBuffer& commandBuffer, const Texture& src, const mtl::Region* rect,
                              const Texture& dst) {
    const image::USize size = src.size();
    const mtl::Region area = rect ? *rect : mtl::Region::make2D(0, 0, size.width, size.height);
    // The sums are taken in 64 bits so that a large origin plus a size cannot wrap round and pass
    // as inside the source.
    if (area.size.width == 0 || area.size.height == 0 || uint64_t{area.origin.x} + area.size.width > size.width ||
        uint64_t{area.origin.y} + area.size.height > size.height)
        throw std::invalid_argument("Shrink rectangle outside the source");
    if (src.pixelFormat() != mtl::PixelFormat::bgra8Unorm && src.pixelFormat() != mtl::PixelFormat::rgba8Unorm)
        throw std::invalid_argument("Shrink source not BGRA or RGBA");
    if (emptySize(dst.size())) throw std::invalid_argument("Empty shrink destination");
    const image::USize from{static_cast<uint32_t>(area.size.width), static_cast<uint32_t>(area.size.height)};
    // The plan depends on the two sizes only. Moving a rectangle of unchanged size across the
    // source reuses the table.
    if (!taps_ || from != from_ || dst.size() != to_) plan(from, dst.size());
    if (!taps_) {
        from_ = to_ = {};
        return false;
    }
    // The origin goes into a copy, since params_ belongs to the cached plan and may serve later
    // calls with other origins.
    AreaShrinkParams params = params_;
    params.origin = {static_cast<uint32_t>(area.origin.x), static_cast<uint32_t>(area.origin.y)};
    mtl::ComputeCommandEncoder& encoder = commandBuffer.computeCommandEncoder();
    encoder.setComputePipelineState(states_.at(0));
    bind(encoder, {&src, &dst});
    setBlock(encoder, params, 0);
    encoder.setBuffer(taps_, 0, 0);
    dispatch(encoder, perPixel(dst.size()));
    encoder.endEncoding();
    return true;
}

bool RotateKernels::create(const std::shared_ptr<mtl::Device>& device, const std::shared_ptr<mtl::Library>& library) {
    return makePipelineStates(device, library, {"rotate90", "rotate180", "rotate270"}, states_);
}

void RotateKernels::encode(mtl::CommandBuffer& commandBuffer, const Texture& src, const Texture& dst, int32_t degrees) {
    // At 0 degrees nothing is recorded and dst is not written, so the caller has to use src
    // itself. An empty destination also returns here, before the angle is checked.
    if (degrees == 0 || emptySize(dst.size())) return;
    if (degrees != 90 && degrees != 180 && degrees != 270) throw std::invalid_argument("Unsupported rotation");
    mtl::ComputeCommandEncoder& encoder = commandBuffer.computeCommandEncoder();
    // 90, 180 and 270 map to 0, 1 and 2, the order of the names in create.
    encoder.setComputePipelineState(states_.at(static_cast<size_t>(degrees / 90 - 1)));
    bind(encoder, {&src, &dst});
    setBlock(encoder, rotateParams(src.size()), 0);
    // The grid counts source pixels, not destination pixels: a 640 x 480 source gives 640 x 480
    // positions for a quarter turn too, matching the parameter block, which holds the last source
    // position (639, 479).
    dispatch(encoder, perPixelClamped(src.size()));
    encoder.endEncoding();
}

// --- compositing ---

bool RemoveBackgroundKernel::create(const std::shared_ptr<mtl::Device>& device,
                                    const std::shared_ptr<mtl::Library>& library) {
    return makePipelineStates(device, library, {"removeBackground"}, states_);
}

void RemoveBackgroundKernel::encode(mtl::CommandBuffer& commandBuffer, const Texture& src, const Texture& mask,
                                    const Texture& dst) {
    mtl::ComputeCommandEncoder& encoder = commandBuffer.computeCommandEncoder();
    encoder.setComputePipelineState(states_.at(0));
    // No parameter block is set here; the kernel gets its three textures and nothing else.
    bind(encoder, {&src, &mask, &dst});
    dispatch(encoder, perPixel(dst.size()));
    encoder.endEncoding();
}

bool ReplaceBackgroundKernel::create(const std::shared_ptr<mtl::Device>& device,
                                     const std::shared_ptr<mtl::Library>& library) {
    return makePipelineStates(device, library, {"replaceBackground"}, states_);
}

void ReplaceBackgroundKernel::encode(mtl::CommandBuffer& commandBuffer, const Texture& src, const Texture& background,
                                     const Texture& mask, const Texture& dst) {
    mtl::ComputeCommandEncoder& encoder = commandBuffer.computeCommandEncoder();
    encoder.setComputePipelineState(states_.at(0));
    // The background takes slot 1 and moves the mask to slot 2, whereas removeBackground has its
    // mask in slot 1.
    bind(encoder, {&src, &background, &mask, &dst});
    // The background is scaled to cover the destination and centred. For a square background on
    // 1600 x 900 the covering size is 1600 x 1600, so the scale is (1, 0.5625) and the offset (0,
    // 0.21875): the middle band is shown.
    setBlock(encoder, replaceBackgroundParams(dst.size(), background.size()), 0);
    dispatch(encoder, perPixel(dst.size()));
    encoder.endEncoding();
}

// --- Kawase blur ---

bool KawaseBlur::create(const std::shared_ptr<mtl::Device>& device, const std::shared_ptr<mtl::Library>& library) {
    device_ = device;
    return makePipelineStates(device, library, {"kawaseBlurWithMask", "kawaseBlur"}, states_);
}

// Runs passes_ passes with a shrinking radius, each reading the previous one's output. It returns
// false with nothing recorded when there are no passes or a scratch texture cannot be made; dst is
// then not written.
bool KawaseBlur::encode(mtl::CommandBuffer& commandBuffer, const Texture& src, const Texture* mask,
                        const Texture& dst) {
    const image::USize size = dst.size();
    if (passes_ < 1) return false;
    // Testing the second texture is enough: the two are created in order at one size and cleared
    // together on failure, so if it exists the first does too.
    if (!scratch_[1] || scratch_[1]->size() != size) {
        // Both old textures are released before the new ones are requested, so this object does
        // not hold two sizes at once.
        scratch_[0].reset();
        scratch_[1].reset();
        mtl::TextureDescriptor descriptor =
            mtl::TextureDescriptor::texture2D(mtl::PixelFormat::rgba8Unorm, size.width, size.height);
        descriptor.usage = mtl::TextureUsage::shaderRead | mtl::TextureUsage::shaderWrite;
        descriptor.storageMode = mtl::StorageMode::privateStorage;
        for (auto& scratch : scratch_) {
            auto texture = device_->newTexture(descriptor);
            if (!texture) {
                scratch_[0].reset();
                scratch_[1].reset();
                return false;
            }
            scratch = std::make_unique<Texture>(std::move(texture));
        }
    }
    const float base = kawaseBaseRadius(size, power_);
    // The output follows the inputs, so it moves from slot 1 to slot 2 when a mask is bound.
    const uint32_t outputIndex = mask ? 2 : 1;
    const Texture* input = &src;
    for (int32_t pass = 0; pass < passes_; ++pass) {
        // Pass 0 reads the source; the passes between alternate A -> B -> A; the last writes dst.
        const Texture* output = pass == passes_ - 1 ? &dst : scratch_[pass % 2].get();
        mtl::ComputeCommandEncoder& encoder = commandBuffer.computeCommandEncoder();
        encoder.setComputePipelineState(states_.at(mask ? 0 : 1));
        encoder.setTexture(input->texture(), 0);
        if (mask) encoder.setTexture(mask->texture(), 1);
        encoder.setTexture(output->texture(), outputIndex);
        // The radius falls linearly without reaching 0: a base of 12 over 4 passes gives 12, 9, 6
        // and 3.
        setBlock(encoder, kawaseParams(size, kawasePassRadius(base, passes_, pass)), 0);
        dispatch(encoder, perPixel(size));
        encoder.endEncoding();
        input = output;
    }
    return true;
}

// --- recursive bilateral filter ---

bool RecursiveBilateralFilter::create(const std::shared_ptr<mtl::Device>& device,
                                      const std::shared_ptr<mtl::Library>& library) {
    device_ = device;
    // The second function's name is read from verticalPass_ now, so a later change to that string
    // has no effect until create runs again.
    if (!makePipelineStates(device, library, {"recursiveBilateralHPass", verticalPass_.c_str()}, states_)) return false;
    rowParams_ = device->newBuffer(sizeof(RecursiveBilateralParams), mtl::ResourceOptions::storageModeShared);
    columnParams_ = device->newBuffer(sizeof(RecursiveBilateralParams), mtl::ResourceOptions::storageModeShared);
    // The states are cleared as well, so a failed create does not leave pipelines without their
    // parameter buffers.
    if (!rowParams_ || !columnParams_) {
        states_.clear();
        return false;
    }
    return true;
}

void RecursiveBilateralFilter::setParams(const BilateralFilterParams& params) {
    params_ = params;
    // The blocks also depend on the picture size, which is known only in encode, so the work is
    // put off until then.
    dirty_ = true;
}

bool RecursiveBilateralFilter::encode(mtl::CommandBuffer& commandBuffer, const Texture& src, const Texture& mask,
                                      const Texture& dst) {
    const image::USize size = dst.size();
    if (src.size() != size) throw std::invalid_argument("Bilateral source and destination differ in size");
    // New settings take the same path as a new size: both work buffers are replaced and both
    // parameter blocks rewritten.
    if (size != lastSize_ || dirty_) {
        lastSize_ = size;
        rows_.reset();
        columns_.reset();
        // Widening the first factor makes the whole product size_t, so it does not overflow in 32
        // bits where size_t is 64 bits.
        const size_t bytes = size_t{size.width} * size.height * sizeof(shaders::BilateralTexel);
        rows_ = device_->newBuffer(bytes, mtl::ResourceOptions::storageModePrivate);
        columns_ = device_->newBuffer(bytes, mtl::ResourceOptions::storageModePrivate);
        if (!rows_ || !columns_) {
            rows_.reset();
            columns_.reset();
            // lastSize_ already holds the new size, so without this flag the next call would skip
            // the allocation and bind null buffers.
            dirty_ = true;  // try again next frame
            return false;
        }
        // The blocks differ only in the extent that scales the sigmas. At 1280 x 720 a
        // spatialSigma of 0.1 becomes 0.128 for the rows and 0.072 for the columns.
        const RecursiveBilateralParams rowBlock = bilateralParams(params_, size, size.width);
        const RecursiveBilateralParams columnBlock = bilateralParams(params_, size, size.height);
        std::memcpy(rowParams_->contents(), &rowBlock, sizeof rowBlock);
        std::memcpy(columnParams_->contents(), &columnBlock, sizeof columnBlock);
        dirty_ = false;
    }
    mtl::ComputeCommandEncoder& encoder = commandBuffer.computeCommandEncoder();
    encoder.setComputePipelineState(states_.at(0));
    encoder.setTexture(src.texture(), 0);
    encoder.setBuffer(rows_, 0, 0);
    encoder.setBuffer(rowParams_, 0, 1);
    dispatch(encoder, bilateralRows(size));
    // Both passes share one encoder, so bindings carry over: src stays in texture slot 0 and rows_
    // in buffer slot 0, where the column pass finds the row result. Buffer slot 1 changes from the
    // row parameters to columns_, so the column parameters go to slot 2.
    encoder.setComputePipelineState(states_.at(1));
    encoder.setTexture(mask.texture(), 1);
    encoder.setTexture(dst.texture(), 2);
    encoder.setBuffer(columns_, 0, 1);
    encoder.setBuffer(columnParams_, 0, 2);
    dispatch(encoder, bilateralColumns(size));
    encoder.endEncoding();
    return true;
}

// --- colour tables ---

bool Color3DLUTTexture::set(mtl::Device& device, const image::ColorLUT& lut) {
    // False here, for an unsupported format or for a failed allocation leaves the previous texture
    // and size_ as they were; both change only once the new table can be stored.
    if (lut.empty()) return false;
    // Three-byte entries (a .cube file's rgb8, the CPU engine's expansions) have no texture format:
    // they go up with an opaque fourth byte, in the same channel order.
    const bool threeBytes = lut.format() == image::ImageFormat::rgb8 || lut.format() == image::ImageFormat::bgr8;
    const mtl::PixelFormat format =
        threeBytes
            ? (lut.format() == image::ImageFormat::rgb8 ? mtl::PixelFormat::rgba8Unorm : mtl::PixelFormat::bgra8Unorm)
            : pixelFormatFor(lut.format());
    if (format == mtl::PixelFormat::invalid) return false;
    const image::LutSize size = lut.size();
    // A texture of the same size and format is kept and its contents are overwritten below, so
    // switching between like tables allocates nothing.
    if (!texture_ || texture_->width() != size.dim0 || texture_->height() != size.dim1 ||
        texture_->depth() != size.dim2 || texture_->pixelFormat() != format) {
        mtl::TextureDescriptor descriptor = mtl::TextureDescriptor::texture2D(format, size.dim0, size.dim1);
        descriptor.textureType = mtl::TextureType::type3D;
        descriptor.depth = size.dim2;
        descriptor.usage = mtl::TextureUsage::shaderRead;
        descriptor.storageMode = mtl::StorageMode::shared;
        auto texture = device.newTexture(descriptor);
        if (!texture) return false;
        texture_ = std::move(texture);
    }
    const size_t entryBytes = mtl::bytesPerPixel(format);
    const uint8_t* entries = lut.data();
    std::vector<uint8_t> widened;
    if (threeBytes) {
        const size_t count = size_t{size.dim0} * size.dim1 * size.dim2;
        widened.resize(count * 4);
        for (size_t i = 0; i < count; ++i) {
            std::memcpy(&widened[i * 4], entries + i * 3, 3);
            widened[i * 4 + 3] = 255;
        }
        entries = widened.data();
    }
    // Entries are packed with dim0 varying fastest, then dim1, then dim2. A 33 x 33 x 33 rgb8
    // table grows from 107811 to 143748 bytes, with 132 bytes per row and 4356 per slice.
    texture_->replaceRegion(mtl::Region::make3D(0, 0, 0, size.dim0, size.dim1, size.dim2), 0, 0, entries,
                            entryBytes * size.dim0, entryBytes * size.dim0 * size.dim1);
    size_ = size;
    return true;
}

bool Color3DLUTKernels::create(const std::shared_ptr<mtl::Device>& device,
                               const std::shared_ptr<mtl::Library>& library) {
    return makePipelineStates(device, library, {"applyNoColor3DLUT", "apply1XColor3DLUT", "apply2xColor3DLUT"},
                              states_);
}

void Color3DLUTKernels::encode(mtl::CommandBuffer& commandBuffer, const Texture& src, const Texture& dst,
                               const Color3DLUTTexture* const* luts, const float* intensities, size_t count) {
    if (count > kMaxTables) throw std::invalid_argument("Too many color 3d luts");
    mtl::ComputeCommandEncoder& encoder = commandBuffer.computeCommandEncoder();
    // The number of tables is the index of the pipeline, which is why create lists the kernels for
    // none, one and two in that order.
    encoder.setComputePipelineState(states_.at(count));
    bind(encoder, {&src, &dst});
    // The position fields are the same for every table; a block's other fields keep what earlier
    // tables wrote, and setBytes copies the block at once.
    scratch_.pos = {0.5f / float(dst.size().width), 0.5f / float(dst.size().height), 1.0f / float(dst.size().width),
                    1.0f / float(dst.size().height)};
    // Without tables the loop below sets no block, but the kernel still needs the position fields.
    if (count == 0) setBlock(encoder, scratch_, 0);
    for (uint32_t i = 0; i < count; ++i) {
        // Table i uses texture slot 2 + i, after src and dst, and buffer slot i. `luts` and
        // `intensities` must both hold `count` entries, and each table must have been set, because
        // its texture is read unchecked.
        encoder.setTexture(luts[i]->texture(), 2 + i);
        fillLUTParams(scratch_, dst.size(), luts[i]->size(), intensities[i]);
        setBlock(encoder, scratch_, i);
    }
    dispatch(encoder, perPixel(dst.size()));
    encoder.endEncoding();
}

// --- sharpening ---

bool RcasSharpener::create(const std::shared_ptr<mtl::Device>& device, const std::shared_ptr<mtl::Library>& library) {
    return makePipelineStates(device, library, {"rcasSharpening", "rcasSharpeningMasked"}, states_);
}

void RcasSharpener::encode(mtl::CommandBuffer& commandBuffer, const Texture& src, const Texture* mask,
                           const Texture& dst, const image::Rect* crop, float sharpness) {
    mtl::ComputeCommandEncoder& encoder = commandBuffer.computeCommandEncoder();
    // The masked kernel is second in create's list. Its mask sits between src and dst, which moves
    // dst from slot 1 to slot 2.
    encoder.setComputePipelineState(states_.at(mask ? 1 : 0));
    if (mask)
        bind(encoder, {&src, mask, &dst});
    else
        bind(encoder, {&src, &dst});
    setBlock(encoder, sharpeningParams(dst.size(), src.size(), crop, sharpness), 0);
    dispatch(encoder, perPixel(dst.size()));
    encoder.endEncoding();
}

// --- NV12 ---

NV12Converter::NV12Converter(Direction direction, media::FrameFormat format) : direction_(direction), format_(format) {
    if (format.format != MediaFormat::nv12) throw std::invalid_argument("Only NV12 is supported");
}

// Selects the kernel by direction and range. Any range other than full, not just an explicit
// limited one, gets a bt601 kernel.
const char* NV12Converter::kernelName() const {
    const bool full = format_.range == media::RangeType::full;
    if (direction_ == Direction::decode) return full ? "nv12ToRGBX" : "bt601_nv12VToRGBX";
    return full ? "rgbxToNV12" : "bt601_rgbxToNV12";
}

bool NV12Converter::create(const std::shared_ptr<mtl::Device>& device, const std::shared_ptr<mtl::Library>& library) {
    return makePipelineStates(device, library, {kernelName()}, states_);
}

void NV12Converter::decode(mtl::CommandBuffer& commandBuffer, const Texture& luma, const Texture& chroma,
                           const Texture& dst) {
    // The direction is fixed at construction and create builds only that one kernel, so the wrong
    // call has no pipeline to run and throws before recording.
    if (direction_ != Direction::decode) throw std::logic_error("NV12 converter made for encoding");
    // The grid comes from dst when decoding and from the luma plane when encoding, so the caller
    // has to make the other textures match that size.
    dispatch(commandBuffer, luma, chroma, dst, dst.size());
}

void NV12Converter::encode(mtl::CommandBuffer& commandBuffer, const Texture& src, const Texture& luma,
                           const Texture& chroma) {
    if (direction_ != Direction::encode) throw std::logic_error("NV12 converter made for decoding");
    dispatch(commandBuffer, src, luma, chroma, luma.size());
}

void NV12Converter::dispatch(mtl::CommandBuffer& commandBuffer, const Texture& a, const Texture& b, const Texture& c,
                             image::USize lumaSize) {
    if (emptySize(lumaSize)) return;
    mtl::ComputeCommandEncoder& encoder = commandBuffer.computeCommandEncoder();
    encoder.setComputePipelineState(states_.at(0));
    bind(encoder, {&a, &b, &c});
    // The qualifier is needed because the member function of the same name hides the free one. A 5
    // x 3 luma size gives 3 x 2 positions, each covering up to 2 x 2 luma pixels.
    metal::dispatch(encoder, nv12Blocks(lumaSize));
    encoder.endEncoding();
}

}  // namespace zlk::gpu::metal
