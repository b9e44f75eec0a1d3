// The GPU engine: every effect as compute passes over textures on the compute device, chained on
// one command buffer per frame, with the segmentation matte and face detection run on the CPU in
// between (the two places the frame waits for the device).
//
// Effects: background blur (Kawase), replacement and removal, beautification and background
// denoise (recursive bilateral smoothing), smart zoom, colour and low-light tables (both in one
// pass), sharpening (RCAS). Output frames are pixel buffers from a pool of the frame's size and
// format, Metal-compatible, so the last pass writes straight into them.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/effect_engine.h"
#include "gpu/metal/frame_convertor.h"
#include "gpu/metal/kernel_wrappers.h"
#include "gpu/metal/output_pixel_buffer_pool.h"
#include "gpu/metal/texture.h"
#include "image/image.h"
#include "logs/logger.h"
#include "utils/clock.h"

namespace zlk::gpu::metal {

using gpu::metal::Texture;
namespace mtl = sys::metal;

class MetalPipeline final : public EffectEngine {
public:
    // The engine on `device`, or null when the device is missing, lacks the GPU family the kernels
    // need, or the queue, the shader library or a kernel cannot be made. Face detection is
    // throttled by `clock`, which must outlive the engine; `logger` (may be null, must outlive the
    // engine) receives shader-library errors.
    static std::unique_ptr<MetalPipeline> create(std::shared_ptr<mtl::Device> device,
                                                 const utils::IClock& clock = utils::steadyClock(),
                                                 logs::ILogger* logger = nullptr);

    // Without a filter: the parameters one starts with (beautification), zeros (denoise).
    void setBeautificationParams(const BilateralFilterParams& params) override;
    BilateralFilterParams beautificationParams() override;
    void setDenoiseParams(const BilateralFilterParams& params) override;
    BilateralFilterParams denoiseParams() override;

    ResultCode setBackgroundImage(const image::Image& image) override;
    ResultCode setBackgroundImage(image::Image&& image) override;
    void clearBackgroundImage() override { background_.reset(); }

    // False while the table's effect is off, or when the table cannot be uploaded.
    bool setColorCorrectionLut(const image::ColorLUT& lut) override;
    bool setColorCorrectionLut(image::ColorLUT&& lut) override;
    bool setLowLightLut(const image::ColorLUT& lut) override;
    bool setLowLightLut(image::ColorLUT&& lut) override;

    // For tests and benchmarks: the output pool and the temporaries pool.
    const gpu::metal::OutputPixelBufferPool& outputPool() const { return outputPool_; }
    const gpu::metal::TexturePool& texturePool() const { return *texturePool_; }

    MetalPipeline(std::shared_ptr<mtl::Device> device, const utils::IClock& clock, logs::ILogger* logger);
    ~MetalPipeline() override;

private:
    struct ChainContext;

    bool initialise();
    // Makes the kernels, filters and sharpener an effect needs; drops them and their textures.
    ResultCode startEffect(effects::Effect effect) override;
    void stopEffect(effects::Effect effect) override;
    bool hasBackgroundImage() const override { return background_ != nullptr; }
    // The result is a pixel-buffer frame of the input's size, format and rotation. A transfer the
    // device cannot do (a lost device) fails the frame, with the reason logged; other errors of the
    // conversions, the pools and the kernels propagate as exceptions.
    ProcessResult runStages(const std::shared_ptr<media::Frame>& frame, const StagePlan& plan) override;
    ProcessResult runFrame(const std::shared_ptr<media::Frame>& frame, const StagePlan& plan);

    bool uploadLut(bool enabled, gpu::metal::Color3DLUTTexture& texture, const image::ColorLUT& lut);
    ResultCode makeFilter(std::unique_ptr<gpu::metal::RecursiveBilateralFilter>& filter, const char* verticalPass,
                          const BilateralFilterParams& defaults);

    ResultCode effectsChain(const std::shared_ptr<Texture>& input, const Texture& final, const StagePlan& plan,
                            ChainContext& context);
    ResultCode updateMatte(const Texture& current, ChainContext& context);
    ResultCode denoiseStep(const Texture& source, const Texture& destination, bool beautificationActive,
                           ChainContext& context);
    // The blurred background for a replacement target of `targetSize`, rebuilt only when needed;
    // null when device memory for it cannot be had.
    const Texture* blurredBackground(image::USize targetSize, ChainContext& context);
    void applyLuts(mtl::CommandBuffer& commandBuffer, const Texture& src, const Texture& dst);
    // Keeps `slot` when size and format match, else makes a private texture; false when it cannot.
    bool ensurePrivate(std::unique_ptr<Texture>& slot, image::USize size, mtl::PixelFormat format);
    // A shared texture for CPU transfers, remade when size or format differ; false when it cannot.
    bool ensureShared(std::unique_ptr<Texture>& slot, image::USize size, mtl::PixelFormat format);
    bool upload(std::unique_ptr<Texture>& slot, const image::Image& image);

    std::shared_ptr<mtl::Device> device_;
    logs::ILogger* logger_;
    std::shared_ptr<mtl::CommandQueue> queue_;
    std::unique_ptr<gpu::metal::FrameConvertor> convertor_;
    gpu::metal::OutputPixelBufferPool outputPool_;
    image::USize lastInputSize_;
    std::unique_ptr<gpu::metal::TexturePool> texturePool_;
    bool backgroundBlurDirty_ = false;
    gpu::metal::Color3DLUTTexture colorCorrectionLut_;
    gpu::metal::Color3DLUTTexture lowLightLut_;
    std::unique_ptr<gpu::metal::Color3DLUTKernels> lutKernels_;
    std::unique_ptr<gpu::metal::RcasSharpener> sharpener_;
    gpu::metal::KawaseBlur kawaseBlur_;
    gpu::metal::RemoveBackgroundKernel removeBackgroundKernel_;
    gpu::metal::ReplaceBackgroundKernel replaceBackgroundKernel_;
    gpu::metal::RotateKernels rotateKernels_;
    gpu::metal::LinearScaleKernel linearScaleKernel_;
    gpu::metal::AreaShrinkKernel areaShrinkKernel_;
    std::unique_ptr<gpu::metal::RecursiveBilateralFilter> beautificationFilter_;
    std::unique_ptr<gpu::metal::RecursiveBilateralFilter> denoiseFilter_;

    // Engine-owned textures, made on first need and kept while size and format match.
    std::unique_ptr<Texture> detectorInput_;
    std::unique_ptr<Texture> zoom_;
    // The network's input shrunk on the device from a frame the CPU cannot read.
    std::unique_ptr<Texture> matteInput_;
    std::unique_ptr<Texture> matteGuide_;
    std::unique_ptr<Texture> matte_;
    std::unique_ptr<Texture> constantMask_;
    std::unique_ptr<Texture> lutOutput_;
    std::unique_ptr<Texture> replacementScratch_;
    std::unique_ptr<Texture> blurScratch_;
    std::unique_ptr<Texture> background_;
    std::unique_ptr<Texture> backgroundCrop_;
    std::unique_ptr<Texture> blurredBackground_;
    std::unique_ptr<Texture> filterOutput_;
    std::unique_ptr<Texture> denoiseInput_;
    std::unique_ptr<Texture> stageOutput_;

    image::Image matteFrameImage_;
    image::Image matteInputImage_;
    image::Image matteImage_;
    // With refinement on: the frame at the refinement's guide size, read back, and the refined matte.
    image::Image matteGuideImage_;
    image::Image refinedMatteImage_;
};

}  // namespace zlk::gpu::metal
