/*
 * Runs video frames through a chain of GPU effects on a Metal device. initialise() makes the
 * queue, the pools and the basic kernels, startEffect() and stopEffect() make and drop the
 * optional ones, and the setters upload colour tables and background images. For each frame
 * runStages() calls runFrame(), which turns the input upright, has effectsChain() encode the
 * planned stages and brings the result into the output buffer. Encoding goes through one
 * ChainContext per frame, committed early whenever the CPU must read something back. Intermediate
 * textures sit in member slots reused between frames, so a frame is waited for before runFrame()
 * returns normally.
 */
#include "gpu/metal/metal_pipeline.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "logs/log_line.h"
#include "media/pixel_buffer_frame.h"
#include "sys/corevideo/pixel_buffer.h"

namespace zlk::gpu::metal {

namespace {

using image::Image;
using image::ImageFormat;
using image::USize;

// The passes a blur runs, from the base radius down.
constexpr int32_t kKawasePasses = 5;

// The largest region of `aspect`'s aspect ratio inside `size`, centred (integer halves); at least
// one pixel each way, so a background far narrower or flatter than the frame still gives a region.
image::Rect centredFit(USize size, USize aspect) {
    // The width that goes with the full height of size. For a 1920x1080 size and a 1080x1920
    // aspect it is 1080 * 1080 / 1920 = 607, which fits, so the region is 607x1080 at x = 656. For
    // a 1000x1000 size and a 1920x1080 aspect it is 1777, too wide, so the width stays 1000 and
    // the height becomes 562. The products are 64-bit because two 32-bit sides can overflow;
    // aspect must have no zero side.
    const uint64_t d = uint64_t{size.height} * aspect.width / aspect.height;
    USize fit = size.width >= d
                    ? USize{static_cast<uint32_t>(d), size.height}
                    : USize{size.width, static_cast<uint32_t>(uint64_t{aspect.height} * size.width / aspect.width)};
    // Integer division can round a side down to 0: a 100x1 size with a 1x1000 aspect gives width
    // 0, raised here to 1. The clamp needs a size of at least one pixel each way.
    fit = {std::clamp(fit.width, 1U, size.width), std::clamp(fit.height, 1U, size.height)};
    // The spare pixels are halved as integers before the conversion, so the region starts on a
    // whole pixel and an odd spare pixel falls on the right or bottom side.
    return {static_cast<double>((size.width - fit.width) / 2), static_cast<double>((size.height - fit.height) / 2),
            static_cast<double>(fit.width), static_cast<double>(fit.height)};
}

}  // namespace

// The frame's command buffer, made on first need. One still open when the chain ends by an
// exception is committed and waited for, so no work is left behind touching textures the engine
// may reuse.
struct MetalPipeline::ChainContext {
    // Only a reference to the queue is kept, so the queue must outlive the context.
    explicit ChainContext(mtl::CommandQueue& commandQueue) : queue(commandQueue) {}
    ~ChainContext() {
        // Also reached on early returns that leave a buffer open. The result is dropped here, so a
        // caller that wants the error must call finish() itself.
        if (commandBuffer) finish();
    }
    // A copy would share the open command buffer, and both destructors would then commit it.
    ChainContext(const ChainContext&) = delete;
    ChainContext& operator=(const ChainContext&) = delete;

    // Call this anew for each encode. finish() gives the buffer away, so a reference held across
    // it may dangle, while the next call here opens a fresh buffer for the rest of the frame.
    mtl::CommandBuffer& buffer() {
        if (!commandBuffer) commandBuffer = queue.commandBuffer();
        return *commandBuffer;
    }
    // Commits what was encoded and waits for it. False, with the reason in `error`, when the device
    // could not run it (a lost device, memory running out, a kernel fault, no answer in time) or
    // an earlier finish of the frame failed: what the frame read back then is stale.
    bool finish() {
        // With nothing open this only reports how the earlier commits went, so calling it twice in
        // a row is harmless.
        if (!commandBuffer) return error.empty();
        // Moving the buffer out first leaves the member null, so buffer() starts a new one and the
        // destructor does not commit this one again.
        auto committed = std::move(commandBuffer);
        committed->commit();
        committed->waitUntilCompleted();
        // Only the first failure is recorded; a later one does not overwrite its reason.
        if (committed->status() == mtl::CommandBufferStatus::error && error.empty()) error = committed->error();
        return error.empty();
    }
    bool failed() const { return !error.empty(); }

    mtl::CommandQueue& queue;
    std::shared_ptr<mtl::CommandBuffer> commandBuffer;
    std::string error;
};

// Creation ------------------------------------------------------------------------------------

MetalPipeline::MetalPipeline(std::shared_ptr<mtl::Device> device, const utils::IClock& clock, logs::ILogger* logger)
    : EffectEngine(clock, true), device_(std::move(device)), logger_(logger) {}

MetalPipeline::~MetalPipeline() = default;

// The way to get a usable engine: the constructor only stores its arguments, and everything that
// can fail is in initialise(). On failure the half-made engine is destroyed and the caller gets
// null.
std::unique_ptr<MetalPipeline> MetalPipeline::create(std::shared_ptr<mtl::Device> device, const utils::IClock& clock,
                                                     logs::ILogger* logger) {
    auto engine = std::make_unique<MetalPipeline>(std::move(device), clock, logger);
    if (!engine->initialise()) return nullptr;
    return engine;
}

// Makes what every plan may need. The kernels for tables, bilateral filters and sharpening are
// left to startEffect(), so a library lacking one of those fails that effect and not the whole
// engine.
bool MetalPipeline::initialise() {
    if (!device_ || !device_->supportsFamily(mtl::GPUFamily::apple4)) {
        logs::LogLine(logger_, logs::kLevelError) << "GPU engine: no compute device of the family it needs";
        return false;
    }
    queue_ = device_->newCommandQueue();
    if (!queue_) {
        logs::LogLine(logger_, logs::kLevelError) << "GPU engine: the device gave no command queue";
        return false;
    }
    texturePool_ = std::make_unique<gpu::metal::TexturePool>(device_);
    convertor_ = std::make_unique<gpu::metal::FrameConvertor>(device_, logger_);
    auto library = gpu::metal::ShaderLibrary::load(*device_, logger_);
    if (!library) return false;
    // A pass count below 1 would make every blur encode return false. With it fixed here, a false
    // from the blur means that its scratch textures could not be made.
    kawaseBlur_.setPasses(kKawasePasses);
    // The chain stops at the first family whose kernels cannot be made, and create() then discards
    // the engine.
    return linearScaleKernel_.create(device_, library) && areaShrinkKernel_.create(device_, library) &&
           rotateKernels_.create(device_, library) && removeBackgroundKernel_.create(device_, library) &&
           replaceBackgroundKernel_.create(device_, library) && kawaseBlur_.create(device_, library);
}

// Settings -------------------------------------------------------------------------------------

ResultCode MetalPipeline::makeFilter(std::unique_ptr<gpu::metal::RecursiveBilateralFilter>& filter,
                                     const char* verticalPass, const BilateralFilterParams& defaults) {
    // The new filter is built in a local and moved into the slot only once it is complete, so a
    // failed start leaves the filter that was there before. A successful start always begins with
    // the defaults, whatever parameters an earlier filter had.
    try {
        auto library = gpu::metal::ShaderLibrary::load(*device_, logger_);
        auto made = std::make_unique<gpu::metal::RecursiveBilateralFilter>(verticalPass);
        if (!library || !made->create(device_, library)) return ResultCode::failed;
        made->setParams(defaults);
        filter = std::move(made);
        return ResultCode::ok;
    } catch (...) {
        return ResultCode::outOfMemory;
    }
}

ResultCode MetalPipeline::startEffect(effects::Effect effect) {
    switch (effect) {
        case effects::Effect::blur:
            // The power is copied into the kernel here, and a background already blurred with the
            // old power is marked stale so that blurredBackground() makes it again.
            kawaseBlur_.setPower(state().blurPower);
            backgroundBlurDirty_ = true;
            return ResultCode::ok;
        case effects::Effect::beautification:
            return makeFilter(beautificationFilter_, "recursiveBilateralBeautificationVPass",
                              effects::kBeautificationFilterDefaults);
        case effects::Effect::denoise:
            return makeFilter(denoiseFilter_, "recursiveBilateralDenoiseVPass", effects::kDenoiseFilterDefaults);
        case effects::Effect::colorCorrection:
        case effects::Effect::lowLight:
            try {
                // Low light and colour correction share one set of kernels, so the second of the
                // two to start finds them already made.
                if (!lutKernels_) {
                    auto kernels = std::make_unique<gpu::metal::Color3DLUTKernels>();
                    auto library = gpu::metal::ShaderLibrary::load(*device_, logger_);
                    // A table effect without its kernels would hand out an unwritten frame: refuse it.
                    if (!library || !kernels->create(device_, library)) return ResultCode::failed;
                    lutKernels_ = std::move(kernels);
                }
                return ResultCode::ok;
            } catch (const std::bad_alloc&) {
                return ResultCode::outOfMemory;
            } catch (...) {
                return ResultCode::failed;
            }
        case effects::Effect::sharpening:
            try {
                auto library = gpu::metal::ShaderLibrary::load(*device_, logger_);
                // Built apart and moved into sharpener_ at the end, so a failure leaves the
                // current sharpener untouched.
                auto sharpener = std::make_unique<gpu::metal::RcasSharpener>();
                if (!library || !sharpener->create(device_, library)) return ResultCode::failed;
                sharpener_ = std::move(sharpener);
                return ResultCode::ok;
            } catch (const std::bad_alloc&) {
                return ResultCode::outOfMemory;
            } catch (...) {
                return ResultCode::failed;
            }
        default: return ResultCode::ok;
    }
}

// Frees what the effect used. Slots that other stages share, such as stageOutput_, may go too,
// because each stage ensures its slot before writing to it; the cost is one new allocation on the
// next frame.
void MetalPipeline::stopEffect(effects::Effect effect) {
    switch (effect) {
        case effects::Effect::blur:
            blurScratch_.reset();
            stageOutput_.reset();
            // Clearing the flag loses nothing: with blurredBackground_ gone, blurredBackground()
            // remakes the texture and sets the flag itself.
            backgroundBlurDirty_ = false;
            blurredBackground_.reset();
            backgroundCrop_.reset();
            break;
        case effects::Effect::beautification:
            beautificationFilter_.reset();
            filterOutput_.reset();
            break;
        case effects::Effect::denoise:
            denoiseFilter_.reset();
            denoiseInput_.reset();
            constantMask_.reset();
            break;
        case effects::Effect::smartZoom:
            detectorInput_.reset();
            zoom_.reset();
            break;
        case effects::Effect::colorCorrection:
        case effects::Effect::lowLight: {
            // The kernels serve both tables: they go with the last one.
            const bool other = effect == effects::Effect::lowLight ? state().colorCorrection : state().lowLight;
            if (!other) {
                lutKernels_.reset();
                lutOutput_.reset();
            }
            // An empty table makes applyLuts() pass over this effect, and its texture is released.
            // After a restart the table has to be set again.
            stageOutput_.reset();
            (effect == effects::Effect::lowLight ? lowLightLut_ : colorCorrectionLut_) =
                gpu::metal::Color3DLUTTexture();
            break;
        }
        case effects::Effect::sharpening: sharpener_.reset(); break;
    }
}

void MetalPipeline::setBeautificationParams(const BilateralFilterParams& params) {
    // Without a filter the values are dropped, not stored, and makeFilter() begins with the
    // defaults. Parameters therefore have to be set after the effect has started.
    if (beautificationFilter_) beautificationFilter_->setParams(params);
}

BilateralFilterParams MetalPipeline::beautificationParams() {
    // Without a filter: the parameters one starts with, which the pipeline reads back as defaults.
    return beautificationFilter_ ? beautificationFilter_->params() : effects::kBeautificationFilterDefaults;
}

void MetalPipeline::setDenoiseParams(const BilateralFilterParams& params) {
    // As with beautification, values set before the filter exists are lost.
    if (denoiseFilter_) denoiseFilter_->setParams(params);
}

BilateralFilterParams MetalPipeline::denoiseParams() {
    return denoiseFilter_ ? denoiseFilter_->params() : BilateralFilterParams{};
}

ResultCode MetalPipeline::setBackgroundImage(const Image& image) {
    // upload() also refuses an empty image or one whose format has no pixel format, and those come
    // out as the same result. The old background then stays in use, and its blurred version stays
    // valid because the flag is not touched.
    if (!upload(background_, image)) return ResultCode::outOfMemory;
    backgroundBlurDirty_ = true;
    return ResultCode::ok;
}

ResultCode MetalPipeline::setBackgroundImage(Image&& image) {
    // The pixels are copied into the texture during the call, so the image taken over can be freed
    // on return.
    const Image taken(std::move(image));
    return setBackgroundImage(taken);
}

bool MetalPipeline::uploadLut(bool enabled, gpu::metal::Color3DLUTTexture& texture, const image::ColorLUT& lut) {
    // A table for an effect that is off in state() is ignored, so the effect has to be on before
    // its table is set.
    if (!enabled) return false;
    if (texture.set(*device_, lut)) return true;
    // An empty table is no table; any other the frames would go without, so say why.
    if (!lut.empty()) {
        const image::LutSize size = lut.size();
        logs::LogLine(logger_, logs::kLevelError)
            << "GPU engine: colour table of " << size.dim0 << "x" << size.dim1 << "x" << size.dim2
            << " entries refused: the device cannot hold it as a 3D texture";
    }
    return false;
}

bool MetalPipeline::setColorCorrectionLut(const image::ColorLUT& lut) {
    return uploadLut(state().colorCorrection, colorCorrectionLut_, lut);
}
// Nothing is gained from the rvalue, since the entries are copied into a texture either way; both
// overloads do the same upload.
bool MetalPipeline::setColorCorrectionLut(image::ColorLUT&& lut) {
    return uploadLut(state().colorCorrection, colorCorrectionLut_, lut);
}
bool MetalPipeline::setLowLightLut(const image::ColorLUT& lut) {
    return uploadLut(state().lowLight, lowLightLut_, lut);
}
bool MetalPipeline::setLowLightLut(image::ColorLUT&& lut) { return uploadLut(state().lowLight, lowLightLut_, lut); }

// Textures -------------------------------------------------------------------------------------

bool MetalPipeline::ensurePrivate(std::unique_ptr<Texture>& slot, USize size, mtl::PixelFormat format) {
    // A slot that already fits is kept along with its old contents, so the caller must overwrite
    // all of it. When the device cannot make a new texture, the slot keeps the one it had, which
    // may have another size or format; a false result must not be followed by using the slot.
    if (slot && slot->size() == size && slot->pixelFormat() == format) return true;
    mtl::TextureDescriptor descriptor = mtl::TextureDescriptor::texture2D(format, size.width, size.height);
    // Private storage is reachable by the GPU only. Anything that the CPU reads with getBytes()
    // has to come from ensureShared() instead.
    descriptor.storageMode = mtl::StorageMode::privateStorage;
    descriptor.usage = mtl::TextureUsage::shaderRead | mtl::TextureUsage::shaderWrite;
    auto texture = device_->newTexture(descriptor);
    if (!texture) return false;
    slot = std::make_unique<Texture>(std::move(texture));
    return true;
}

// Same reuse rule as ensurePrivate(), but the storage mode is left at the descriptor's default,
// because these textures are read back with getBytes().
bool MetalPipeline::ensureShared(std::unique_ptr<Texture>& slot, USize size, mtl::PixelFormat format) {
    if (slot && slot->size() == size && slot->pixelFormat() == format) return true;
    mtl::TextureDescriptor descriptor = mtl::TextureDescriptor::texture2D(format, size.width, size.height);
    descriptor.usage = mtl::TextureUsage::shaderRead | mtl::TextureUsage::shaderWrite;
    auto texture = device_->newTexture(descriptor);
    if (!texture) return false;
    slot = std::make_unique<Texture>(std::move(texture));
    return true;
}

bool MetalPipeline::upload(std::unique_ptr<Texture>& slot, const Image& image) {
    const mtl::PixelFormat format = gpu::metal::pixelFormatFor(image.format());
    if (format == mtl::PixelFormat::invalid || !image.size().nonEmpty()) return false;
    if (!slot || slot->size() != image.size() || slot->pixelFormat() != format) {
        mtl::TextureDescriptor descriptor = mtl::TextureDescriptor::texture2D(format, image.width(), image.height());
        descriptor.usage = mtl::TextureUsage::shaderRead;
        // Write-combined memory suits a texture that the CPU only fills: writes are fast and reads
        // would be slow. Nothing here reads an uploaded texture back.
        descriptor.cpuCacheMode = mtl::CpuCacheMode::writeCombined;
        auto texture = device_->newTexture(descriptor);
        if (!texture) return false;  // the previous texture is kept
        slot = std::make_unique<Texture>(std::move(texture));
    }
    // The CPU writes the texture at once, outside the order of the command buffer. This works
    // because the previous frame has been waited for, so no earlier work is still sampling the
    // slot. The image's stride is passed on, so padded rows are allowed.
    slot->texture()->replaceRegion(mtl::Region::make2D(0, 0, image.width(), image.height()), 0, image.data(),
                                   static_cast<size_t>(image.stride()));
    return true;
}

// Frames ---------------------------------------------------------------------------------------

ProcessResult MetalPipeline::runStages(const std::shared_ptr<media::Frame>& frame, const StagePlan& plan) {
    // Only a device failure becomes a result here. Other exceptions, such as the one for an
    // unsupported rotation, go on to the caller, and the ChainContext in runFrame() finishes any
    // open work while the stack unwinds.
    try {
        return runFrame(frame, plan);
    } catch (const mtl::DeviceFailure& failure) {
        logs::LogLine(logger_, logs::kLevelError) << "Compute device error: " << failure.what();
        return {nullptr, ResultCode::failed};
    }
}

ProcessResult MetalPipeline::runFrame(const std::shared_ptr<media::Frame>& frame, const StagePlan& plan) {
    const int32_t rotation = frame->rotation();
    if (rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270)
        throw std::invalid_argument("Unsupported rotation");

    const USize size = frame->size();
    // The pool's textures are sized from the frame, so after a change of size the old ones would
    // only take up memory.
    if (size != lastInputSize_) {
        lastInputSize_ = size;
        texturePool_->reset();
    }
    const bool nv12 = frame->mediaFormat() == MediaFormat::nv12;
    const bool swapped = rotation == 90 || rotation == 270;

    // The frame's decoding and turning go on the command buffer of its effects: one wait for all.
    ChainContext context(*queue_);
    std::shared_ptr<Texture> input = convertor_->textureFromFrame(*frame, context.buffer());
    if (rotation != 0) {
        const USize upright = swapped ? USize{input->size().height, input->size().width} : input->size();
        auto turned = texturePool_->temp(upright, input->pixelFormat());
        // Undoes the frame's rotation so that the effects see an upright picture. A 1920x1080
        // frame with rotation 90 is turned by 270 degrees into 1080x1920; the turn by 90 after the
        // chain completes the circle.
        rotateKernels_.encode(context.buffer(), *input, *turned, (360 - rotation) % 360);
        input = std::move(turned);
    }

    // The pool hands over one reference; the frame takes its own, so ours goes at once (holding
    // both would keep every output buffer alive and the pool would never reuse one).
    std::shared_ptr<media::Frame> output;
    {
        const sys::corevideo::PixelBufferHolder buffer(outputPool_.get(size, frame->format()));
        output = media::wrapPixelBuffer(buffer.get(), outputPool_.metalCompatible());
    }
    // The output keeps the input's size and rotation mark, because the picture is turned back
    // before it is written.
    output->setRotation(rotation);

    std::shared_ptr<Texture> target;
    // A plain upright frame is rendered straight into the output buffer's own texture, which saves
    // a copy. NV12 needs an RGBA texture to convert from, and a turned frame needs one of the
    // upright size, so both use a pooled texture first.
    if (nv12 || rotation != 0) {
        target = texturePool_->temp(input->size(), nv12 ? mtl::PixelFormat::rgba8Unorm : input->pixelFormat());
    } else {
        target = convertor_->textureFromCVPixelBuffer(*output);
        // Work already encoded, such as the conversion of the input, is still open here; the
        // destructor of context commits it and waits.
        if (!target) return {nullptr, ResultCode::outOfMemory};
    }

    const ResultCode code = effectsChain(input, *target, plan, context);
    if (code != ResultCode::ok) {
        // Runs and waits for whatever was encoded before the stage gave up. If an earlier finish()
        // failed inside the chain, no buffer may be open, and this call then just reports the
        // stored reason so that it gets logged.
        if (!context.finish()) logs::LogLine(logger_, logs::kLevelError) << "Compute device error: " << context.error;
        return {nullptr, code};
    }
    if (rotation != 0) {
        // NV12 goes through one more RGBA texture at the frame's own orientation, since the
        // conversion to planes comes after the turn; other formats are turned directly into the
        // output buffer.
        std::shared_ptr<Texture> back =
            nv12 ? texturePool_->temp(size, target->pixelFormat()) : convertor_->textureFromCVPixelBuffer(*output);
        if (!back) return {nullptr, ResultCode::outOfMemory};
        rotateKernels_.encode(context.buffer(), *target, *back, rotation);
        target = std::move(back);
    }
    if (nv12) convertor_->writeNV12(*target, *output, context.buffer());
    // Up to here the work is only encoded. The output may be handed out only after this wait, and
    // a failure on any of the frame's command buffers discards it.
    if (!context.finish()) {
        logs::LogLine(logger_, logs::kLevelError) << "Compute device error: " << context.error;
        return {nullptr, ResultCode::failed};
    }
    return {std::move(output), ResultCode::ok};
}

// Collects the tables that are both enabled and uploaded, low light before colour correction, so
// the correction works on the brightened picture. At most two are collected, which is the kernels'
// limit. With none, count is 0 and the kernel copies src, so dst is written in any case.
void MetalPipeline::applyLuts(mtl::CommandBuffer& commandBuffer, const Texture& src, const Texture& dst) {
    const gpu::metal::Color3DLUTTexture* luts[2];
    float intensities[2];
    size_t count = 0;
    if (state().lowLight && !lowLightLut_.empty()) {
        luts[count] = &lowLightLut_;
        intensities[count++] = state().lowLightPower;
    }
    if (state().colorCorrection && !colorCorrectionLut_.empty()) {
        luts[count] = &colorCorrectionLut_;
        intensities[count++] = state().colorCorrectionPower;
    }
    lutKernels_->encode(commandBuffer, src, dst, luts, intensities, count);
}

// Encodes the stages in a fixed order: zoom, matte, tables, beautification, composite, late
// tables, sharpening. The last stage in the plan writes to final and the earlier ones to member
// slots. A result of ok means that the work is encoded, not that it has run; runFrame() commits
// the rest.
ResultCode MetalPipeline::effectsChain(const std::shared_ptr<Texture>& input, const Texture& final,
                                       const StagePlan& plan, ChainContext& context) {
    const bool sharpening = plan.has(Stage::sharpening);
    const float sharpness = rcasSharpness(state().sharpeningPower);
    // The picture that the next stage reads. It is a plain pointer into input or one of the slots,
    // so remaking the slot it points into would leave it dangling.
    const Texture* current = input.get();
    // The picture the effects start from, the input or its zoomed crop; it gives the table stages
    // the size and format of their slot.
    const Texture* chainInput = input.get();
    bool zoomed = false;

    if (plan.has(Stage::zoom)) {
        image::Rect crop;
        const ResultCode detected = zoomWindow(
            current->size(),
            [&](Image& view) {
                if (!ensureShared(detectorInput_, view.size(), mtl::PixelFormat::bgra8Unorm))
                    return ResultCode::outOfMemory;
                linearScaleKernel_.encode(context.buffer(), *current, nullptr, *detectorInput_);
                // The scaled picture exists only once the device has run the work, so the buffer
                // is committed and waited for before getBytes(). Later encodes go to a new buffer.
                if (!context.finish()) return ResultCode::failed;
                detectorInput_->texture()->getBytes(view.data(), static_cast<size_t>(view.stride()),
                                                    mtl::Region::make2D(0, 0, view.width(), view.height()), 0);
                return ResultCode::ok;
            },
            crop);
        if (detected != ResultCode::ok) return detected;
        // Alone, or followed only by sharpening, the crop is read straight into the output.
        if (plan.isLast(Stage::zoom)) {
            linearScaleKernel_.encode(context.buffer(), *current, &crop, final);
            return ResultCode::ok;
        }
        if (plan.onlyFollowedBy(Stage::zoom, Stage::sharpening)) {
            sharpener_->encode(context.buffer(), *current, nullptr, final, &crop, sharpness);
            return ResultCode::ok;
        }
        // Covers every source pixel that the crop touches, including partly covered ones. With
        // crop.x = 10.5 and a width of 100 this gives ceil(110.5 - 10) = 101; with crop.x = 10 it
        // gives exactly 100.
        const USize zoomSize{static_cast<uint32_t>(std::ceil(crop.x + crop.width - std::floor(crop.x))),
                             static_cast<uint32_t>(std::ceil(crop.y + crop.height - std::floor(crop.y)))};
        if (!ensurePrivate(zoom_, zoomSize, current->pixelFormat())) return ResultCode::outOfMemory;
        linearScaleKernel_.encode(context.buffer(), *current, &crop, *zoom_);
        current = zoom_.get();
        chainInput = zoom_.get();
        zoomed = true;
    }

    if (plan.matte) {
        // The matte is made after the zoom, from the same picture that the later stages read, so
        // that the two line up when the kernels sample the matte over the frame.
        if (const ResultCode code = updateMatte(*current, context); code != ResultCode::ok) return code;
        // The matte came from what the device read back: a run that failed on the way fails the frame.
        if (context.failed()) return ResultCode::failed;
    }

    if (plan.has(Stage::tables) && lutKernels_) {
        const bool last = plan.isLast(Stage::tables);
        // Scratch is needed only when another stage follows; as the last stage the tables write to
        // final directly.
        if (!last && !ensurePrivate(lutOutput_, chainInput->size(), chainInput->pixelFormat()))
            return ResultCode::outOfMemory;
        applyLuts(context.buffer(), *current, last ? final : *lutOutput_);
        if (last) return ResultCode::ok;
        current = lutOutput_.get();
    }
    const bool lateTables = plan.has(Stage::lateTables) && lutKernels_;

    if (plan.has(Stage::beautification)) {
        const bool last = plan.isLast(Stage::beautification);
        // The filter needs source and destination of one size. A zoomed picture has the crop's
        // size and cannot go straight into final, so even as the last stage it passes through
        // filterOutput_.
        if ((!last || zoomed) && !ensurePrivate(filterOutput_, current->size(), current->pixelFormat()))
            return ResultCode::outOfMemory;
        if (!beautificationFilter_->encode(context.buffer(), *current, *matte_,
                                           last && !zoomed ? final : *filterOutput_))
            return ResultCode::outOfMemory;
        if (last) {
            // A zoomed frame is still at the crop's size: scaled up into the output.
            if (zoomed) linearScaleKernel_.encode(context.buffer(), *filterOutput_, nullptr, final);
            return ResultCode::ok;
        }
        current = filterOutput_.get();
    }

    if (plan.has(Stage::composite)) {
        const Texture* target = &final;
        if (lateTables || sharpening) {
            // Denoising works at the size of its destination, so the stage texture takes the
            // output's size then. Other composites keep the size of the current picture.
            const USize stageSize = plan.denoiseActive ? final.size() : current->size();
            if (!ensurePrivate(stageOutput_, stageSize, current->pixelFormat())) return ResultCode::outOfMemory;
            target = stageOutput_.get();
        }
        switch (plan.composite) {
            case Composite::removal:
                removeBackgroundKernel_.encode(context.buffer(), *current, *matte_, *target);
                break;
            case Composite::replacement:
                replaceBackgroundKernel_.encode(context.buffer(), *current, *background_, *matte_, *target);
                break;
            case Composite::denoisedReplacement:
                // The scratch texture has the target's size, so denoiseStep() finds equal sizes
                // and skips its own scaling. The background is put in first, which means that it
                // is smoothed along with the rest.
                if (!ensurePrivate(replacementScratch_, target->size(), target->pixelFormat()))
                    return ResultCode::outOfMemory;
                replaceBackgroundKernel_.encode(context.buffer(), *current, *background_, *matte_,
                                                *replacementScratch_);
                if (const ResultCode code =
                        denoiseStep(*replacementScratch_, *target, plan.beautificationActive, context);
                    code != ResultCode::ok)
                    return code;
                break;
            case Composite::blurredReplacement: {
                const Texture* blurred = blurredBackground(target->size(), context);
                if (!blurred) return ResultCode::outOfMemory;
                replaceBackgroundKernel_.encode(context.buffer(), *current, *blurred, *matte_, *target);
                break;
            }
            case Composite::blur:
                // A zoomed picture is blurred at the crop's size and then scaled, since the target
                // may have the output's size.
                if (zoomed) {
                    if (!ensurePrivate(blurScratch_, current->size(), current->pixelFormat()))
                        return ResultCode::outOfMemory;
                    if (!kawaseBlur_.encode(context.buffer(), *current, matte_.get(), *blurScratch_))
                        return ResultCode::outOfMemory;
                    linearScaleKernel_.encode(context.buffer(), *blurScratch_, nullptr, *target);
                } else if (!kawaseBlur_.encode(context.buffer(), *current, matte_.get(), *target)) {
                    return ResultCode::outOfMemory;
                }
                break;
            case Composite::denoise:
                if (const ResultCode code = denoiseStep(*current, *target, plan.beautificationActive, context);
                    code != ResultCode::ok)
                    return code;
                break;
            case Composite::none: break;
        }
        current = target;
    }

    if (lateTables) {
        // Only sharpening can still follow, so lutOutput_ is needed just for that case; otherwise
        // the tables are the last step and write to final.
        if (sharpening && !ensurePrivate(lutOutput_, chainInput->size(), chainInput->pixelFormat()))
            return ResultCode::outOfMemory;
        applyLuts(context.buffer(), *current, sharpening ? *lutOutput_ : final);
        current = lutOutput_.get();
    }

    if (sharpening) {
        // The matte weights the sharpening only if a composite ran. A matte made just for
        // beautification leaves the whole picture sharpened evenly.
        const Texture* mask = plan.has(Stage::composite) ? matte_.get() : nullptr;
        sharpener_->encode(context.buffer(), *current, mask, final, nullptr, sharpness);
    }
    return ResultCode::ok;
}

// Makes matte_ for the current picture in three steps: the device prepares the small inputs, the
// CPU reads them back and asks for the matte, and the result is uploaded. The wait in the middle
// splits the frame's work over two command buffers.
ResultCode MetalPipeline::updateMatte(const Texture& current, ChainContext& context) {
    const USize modelSize = matteRequest().inputSize(current.size());
    const USize guideSize = matteRequest().guideSize(current.size());
    if (modelSize.nonEmpty()) {
        // The network's input is the matte request's area shrink of the frame's region it asks for
        // (the whole frame, or the part round the person), as on the CPU engine, so both engines
        // give the same matte. A texture the CPU may read is read directly and shrunk there; any
        // other is shrunk on the device to the same bytes, so only the small input comes back
        // instead of the frame.
        const USize frameSize = current.size();
        const PixelRect region = matteRequest().modelRegion(frameSize);
        const mtl::PixelFormat format = current.pixelFormat();
        // A zoomed picture, for example, is in private storage, so it takes the device path. The
        // format test is there because the CPU path copies four-byte pixels into an image that is
        // either RGBA or BGRA.
        const bool readable = current.texture()->storageMode() != mtl::StorageMode::privateStorage &&
                              (format == mtl::PixelFormat::bgra8Unorm || format == mtl::PixelFormat::rgba8Unorm);
        if (!readable) {
            if (!ensureShared(matteInput_, modelSize, mtl::PixelFormat::bgra8Unorm)) return ResultCode::outOfMemory;
            const mtl::Region rect = mtl::Region::make2D(region.x, region.y, region.width, region.height);
            if (!areaShrinkKernel_.encode(context.buffer(), current, &rect, *matteInput_))
                return ResultCode::outOfMemory;
        }
        // An empty guide size skips both the scaling here and the read-back below.
        if (guideSize.nonEmpty()) {
            if (!ensureShared(matteGuide_, guideSize, mtl::PixelFormat::bgra8Unorm)) return ResultCode::outOfMemory;
            linearScaleKernel_.encode(context.buffer(), current, nullptr, *matteGuide_);
        }
        // One wait covers the input's decoding, the shrink and the guide. It must come before
        // every getBytes() below. The result is not looked at here because effectsChain() asks
        // context.failed() after this method returns.
        context.finish();
        if (readable) {
            matteFrameImage_.ensure(frameSize,
                                    format == mtl::PixelFormat::rgba8Unorm ? ImageFormat::rgba8 : ImageFormat::bgra8);
            current.texture()->getBytes(matteFrameImage_.data(), static_cast<size_t>(matteFrameImage_.stride()),
                                        mtl::Region::make2D(0, 0, frameSize.width, frameSize.height), 0);
            matteRequest().shrinkForModel(matteFrameImage_, region, matteInputImage_);
        } else {
            matteInputImage_.ensure(modelSize, ImageFormat::bgra8);
            matteInput_->texture()->getBytes(matteInputImage_.data(), static_cast<size_t>(matteInputImage_.stride()),
                                             mtl::Region::make2D(0, 0, modelSize.width, modelSize.height), 0);
        }
        if (guideSize.nonEmpty()) {
            matteGuideImage_.ensure(guideSize, ImageFormat::bgra8);
            matteGuide_->texture()->getBytes(matteGuideImage_.data(), static_cast<size_t>(matteGuideImage_.stride()),
                                             mtl::Region::make2D(0, 0, guideSize.width, guideSize.height), 0);
        }
    }
    // Without a producer this throws "No producer", as on the CPU engine; refined only with
    // refinement on.
    const bool refined =
        matteRequest().request(matteInputImage_, current.size(), matteImage_, matteGuideImage_, refinedMatteImage_);
    // The kernels sample the matte over the frame whatever its size, so the refined one goes in as is.
    if (!upload(matte_, refined ? refinedMatteImage_ : matteImage_)) return ResultCode::outOfMemory;
    return ResultCode::ok;
}

// Smooths source into destination, scaling first when the sizes differ, because the filter takes
// only equal sizes. A crop of 640x360 bound for a 1280x720 output is enlarged first and then
// smoothed at 1280x720.
ResultCode MetalPipeline::denoiseStep(const Texture& source, const Texture& destination, bool beautificationActive,
                                      ChainContext& context) {
    const Texture* from = &source;
    if (source.size() != destination.size()) {
        if (!ensurePrivate(denoiseInput_, destination.size(), destination.pixelFormat()))
            return ResultCode::outOfMemory;
        linearScaleKernel_.encode(context.buffer(), source, nullptr, *denoiseInput_);
        from = denoiseInput_.get();
    }
    const Texture* mask = matte_.get();
    if (state().denoiseWithFace && !beautificationActive) {
        // Nothing of the frame counts as person: the whole frame is smoothed.
        if (!constantMask_) {
            Image zero(USize{1, 1}, ImageFormat::gray8);
            zero.clear();
            if (!upload(constantMask_, zero)) return ResultCode::outOfMemory;
        }
        mask = constantMask_.get();
    }
    if (!denoiseFilter_->encode(context.buffer(), *from, *mask, destination)) return ResultCode::outOfMemory;
    return ResultCode::ok;
}

// Gives the blurred background, cached between frames because it depends only on the image, the
// blur power and the size. Null means that a texture could not be made. A background must already
// have been set.
const Texture* MetalPipeline::blurredBackground(USize targetSize, ChainContext& context) {
    const USize backgroundSize = background_->size();
    // The largest size of the target's aspect ratio inside the background, but no larger than the
    // target itself: the blur does not need more pixels than it shows.
    const image::Rect fitted = centredFit(backgroundSize, targetSize);
    USize fit{static_cast<uint32_t>(fitted.width), static_cast<uint32_t>(fitted.height)};
    // A 4000x3000 background for a 1280x720 target has a fitted region of 4000x2250, larger than
    // the target, so the blur runs at 1280x720. A 640x480 background gives 640x360, which is kept
    // as it is and not enlarged.
    if (fit.width >= targetSize.width && fit.height >= targetSize.height) fit = targetSize;

    // A texture that is too narrow is always remade. One that is wider than needed is replaced
    // only if the blur has to be done again anyway, so a target that shrinks for a while does not
    // cost a new blur.
    const bool remake = !blurredBackground_ || blurredBackground_->size().width < fit.width ||
                        (backgroundBlurDirty_ && blurredBackground_->size().width > fit.width);
    if (remake) {
        if (!ensurePrivate(blurredBackground_, fit, background_->pixelFormat())) {
            // A failed ensurePrivate() leaves the old texture in the slot. Dropping it makes the
            // next call try again.
            blurredBackground_.reset();
            return nullptr;
        }
        // The new texture has no picture in it yet, so the blur must run even if the background
        // itself has not changed.
        backgroundBlurDirty_ = true;
    }
    if (backgroundBlurDirty_) {
        // The crop follows the aspect ratio of the texture actually kept, which may be larger than
        // fit when an older one is reused.
        const image::Rect crop = centredFit(backgroundSize, blurredBackground_->size());
        if (!ensurePrivate(backgroundCrop_, blurredBackground_->size(), blurredBackground_->pixelFormat()))
            return nullptr;
        linearScaleKernel_.encode(context.buffer(), *background_, &crop, *backgroundCrop_);
        if (!kawaseBlur_.encode(context.buffer(), *backgroundCrop_, nullptr, *blurredBackground_)) return nullptr;
        // Cleared only after both passes are encoded; an earlier return leaves the flag set, and
        // the next frame tries again.
        backgroundBlurDirty_ = false;
    }
    return blurredBackground_.get();
}

}  // namespace zlk::gpu::metal
