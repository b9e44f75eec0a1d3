#include "gpu/metal/shaders/kernels.h"

namespace zlk::gpu::metal::shaders {

namespace {

// The same names, in the same order, as the manifest's list in CMakeLists.txt.
constexpr sys::metal::KernelEntry kKernels[] = {
    {"removeBackground", removeBackground},
    {"replaceBackground", replaceBackground},
    {"kawaseBlur", kawaseBlur},
    {"kawaseBlurWithMask", kawaseBlurWithMask},
    {"linearScale", linearScale},
    {"rotate90", rotate90},
    {"rotate180", rotate180},
    {"rotate270", rotate270},
    {"areaShrink", areaShrink},
    {"applyNoColor3DLUT", applyNoColor3DLUT},
    {"apply1XColor3DLUT", apply1XColor3DLUT},
    {"apply2xColor3DLUT", apply2xColor3DLUT},
    {"rcasSharpening", rcasSharpening},
    {"rcasSharpeningMasked", rcasSharpeningMasked},
    {"nv12ToRGBX", nv12ToRGBX},
    {"bt601_nv12VToRGBX", bt601_nv12VToRGBX},
    {"rgbxToNV12", rgbxToNV12},
    {"bt601_rgbxToNV12", bt601_rgbxToNV12},
    // One thread per row: rows side by side in each call.
    {"recursiveBilateralHPass", recursiveBilateralHPass, sys::metal::SpanAxis::downColumns},
    {"recursiveBilateralBeautificationVPass", recursiveBilateralBeautificationVPass},
    {"recursiveBilateralDenoiseVPass", recursiveBilateralDenoiseVPass},
};

constexpr KernelTable kTable{kShaderLibraryVersion, kKernels};

}  // namespace

const KernelTable& kernelTable() { return kTable; }

}  // namespace zlk::gpu::metal::shaders
