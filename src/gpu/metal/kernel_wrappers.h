// The host side of the shader library: loading it, and one wrapper per kernel family that owns the
// family's pipeline states and encodes its dispatches with the bindings and parameter blocks the
// kernels expect (gpu/metal/shaders/kernels.h). Every encode opens its own compute encoder on the
// command buffer it is given and ends it; committing and waiting are the caller's.
//
// A wrapper is usable only after create() returned true; create() fails when the device or the
// library is missing or the library lacks one of the family's kernels.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/pipeline_engine.h"
#include "gpu/metal/shaders/params.h"
#include "gpu/metal/texture.h"
#include "image/geometry.h"
#include "logs/logger.h"
#include "lut/color_lut.h"
#include "media/frame_format.h"
#include "sys/metal/device.h"

namespace zlk::gpu::metal {

using PipelineStates = std::vector<std::shared_ptr<mtl::ComputePipelineState>>;

// The shader library from the embedded asset "library.metallib". When loading fails the reason
// goes to `logger` (may be null) as "Shader error: <reason>" and the result is null.
namespace ShaderLibrary {
std::shared_ptr<mtl::Library> load(mtl::Device& device, logs::ILogger* logger);
// True when the library carries a compute shader for every kernel (a Vulkan device can run it all).
bool hasEveryComputeShader();
}  // namespace ShaderLibrary

// Pipeline states of `names` in order; false (and `states` cleared) at the first name the library
// lacks or a state the device cannot make.
bool makePipelineStates(const std::shared_ptr<mtl::Device>& device, const std::shared_ptr<mtl::Library>& library,
                        std::initializer_list<const char*> names, PipelineStates& states);

class LinearScaleKernel {
public:
    bool create(const std::shared_ptr<mtl::Device>& device, const std::shared_ptr<mtl::Library>& library);
    // src (or its `crop`, in source pixels, when it has a positive size) scaled bilinearly to dst.
    // Nothing is encoded for an empty destination.
    void encode(mtl::CommandBuffer& commandBuffer, const Texture& src, const image::Rect* crop, const Texture& dst);

private:
    PipelineStates states_;
};

// The area shrink of a frame's rectangle into a small texture (areaShrink): the segmentation network's
// input made on the device, so only that input has to come back to the CPU. dst gets exactly the
// bytes MatteRequest::shrinkForModel gives for the rectangle cut out of the frame (src BGRA or RGBA,
// dst any 4-byte colour texture; an RGBA frame into a BGRA dst comes out with red and blue in BGRA
// order, as there). The tap tables are made again only when the rectangle's or dst's size changes.
class AreaShrinkKernel {
public:
    bool create(const std::shared_ptr<mtl::Device>& device, const std::shared_ptr<mtl::Library>& library);
    // `rect` in source pixels, the whole of src when null. Throws std::invalid_argument for an empty
    // rectangle, one outside src, a src that is not BGRA or RGBA or an empty dst; false, with
    // nothing encoded, when the tap buffer cannot be made.
    bool encode(mtl::CommandBuffer& commandBuffer, const Texture& src, const mtl::Region* rect, const Texture& dst);

private:
    void plan(image::USize from, image::USize to);

    std::shared_ptr<mtl::Device> device_;
    PipelineStates states_;
    image::USize from_, to_;
    AreaShrinkParams params_{};
    std::shared_ptr<mtl::Buffer> taps_;
};

class RotateKernels {
public:
    bool create(const std::shared_ptr<mtl::Device>& device, const std::shared_ptr<mtl::Library>& library);
    // Turns src clockwise by 90, 180 or 270 degrees into dst (width and height exchanged for 90 and
    // 270). Nothing is encoded for 0 degrees or an empty destination; other angles throw
    // std::invalid_argument.
    void encode(mtl::CommandBuffer& commandBuffer, const Texture& src, const Texture& dst, int32_t degrees);

private:
    PipelineStates states_;
};

class RemoveBackgroundKernel {
public:
    bool create(const std::shared_ptr<mtl::Device>& device, const std::shared_ptr<mtl::Library>& library);
    // dst = src with the smoothed matte as alpha.
    void encode(mtl::CommandBuffer& commandBuffer, const Texture& src, const Texture& mask, const Texture& dst);

private:
    PipelineStates states_;
};

class ReplaceBackgroundKernel {
public:
    bool create(const std::shared_ptr<mtl::Device>& device, const std::shared_ptr<mtl::Library>& library);
    // dst = src over `background` (scaled to cover dst and centred) with the matte as src's weight.
    void encode(mtl::CommandBuffer& commandBuffer, const Texture& src, const Texture& background, const Texture& mask,
                const Texture& dst);

private:
    PipelineStates states_;
};

// Multi-pass Kawase blur with offsets shrinking from the base radius; with a mask the person is
// copied and never bleeds into the background.
class KawaseBlur {
public:
    bool create(const std::shared_ptr<mtl::Device>& device, const std::shared_ptr<mtl::Library>& library);
    void setPasses(int32_t passes) { passes_ = passes; }
    int32_t passes() const { return passes_; }
    void setPower(float power) { power_ = power; }
    float power() const { return power_; }
    // False, with nothing encoded, when the scratch textures cannot be made or passes < 1.
    bool encode(mtl::CommandBuffer& commandBuffer, const Texture& src, const Texture* mask, const Texture& dst);

private:
    std::shared_ptr<mtl::Device> device_;
    PipelineStates states_;  // kawaseBlurWithMask, kawaseBlur
    int32_t passes_ = 5;
    float power_ = 0.0f;
    std::unique_ptr<Texture> scratch_[2];
};

// Recursive bilateral smoothing along rows then columns, with the column pass named at
// construction: "recursiveBilateralBeautificationVPass" or "recursiveBilateralDenoiseVPass".
class RecursiveBilateralFilter {
public:
    explicit RecursiveBilateralFilter(std::string verticalPass) : verticalPass_(std::move(verticalPass)) {}
    bool create(const std::shared_ptr<mtl::Device>& device, const std::shared_ptr<mtl::Library>& library);
    void setParams(const BilateralFilterParams& params);
    const BilateralFilterParams& params() const { return params_; }
    // src and dst of one size. False, with nothing encoded, when the data buffers cannot be made.
    bool encode(mtl::CommandBuffer& commandBuffer, const Texture& src, const Texture& mask, const Texture& dst);

private:
    std::string verticalPass_;
    std::shared_ptr<mtl::Device> device_;
    PipelineStates states_;  // row pass, column pass
    BilateralFilterParams params_;
    bool dirty_ = true;
    image::USize lastSize_;
    std::shared_ptr<mtl::Buffer> rows_, columns_;
    std::shared_ptr<mtl::Buffer> rowParams_, columnParams_;
};

// One colour table as a 3D texture (red along the width, green the height, blue the depth).
class Color3DLUTTexture {
public:
    // Uploads `lut`, reusing the texture when size and format match; three-byte entries (rgb8,
    // bgr8) are widened to four with an opaque alpha. False for an empty table, another entry
    // format, or a texture the device cannot make (a size beyond its 3D textures, no memory).
    bool set(mtl::Device& device, const image::ColorLUT& lut);
    bool empty() const { return !texture_; }
    const std::shared_ptr<mtl::Texture>& texture() const { return texture_; }
    image::LutSize size() const { return size_; }

private:
    std::shared_ptr<mtl::Texture> texture_;
    image::LutSize size_;
};

class Color3DLUTKernels {
public:
    static constexpr size_t kMaxTables = 2;

    bool create(const std::shared_ptr<mtl::Device>& device, const std::shared_ptr<mtl::Library>& library);
    // dst = src through `count` tables in order, each mixed in by its intensity (count 0 copies).
    // Throws std::invalid_argument "Too many color 3d luts" for more than two, before encoding.
    void encode(mtl::CommandBuffer& commandBuffer, const Texture& src, const Texture& dst,
                const Color3DLUTTexture* const* luts, const float* intensities, size_t count);

private:
    PipelineStates states_;  // none, one, two tables
    LUTParams scratch_{};
};

class RcasSharpener {
public:
    bool create(const std::shared_ptr<mtl::Device>& device, const std::shared_ptr<mtl::Library>& library);
    // dst = src (or its crop) sharpened with `sharpness`, scaled by the matte when `mask` is given.
    void encode(mtl::CommandBuffer& commandBuffer, const Texture& src, const Texture* mask, const Texture& dst,
                const image::Rect* crop, float sharpness);

private:
    PipelineStates states_;  // plain, masked
};

// NV12 planes to an RGBA texture (decode) or back (encode), in the range of the frame format.
class NV12Converter {
public:
    enum class Direction { decode = 0, encode = 1 };

    // Throws std::invalid_argument "Only NV12 is supported" for any other media format.
    NV12Converter(Direction direction, media::FrameFormat format);
    bool create(const std::shared_ptr<mtl::Device>& device, const std::shared_ptr<mtl::Library>& library);
    Direction direction() const { return direction_; }
    // The library name of the one kernel this converter runs.
    const char* kernelName() const;

    void decode(mtl::CommandBuffer& commandBuffer, const Texture& luma, const Texture& chroma, const Texture& dst);
    void encode(mtl::CommandBuffer& commandBuffer, const Texture& src, const Texture& luma, const Texture& chroma);

private:
    void dispatch(mtl::CommandBuffer& commandBuffer, const Texture& a, const Texture& b, const Texture& c,
                  image::USize lumaSize);

    Direction direction_;
    media::FrameFormat format_;
    PipelineStates states_;
};

}  // namespace zlk::gpu::metal
