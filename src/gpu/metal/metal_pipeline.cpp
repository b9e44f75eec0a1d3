#include "gpu/metal/metal_pipeline.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/smart_zoom_controller.h"
#include "logs/log_line.h"
#include "media/pixel_buffer_frame.h"
#include "sys/corevideo/pixel_buffer.h"

namespace zlk::apple {

namespace {

using image::Image;
using image::ImageFormat;
using image::USize;

// The passes a blur runs, from the base radius down.
constexpr int32_t kKawasePasses = 5;


// The largest region of `aspect`'s aspect ratio inside `size`, centred (integer halves); at least
// one pixel each way, so a background far narrower or flatter than the frame still gives a region.
image::Rect centredFit(USize size, USize aspect) {
    const uint64_t d = uint64_t{size.height} * aspect.width / aspect.height;
    USize fit = size.width >= d ? USize{static_cast<uint32_t>(d), size.height}
                                : USize{size.width, static_cast<uint32_t>(uint64_t{aspect.height} * size.width / aspect.width)};
    fit = {std::clamp(fit.width, 1U, size.width), std::clamp(fit.height, 1U, size.height)};
    return {static_cast<double>((size.width - fit.width) / 2), static_cast<double>((size.height - fit.height) / 2),
            static_cast<double>(fit.width), static_cast<double>(fit.height)};
}

}  // namespace

// The frame's command buffer, made on first need. One still open when the chain ends by an
// exception is committed and waited for, so no work is left behind touching textures the engine
// may reuse.
struct MetalPipeline::ChainContext {
    explicit ChainContext(mtl::CommandQueue& commandQueue) : queue(commandQueue) {}
    ~ChainContext() {
        if (commandBuffer) finish();
    }
    ChainContext(const ChainContext&) = delete;
    ChainContext& operator=(const ChainContext&) = delete;

    mtl::CommandBuffer& buffer() {
        if (!commandBuffer) commandBuffer = queue.commandBuffer();
        return *commandBuffer;
    }
    // Commits what was encoded and waits for it. False, with the reason in `error`, when the device
    // could not run it (a lost device, memory running out, a kernel fault).
    bool finish() {
        if (!commandBuffer) return true;
        auto committed = std::move(commandBuffer);
        committed->commit();
        committed->waitUntilCompleted();
        if (committed->status() != mtl::CommandBufferStatus::error) return true;
        error = committed->error();
        return false;
    }

    mtl::CommandQueue& queue;
    std::shared_ptr<mtl::CommandBuffer> commandBuffer;
    std::string error;
};

// Creation ------------------------------------------------------------------------------------

MetalPipeline::MetalPipeline(std::shared_ptr<mtl::Device> device, const utils::IClock& clock, logs::ILogger* logger)
    : device_(std::move(device)), logger_(logger), detectionTimer_(clock) {}

MetalPipeline::~MetalPipeline() = default;

std::unique_ptr<MetalPipeline> MetalPipeline::create(std::shared_ptr<mtl::Device> device, const utils::IClock& clock,
                                                     logs::ILogger* logger) {
    auto engine = std::make_unique<MetalPipeline>(std::move(device), clock, logger);
    if (!engine->initialise()) return nullptr;
    return engine;
}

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
    convertor_ = std::make_unique<media::apple::FrameConvertor>(device_, logger_);
    auto library = gpu::metal::ShaderLibrary::load(*device_, logger_);
    if (!library) return false;
    kawaseBlur_.setPasses(kKawasePasses);
    return linearScaleKernel_.create(device_, library) && rotateKernels_.create(device_, library) &&
           removeBackgroundKernel_.create(device_, library) && replaceBackgroundKernel_.create(device_, library) &&
           kawaseBlur_.create(device_, library);
}

// Settings -------------------------------------------------------------------------------------

void MetalPipeline::setMatteProducer(std::shared_ptr<ml::IMatteProducer> producer, int32_t index) {
    matteRequest_.setProducer(std::move(producer), index);
}

ResultCode MetalPipeline::enableBlurBackground(float power) {
    const std::optional<float> accepted = effects::acceptLevel(effects::Effect::blur, power);
    if (!accepted) return ResultCode::invalidArgument;
    kawaseBlur_.setPower(*accepted);
    blurEnabled_ = true;
    backgroundBlurDirty_ = true;
    return ResultCode::ok;
}

void MetalPipeline::disableBlurBackground() {
    blurEnabled_ = false;
    blurScratch_.reset();
    stageOutput_.reset();
    backgroundBlurDirty_ = false;
    blurredBackground_.reset();
    backgroundCrop_.reset();
}

bool MetalPipeline::isBlurBackgroundEnabled(float* power) {
    if (blurEnabled_ && power != nullptr) *power = kawaseBlur_.power();
    return blurEnabled_;
}

ResultCode MetalPipeline::enableReplaceBackground() {
    replaceEnabled_ = true;
    return ResultCode::ok;
}

ResultCode MetalPipeline::enableFilter(std::unique_ptr<gpu::metal::RecursiveBilateralFilter>& filter,
                                       const char* verticalPass, const BilateralFilterParams& defaults) {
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

ResultCode MetalPipeline::enableBeautification() {
    return enableFilter(beautificationFilter_, "recursiveBilateralBeautificationVPass", effects::kBeautificationFilterDefaults);
}

void MetalPipeline::disableBeautification() {
    beautificationFilter_.reset();
    filterOutput_.reset();
}

void MetalPipeline::setBeautificationParams(const BilateralFilterParams& params) {
    if (beautificationFilter_) beautificationFilter_->setParams(params);
}

BilateralFilterParams MetalPipeline::beautificationParams() {
    // Without a filter: the parameters one starts with, which the pipeline reads back as defaults.
    return beautificationFilter_ ? beautificationFilter_->params() : effects::kBeautificationFilterDefaults;
}

ResultCode MetalPipeline::enableDenoiseBackground() {
    return enableFilter(denoiseFilter_, "recursiveBilateralDenoiseVPass", effects::kDenoiseFilterDefaults);
}

void MetalPipeline::disableDenoiseBackground() {
    denoiseFilter_.reset();
    denoiseInput_.reset();
    constantMask_.reset();
}

void MetalPipeline::setDenoiseParams(const BilateralFilterParams& params) {
    if (denoiseFilter_) denoiseFilter_->setParams(params);
}

BilateralFilterParams MetalPipeline::denoiseParams() {
    return denoiseFilter_ ? denoiseFilter_->params() : BilateralFilterParams{};
}

ResultCode MetalPipeline::setBackgroundImage(const Image& image) {
    if (!upload(background_, image)) return ResultCode::outOfMemory;
    backgroundBlurDirty_ = true;
    return ResultCode::ok;
}

ResultCode MetalPipeline::setBackgroundImage(Image&& image) {
    const Image taken(std::move(image));
    return setBackgroundImage(taken);
}

void MetalPipeline::setFaceDetector(std::shared_ptr<ml::IObjectDetector> detector) {
    faceDetectionInput_.setDetector(std::move(detector));
}

ResultCode MetalPipeline::enableSmartZoom() {
    detectionTimer_.force();
    smartZoomEnabled_ = true;
    return ResultCode::ok;
}

void MetalPipeline::disableSmartZoom() {
    detectorInput_.reset();
    zoom_.reset();
    smartZoomEnabled_ = false;
}

void MetalPipeline::setSmartZoomController(std::shared_ptr<SmartZoomController> controller) {
    smartZoomController_ = std::move(controller);
}

ResultCode MetalPipeline::enableLutFeature(LutFeature& feature) {
    if (feature.enabled) return ResultCode::ok;
    try {
        if (!lutKernels_) {
            auto kernels = std::make_unique<gpu::metal::Color3DLUTKernels>();
            auto library = gpu::metal::ShaderLibrary::load(*device_, logger_);
            // A table effect without its kernels would hand out an unwritten frame: refuse it.
            if (!library || !kernels->create(device_, library)) return ResultCode::failed;
            lutKernels_ = std::move(kernels);
        }
        feature.enabled = true;
        return ResultCode::ok;
    } catch (const std::bad_alloc&) {
        return ResultCode::outOfMemory;
    } catch (...) {
        return ResultCode::failed;
    }
}

void MetalPipeline::disableLutFeature(LutFeature& feature, const LutFeature& other) {
    feature.enabled = false;
    if (!other.enabled) {
        lutKernels_.reset();
        lutOutput_.reset();
    }
    stageOutput_.reset();
    feature.lut = gpu::metal::Color3DLUTTexture();
}

bool MetalPipeline::uploadLut(LutFeature& feature, const image::ColorLUT& lut) {
    return feature.enabled && feature.lut.set(*device_, lut);
}

ResultCode MetalPipeline::enableColorCorrection() { return enableLutFeature(colorCorrection_); }
void MetalPipeline::disableColorCorrection() { disableLutFeature(colorCorrection_, lowLight_); }
bool MetalPipeline::setColorCorrectionLut(const image::ColorLUT& lut) { return uploadLut(colorCorrection_, lut); }
bool MetalPipeline::setColorCorrectionLut(image::ColorLUT&& lut) { return uploadLut(colorCorrection_, lut); }

ResultCode MetalPipeline::enableLowLightAdjustment() { return enableLutFeature(lowLight_); }
void MetalPipeline::disableLowLightAdjustment() { disableLutFeature(lowLight_, colorCorrection_); }
bool MetalPipeline::setLowLightLut(const image::ColorLUT& lut) { return uploadLut(lowLight_, lut); }
bool MetalPipeline::setLowLightLut(image::ColorLUT&& lut) { return uploadLut(lowLight_, lut); }

ResultCode MetalPipeline::enableSharpening() {
    if (sharpener_) return ResultCode::ok;
    try {
        auto library = gpu::metal::ShaderLibrary::load(*device_, logger_);
        auto sharpener = std::make_unique<gpu::metal::RcasSharpener>();
        if (!library || !sharpener->create(device_, library)) return ResultCode::failed;
        sharpener_ = std::move(sharpener);
        return ResultCode::ok;
    } catch (const std::bad_alloc&) {
        return ResultCode::outOfMemory;
    } catch (...) {
        return ResultCode::failed;
    }
}

// Textures -------------------------------------------------------------------------------------

bool MetalPipeline::ensurePrivate(std::unique_ptr<Texture>& slot, USize size, mtl::PixelFormat format) {
    if (slot && slot->size() == size && slot->pixelFormat() == format) return true;
    mtl::TextureDescriptor descriptor = mtl::TextureDescriptor::texture2D(format, size.width, size.height);
    descriptor.storageMode = mtl::StorageMode::privateStorage;
    descriptor.usage = mtl::TextureUsage::shaderRead | mtl::TextureUsage::shaderWrite;
    auto texture = device_->newTexture(descriptor);
    if (!texture) return false;
    slot = std::make_unique<Texture>(std::move(texture));
    return true;
}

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
        descriptor.cpuCacheMode = mtl::CpuCacheMode::writeCombined;
        auto texture = device_->newTexture(descriptor);
        if (!texture) return false;  // the previous texture is kept
        slot = std::make_unique<Texture>(std::move(texture));
    }
    slot->texture()->replaceRegion(mtl::Region::make2D(0, 0, image.width(), image.height()), 0, image.data(),
                                   static_cast<size_t>(image.stride()));
    return true;
}

// Frames ---------------------------------------------------------------------------------------

bool MetalPipeline::beautyActive() const {
    return beautificationFilter_ && std::abs(beautificationFilter_->params().skinTone) >= effects::kOffLevel;
}

bool MetalPipeline::denoiseActive() const {
    return denoiseFilter_ && std::abs(denoiseFilter_->params().spatialSigma) >= effects::kOffLevel;
}

int32_t MetalPipeline::activeFeatureCount() const {
    return int32_t{beautyActive()} + int32_t{blurEnabled_} + int32_t{denoiseActive()} + int32_t{replaceEnabled_} +
           int32_t{smartZoomEnabled_} + int32_t{colorCorrection_.enabled} + int32_t{lowLight_.enabled} +
           int32_t{sharpener_ != nullptr};
}

ProcessResult MetalPipeline::process(const std::shared_ptr<media::Frame>& frame) {
    try {
        return processFrame(frame);
    } catch (const mtl::DeviceFailure& failure) {
        logs::LogLine(logger_, logs::kLevelError) << "Compute device error: " << failure.what();
        return {nullptr, ResultCode::failed};
    }
}

ProcessResult MetalPipeline::processFrame(const std::shared_ptr<media::Frame>& frame) {
    if (!frame) throw std::invalid_argument("No frame");
    if (const ResultCode code = checkInputFrame(*frame); code != ResultCode::ok) return {nullptr, code};
    if (activeFeatureCount() == 0) return {nullptr, ResultCode::nothingToProcess};
    const int32_t rotation = frame->rotation();
    if (rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270)
        throw std::invalid_argument("Unsupported rotation");

    const USize size = frame->size();
    if (size != lastInputSize_) {
        lastInputSize_ = size;
        texturePool_->reset();
    }
    const bool nv12 = frame->mediaFormat() == MediaFormat::nv12;
    const bool swapped = rotation == 90 || rotation == 270;

    std::shared_ptr<Texture> input = convertor_->textureFromFrame(*frame, *queue_);
    if (rotation != 0) {
        const USize upright = swapped ? USize{input->size().height, input->size().width} : input->size();
        auto turned = texturePool_->temp(upright, input->pixelFormat());
        auto commandBuffer = queue_->commandBuffer();
        rotateKernels_.encode(*commandBuffer, *input, *turned, (360 - rotation) % 360);
        commandBuffer->commit();
        input = std::move(turned);
    }

    // The pool hands over one reference; the frame takes its own, so ours goes at once (holding
    // both would keep every output buffer alive and the pool would never reuse one).
    std::shared_ptr<media::Frame> output;
    {
        const sys::corevideo::PixelBufferHolder buffer(outputPool_.get(size, frame->format()));
        output = media::wrapPixelBuffer(buffer.get(), outputPool_.metalCompatible());
    }
    output->setRotation(rotation);

    std::shared_ptr<Texture> target;
    if (nv12 || rotation != 0) {
        target = texturePool_->temp(input->size(), nv12 ? mtl::PixelFormat::rgba8Unorm : input->pixelFormat());
    } else {
        target = convertor_->textureFromCVPixelBuffer(*output);
        if (!target) return {nullptr, ResultCode::outOfMemory};
    }

    ChainContext context(*queue_);
    const ResultCode code = effectsChain(input, *target, context);
    if (code != ResultCode::ok) {
        context.finish();
        return {nullptr, code};
    }
    if (rotation != 0) {
        std::shared_ptr<Texture> back = nv12 ? texturePool_->temp(size, target->pixelFormat())
                                              : convertor_->textureFromCVPixelBuffer(*output);
        if (!back) return {nullptr, ResultCode::outOfMemory};
        rotateKernels_.encode(context.buffer(), *target, *back, rotation);
        target = std::move(back);
    }
    if (nv12) convertor_->writeNV12(*target, *output, context.buffer());
    if (!context.finish()) {
        logs::LogLine(logger_, logs::kLevelError) << "Compute device error: " << context.error;
        return {nullptr, ResultCode::failed};
    }
    return {std::move(output), ResultCode::ok};
}

void MetalPipeline::applyLuts(mtl::CommandBuffer& commandBuffer, const Texture& src, const Texture& dst) {
    const gpu::metal::Color3DLUTTexture* luts[2];
    float intensities[2];
    size_t count = 0;
    if (lowLight_.enabled && !lowLight_.lut.empty()) {
        luts[count] = &lowLight_.lut;
        intensities[count++] = lowLight_.power;
    }
    if (colorCorrection_.enabled && !colorCorrection_.lut.empty()) {
        luts[count] = &colorCorrection_.lut;
        intensities[count++] = colorCorrection_.power;
    }
    lutKernels_->encode(commandBuffer, src, dst, luts, intensities, count);
}

ResultCode MetalPipeline::effectsChain(const std::shared_ptr<Texture>& input, const Texture& final,
                                       ChainContext& context) {
    const bool beauty = beautyActive();
    const bool denoise = denoiseActive();
    const bool needMatte = blurEnabled_ || denoise || replaceEnabled_;
    const bool sharpening = sharpener_ != nullptr;
    const float sharpness = rcasSharpness(sharpeningPower_);
    const Texture* current = input.get();
    const Texture* chainInput = input.get();
    bool zoomed = false;

    if (smartZoomEnabled_) {
        if (detectionTimer_.elapsed()) {
            if (const ResultCode code = detectFaces(*current, context); code != ResultCode::ok) return code;
        }
        const USize size = current->size();
        image::Rect crop{0, 0, static_cast<double>(size.width), static_cast<double>(size.height)};
        if (smartZoomController_) {
            smartZoomController_->update();
            const image::Rect window = smartZoomController_->cropRect(size);
            if (window.width > 0 && window.height > 0) crop = window;
        }
        if (activeFeatureCount() == 1 + int32_t{sharpening}) {
            if (sharpening)
                sharpener_->encode(context.buffer(), *current, nullptr, final, &crop, sharpness);
            else
                linearScaleKernel_.encode(context.buffer(), *current, &crop, final);
            return ResultCode::ok;
        }
        const USize zoomSize{static_cast<uint32_t>(std::ceil(crop.x + crop.width - std::floor(crop.x))),
                             static_cast<uint32_t>(std::ceil(crop.y + crop.height - std::floor(crop.y)))};
        if (!ensurePrivate(zoom_, zoomSize, current->pixelFormat())) return ResultCode::outOfMemory;
        linearScaleKernel_.encode(context.buffer(), *current, &crop, *zoom_);
        current = zoom_.get();
        chainInput = zoom_.get();
        zoomed = true;
    }

    if (needMatte || beauty) {
        if (const ResultCode code = updateMatte(*current, context); code != ResultCode::ok) return code;
    }

    // Tables go first, except with blur alone (no replacement, no denoise), where they follow the
    // composite so that the blurred background is corrected too.
    const bool deferLut = blurEnabled_ && !replaceEnabled_ && !denoiseFilter_;
    const bool lutOn = lowLight_.enabled || colorCorrection_.enabled;
    if (lutKernels_ && lutOn && !deferLut) {
        const bool more = needMatte || beauty || sharpening;
        if (more && !ensurePrivate(lutOutput_, chainInput->size(), chainInput->pixelFormat()))
            return ResultCode::outOfMemory;
        applyLuts(context.buffer(), *current, more ? *lutOutput_ : final);
        if (!more) return ResultCode::ok;
        current = lutOutput_.get();
    }
    const bool deferredLut = lutKernels_ && lutOn && deferLut;

    if (beauty) {
        const bool more = needMatte || deferredLut || sharpening || zoomed;
        if (more && !ensurePrivate(filterOutput_, current->size(), current->pixelFormat()))
            return ResultCode::outOfMemory;
        if (!beautificationFilter_->encode(context.buffer(), *current, *matte_, more ? *filterOutput_ : final))
            return ResultCode::outOfMemory;
        if (!more) return ResultCode::ok;
        if (zoomed && !needMatte && !deferredLut && !sharpening) {
            linearScaleKernel_.encode(context.buffer(), *filterOutput_, nullptr, final);
            return ResultCode::ok;
        }
        current = filterOutput_.get();
    }

    if (needMatte) {
        const Texture* target = &final;
        if (deferredLut || sharpening) {
            const USize stageSize = denoise ? final.size() : current->size();
            if (!ensurePrivate(stageOutput_, stageSize, current->pixelFormat())) return ResultCode::outOfMemory;
            target = stageOutput_.get();
        }
        if (replaceEnabled_) {
            if (!background_) {
                removeBackgroundKernel_.encode(context.buffer(), *current, *matte_, *target);
            } else if (!blurEnabled_ && !denoise) {
                replaceBackgroundKernel_.encode(context.buffer(), *current, *background_, *matte_, *target);
            } else if (!blurEnabled_) {
                if (!ensurePrivate(replacementScratch_, target->size(), target->pixelFormat()))
                    return ResultCode::outOfMemory;
                replaceBackgroundKernel_.encode(context.buffer(), *current, *background_, *matte_, *replacementScratch_);
                if (const ResultCode code = denoiseStep(*replacementScratch_, *target, context); code != ResultCode::ok)
                    return code;
            } else {
                const Texture* blurred = blurredBackground(target->size(), context);
                if (!blurred) return ResultCode::outOfMemory;
                replaceBackgroundKernel_.encode(context.buffer(), *current, *blurred, *matte_, *target);
            }
        } else if (blurEnabled_) {
            if (zoomed) {
                if (!ensurePrivate(blurScratch_, current->size(), current->pixelFormat())) return ResultCode::outOfMemory;
                if (!kawaseBlur_.encode(context.buffer(), *current, matte_.get(), *blurScratch_))
                    return ResultCode::outOfMemory;
                linearScaleKernel_.encode(context.buffer(), *blurScratch_, nullptr, *target);
            } else if (!kawaseBlur_.encode(context.buffer(), *current, matte_.get(), *target)) {
                return ResultCode::outOfMemory;
            }
        } else if (denoise) {
            if (const ResultCode code = denoiseStep(*current, *target, context); code != ResultCode::ok) return code;
        }
        current = target;
    }

    if (deferredLut) {
        if (sharpening && !ensurePrivate(lutOutput_, chainInput->size(), chainInput->pixelFormat()))
            return ResultCode::outOfMemory;
        applyLuts(context.buffer(), *current, sharpening ? *lutOutput_ : final);
        current = lutOutput_.get();
    }

    if (sharpening) {
        const Texture* mask = needMatte ? matte_.get() : nullptr;
        sharpener_->encode(context.buffer(), *current, mask, final, nullptr, sharpness);
    }
    return ResultCode::ok;
}

ResultCode MetalPipeline::detectFaces(const Texture& current, ChainContext& context) {
    Image& view = faceDetectionInput_.prepare(current.size());
    std::vector<image::Rect> faces;
    if (!view.empty()) {
        if (!ensureShared(detectorInput_, view.size(), mtl::PixelFormat::bgra8Unorm)) return ResultCode::outOfMemory;
        linearScaleKernel_.encode(context.buffer(), current, nullptr, *detectorInput_);
        context.finish();
        detectorInput_->texture()->getBytes(view.data(), static_cast<size_t>(view.stride()),
                                            mtl::Region::make2D(0, 0, view.width(), view.height()), 0);
        faces = faceDetectionInput_.detect();
    }
    detectionTimer_.restart(SmartZoomController::kFaceDetectionIntervalMs);
    if (smartZoomController_) smartZoomController_->addDetections(faces);
    return ResultCode::ok;
}

ResultCode MetalPipeline::updateMatte(const Texture& current, ChainContext& context) {
    const USize modelSize = matteRequest_.inputSize(current.size());
    const USize guideSize = matteRequest_.guideSize(current.size());
    if (modelSize.nonEmpty()) {
        if (!ensureShared(matteModelInput_, modelSize, mtl::PixelFormat::bgra8Unorm)) return ResultCode::outOfMemory;
        linearScaleKernel_.encode(context.buffer(), current, nullptr, *matteModelInput_);
        if (guideSize.nonEmpty()) {
            if (!ensureShared(matteGuide_, guideSize, mtl::PixelFormat::bgra8Unorm)) return ResultCode::outOfMemory;
            linearScaleKernel_.encode(context.buffer(), current, nullptr, *matteGuide_);
        }
        context.finish();
        matteInputImage_.ensure(modelSize, ImageFormat::bgra8);
        matteModelInput_->texture()->getBytes(matteInputImage_.data(), static_cast<size_t>(matteInputImage_.stride()),
                                              mtl::Region::make2D(0, 0, modelSize.width, modelSize.height), 0);
        if (guideSize.nonEmpty()) {
            matteGuideImage_.ensure(guideSize, ImageFormat::bgra8);
            matteGuide_->texture()->getBytes(matteGuideImage_.data(), static_cast<size_t>(matteGuideImage_.stride()),
                                             mtl::Region::make2D(0, 0, guideSize.width, guideSize.height), 0);
        }
    }
    // Without a producer this throws "No producer", as on the CPU engine.
    bool refined = false;
    if (guideSize.nonEmpty())
        refined = matteRequest_.request(matteInputImage_, current.size(), matteImage_, matteGuideImage_,
                                        refinedMatteImage_);
    else
        matteRequest_.request(matteInputImage_, current.size(), matteImage_);
    // The kernels sample the matte over the frame whatever its size, so the refined one goes in as is.
    if (!upload(matte_, refined ? refinedMatteImage_ : matteImage_)) return ResultCode::outOfMemory;
    return ResultCode::ok;
}

ResultCode MetalPipeline::denoiseStep(const Texture& source, const Texture& destination, ChainContext& context) {
    const Texture* from = &source;
    if (source.size() != destination.size()) {
        if (!ensurePrivate(denoiseInput_, destination.size(), destination.pixelFormat())) return ResultCode::outOfMemory;
        linearScaleKernel_.encode(context.buffer(), source, nullptr, *denoiseInput_);
        from = denoiseInput_.get();
    }
    const Texture* mask = matte_.get();
    if (denoiseWithFace_ && !beautyActive()) {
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

const Texture* MetalPipeline::blurredBackground(USize targetSize, ChainContext& context) {
    const USize backgroundSize = background_->size();
    // The largest size of the target's aspect ratio inside the background, but no larger than the
    // target itself: the blur does not need more pixels than it shows.
    const image::Rect fitted = centredFit(backgroundSize, targetSize);
    USize fit{static_cast<uint32_t>(fitted.width), static_cast<uint32_t>(fitted.height)};
    if (fit.width >= targetSize.width && fit.height >= targetSize.height) fit = targetSize;

    const bool remake = !blurredBackground_ || blurredBackground_->size().width < fit.width ||
                        (backgroundBlurDirty_ && blurredBackground_->size().width > fit.width);
    if (remake) {
        if (!ensurePrivate(blurredBackground_, fit, background_->pixelFormat())) {
            blurredBackground_.reset();
            return nullptr;
        }
        backgroundBlurDirty_ = true;
    }
    if (backgroundBlurDirty_) {
        const image::Rect crop = centredFit(backgroundSize, blurredBackground_->size());
        if (!ensurePrivate(backgroundCrop_, blurredBackground_->size(), blurredBackground_->pixelFormat()))
            return nullptr;
        linearScaleKernel_.encode(context.buffer(), *background_, &crop, *backgroundCrop_);
        if (!kawaseBlur_.encode(context.buffer(), *backgroundCrop_, nullptr, *blurredBackground_)) return nullptr;
        backgroundBlurDirty_ = false;
    }
    return blurredBackground_.get();
}

}  // namespace zlk::apple
