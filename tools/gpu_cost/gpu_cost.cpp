// zlk_gpu_cost: what each effect of the GPU engine costs a 1920x1080 frame on two AMD GPUs, from
// their own shader compiler, without the GPUs. Mesa's RADV driver builds pipelines for a GPU family
// it is told of (RADV_FORCE_FAMILY, no hardware needed) and reports per pipeline what its compiler
// made (VK_KHR_pipeline_executable_properties): registers, spills, instructions, and its estimate
// of the cycles one wave keeps a SIMD busy ("Inverse Throughput") and takes alone ("Latency").
//
// The engine runs each effect on the CPU device, which records every dispatch of a steady frame:
// its kernel, grid, textures and buffers. A dispatch then costs the larger of
//   compute  max(waves per SIMD x inverse throughput, latency) cycles at the GPU's clock, the
//            waves spread over every SIMD (64 threads a wave), and for the bilateral passes,
//            whose threads each walk a row or a column, that per texel of it divided by the 8
//            trips the compiler assumes of every loop (it weighs each loop body by 8,
//            src/amd/compiler/aco_statistics.cpp), so that each trip is counted once, and
//   memory   every texture and buffer it binds moved once (neighbouring taps come from the caches)
//            at the GPU's bandwidth,
// and a frame the sum over its dispatches, plus copying the frame in and out of host memory.
//
//   VK_ICD_FILENAMES=/usr/share/vulkan/icd.d/radeon_icd.x86_64.json zlk_gpu_cost
//                           the tables, in Markdown, on standard output
//
// Needs mesa-vulkan-drivers (RADV). Each family's device comes from its own Vulkan instance.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gpu/metal/metal_pipeline.h"
#include "gpu/metal/shaders/kernels.h"
#include "image/image_ops.h"
#include "lut/color_lut.h"
#include "media/locked_frame.h"
#include "ml/interfaces.h"
#include "sys/metal/cpu_device.h"
#include "sys/vulkan/device.h"
#include "utils/clock.h"

namespace {

using zlk::image::USize;
namespace mtl = zlk::sys::metal;

constexpr USize kFrame{1920, 1080};

// A GPU the figures are for: the family RADV compiles for, and what the cost model needs of it.
struct Gpu {
    const char* family;  // RADV_FORCE_FAMILY
    const char* label;
    uint32_t computeUnits;
    double clockGHz;
    double bandwidthGBs;
};

// An integrated GPU of about 2 TFLOPS and 50 GB/s (RDNA2, 8 compute units at 1.95 GHz: 8 x 128
// flops a clock), and a discrete one (RX 6900 XT: 80 compute units at 2.25 GHz, 512 GB/s).
constexpr Gpu kGpus[] = {
    {"vangogh", "integrated RDNA2 (VANGOGH), 8 CU at 1.95 GHz, 50 GB/s", 8, 1.95, 50.0},
    {"navi21", "discrete RDNA2 (NAVI21), 80 CU at 2.25 GHz, 512 GB/s", 80, 2.25, 512.0},
};
constexpr uint32_t kSimdsPerUnit = 2;
constexpr uint32_t kWave = 64;
// The trips RADV's compiler assumes for a loop in its cycle figures: each loop body counts 8 times.
constexpr double kCompilerLoopTrips = 8;

// A person as a centred ellipse, so that the frame has background and person.
class EllipseMatte final : public zlk::ml::IMatteProducer {
public:
    USize inputSize() override { return {256, 144}; }
    USize outputSize() override { return {256, 144}; }
    void produce(const uint8_t*, size_t, uint8_t* matte, size_t stride) override {
        for (uint32_t y = 0; y < 144; ++y)
            for (uint32_t x = 0; x < 256; ++x) {
                const double dx = (x + 0.5 - 128) / 42.7, dy = (y + 0.5 - 72) / 48.0;
                matte[y * stride + x] = dx * dx + dy * dy <= 1.0 ? 255 : 0;
            }
    }
};

struct Dispatch {
    std::string kernel;
    uint64_t threads = 0;
    uint32_t trip = 1;  // texels each thread walks
    double bytes = 0;   // moved to and from memory
};

struct Effect {
    const char* name;
    bool blur, beautification, table, sharpening, denoise;
};

constexpr Effect kEffects[] = {
    {"blur", true, false, false, false, false},
    {"beautification", false, true, false, false, false},
    {"denoise", false, false, false, false, true},
    {"colour table 33³", false, false, true, false, false},
    {"sharpening", false, false, false, true, false},
    {"blur + beautification + table + sharpening", true, true, true, true, false},
};

zlk::image::ColorLUT table33() {
    zlk::image::ColorLUT lut({33, 33, 33}, zlk::image::ImageFormat::rgba8);
    uint8_t* entry = lut.data();
    for (uint32_t b = 0; b < 33; ++b)
        for (uint32_t g = 0; g < 33; ++g)
            for (uint32_t r = 0; r < 33; ++r, entry += 4) {
                entry[0] = uint8_t(255 - r * 255 / 32), entry[1] = uint8_t(g * 255 / 32);
                entry[2] = uint8_t(b * 255 / 32), entry[3] = 255;
            }
    return lut;
}

// The dispatches of a steady 1080p BGRA frame of `effect`, from the CPU device.
std::vector<Dispatch> dispatchesOf(const Effect& effect) {
    auto device = mtl::CpuDevice::create();
    std::vector<Dispatch> recorded;
    bool recording = false;
    device->setRunObserver([&](std::span<const mtl::KernelCall> calls) {
        if (!recording) return;
        for (const mtl::KernelCall& call : calls) {
            Dispatch d;
            d.kernel = call.state->function().name();
            const mtl::Size grid = call.arguments.grid();
            d.threads = grid.count();
            for (uint32_t i = 0; i < mtl::kMaxBindings; ++i) {
                if (const auto& texture = call.arguments.textureBinding(i))
                    d.bytes += double(texture->width()) * texture->height() * texture->depth() *
                               mtl::bytesPerPixel(texture->pixelFormat());
                if (const auto& buffer = call.arguments.bufferBinding(i).buffer) d.bytes += double(buffer->length());
            }
            // One thread a row (grid 1 x H) or a column (W x 1), walking it there and back.
            if (d.kernel.rfind("recursiveBilateral", 0) == 0) {
                const auto& src = call.arguments.textureBinding(0);
                d.trip = d.kernel == "recursiveBilateralHPass" ? src->width() : src->height();
            }
            recorded.push_back(std::move(d));
        }
    });
    const zlk::utils::IClock& clock = zlk::utils::steadyClock();
    auto engine = zlk::gpu::metal::MetalPipeline::create(device, clock);
    engine->setMatteProducer(std::make_shared<EllipseMatte>(), 0);
    if (effect.blur) engine->enableBlurBackground(0.5F);
    if (effect.beautification) {
        engine->enableBeautification();
        engine->setBeautificationParams({0.035, 0.1, 0.33});
    }
    if (effect.denoise) engine->enableDenoiseBackground();
    if (effect.table) {
        engine->enableColorCorrection();
        engine->setColorCorrectionLut(table33());
    }
    if (effect.sharpening) {
        engine->enableSharpening();
        engine->setSharpeningPower(0.5F);
    }
    auto frame = zlk::media::makeSharedFrame(zlk::MediaFormat::bgra, kFrame);
    {
        zlk::media::LockedImage locked(*frame, zlk::LockAccess::write);
        for (uint32_t y = 0; y < kFrame.height; ++y)
            for (uint32_t x = 0; x < kFrame.width * 4; ++x) locked.image().row(y)[x] = uint8_t(x * 5 + y * 3);
    }
    for (int i = 0; i < 2; ++i) engine->process(frame);
    recording = true;
    if (engine->process(frame).code != zlk::ResultCode::ok) std::fprintf(stderr, "%s: the frame failed\n", effect.name);
    recording = false;
    return recorded;
}

struct Figures {
    double latency = 0, inverseThroughput = 0, vgprs = 0, sgprs = 0, spills = 0, instructions = 0;
};

double figure(const std::vector<zlk::sys::vulkan::PipelineStatistic>& statistics, const char* name) {
    for (const auto& s : statistics)
        if (s.name == name) return s.value;
    std::fflush(stdout);
    std::_Exit(0);
}

// RADV's device without hardware has no queue to wait for, and waiting for it is what closing a
// device does first: the devices stay open until the process ends (main leaves with _Exit).
std::vector<std::shared_ptr<zlk::sys::vulkan::VulkanDevice>> openDevices;

// Every kernel's figures on `gpu`'s compiler; empty when RADV cannot be had.
std::map<std::string, Figures> compile(const Gpu& gpu, std::string& reason) {
    setenv("RADV_FORCE_FAMILY", gpu.family, 1);
    zlk::sys::vulkan::DeviceOptions options;
    options.captureStatistics = true;
    options.hostMemoryImport = false;
    auto device = zlk::sys::vulkan::VulkanDevice::create(options, reason);
    std::map<std::string, Figures> out;
    if (!device) return out;
    openDevices.push_back(device);
    if (device->name().find(gpu.family) == std::string::npos &&
        device->name().find("Null hardware") == std::string::npos) {
        reason = "not RADV's device for " + std::string(gpu.family) + ": " + device->name();
        return out;
    }
    auto library = device->newLibraryWithAsset("library.metallib", zlk::gpu::metal::shaders::kernelTable(), reason);
    if (!library) return out;
    for (const std::string& name : library->functionNames()) {
        std::string error;
        auto state = device->newComputePipelineState(library->newFunctionWithName(name), error);
        if (!state) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), error.c_str());
            continue;
        }
        const auto statistics = device->pipelineStatistics(*state);
        out[name] = {figure(statistics, "Latency"),
                     figure(statistics, "Inverse Throughput"),
                     figure(statistics, "VGPRs"),
                     figure(statistics, "SGPRs"),
                     figure(statistics, "Spilled VGPRs") + figure(statistics, "Spilled SGPRs"),
                     figure(statistics, "Instructions")};
    }
    return out;
}

// Milliseconds of one dispatch on `gpu`: compute and memory.
std::pair<double, double> cost(const Dispatch& d, const Figures& f, const Gpu& gpu) {
    const double simds = double(gpu.computeUnits) * kSimdsPerUnit;
    const double waves = std::ceil(double(d.threads) / kWave);
    const double perSimd = std::ceil(waves / simds);
    const double perWave = std::max(perSimd * f.inverseThroughput, f.latency);
    // A walking pass's figures are its loops' bodies, 8 times over; it runs them trip times.
    const double cycles = d.trip > 1 ? perWave / kCompilerLoopTrips * d.trip : perWave;
    return {cycles / (gpu.clockGHz * 1e6), d.bytes / (gpu.bandwidthGBs * 1e6)};
}

}  // namespace

int main() {
    std::map<std::string, std::vector<Dispatch>> effects;
    for (const Effect& effect : kEffects) effects[effect.name] = dispatchesOf(effect);
    // Frame in and out of host memory (BGRA, 8.3 MB each way).
    const double frameBytes = 2.0 * kFrame.width * kFrame.height * 4;

    for (const Gpu& gpu : kGpus) {
        std::string reason;
        const auto figures = compile(gpu, reason);
        if (figures.empty()) {
            std::printf("%s: no figures (%s)\n", gpu.family, reason.c_str());
            continue;
        }
        std::printf("\n### %s\n\n", gpu.label);
        std::printf("| kernel | instructions | VGPRs | SGPRs | spills | latency (cycles) | inverse throughput |\n");
        std::printf("|---|---|---|---|---|---|---|\n");
        for (const auto& [name, f] : figures)
            std::printf("| %s | %.0f | %.0f | %.0f | %.0f | %.0f | %.0f |\n", name.c_str(), f.instructions, f.vgprs,
                        f.sgprs, f.spills, f.latency, f.inverseThroughput);
        std::printf("\n| effect at 1920×1080 | dispatches | MB moved | compute ms | memory ms | frame ms |\n");
        std::printf("|---|---|---|---|---|---|\n");
        for (const Effect& effect : kEffects) {
            const auto& list = effects[effect.name];
            double bytes = frameBytes, compute = 0, memory = frameBytes / (gpu.bandwidthGBs * 1e6), frame = memory;
            for (const Dispatch& d : list) {
                const auto found = figures.find(d.kernel);
                if (found == figures.end()) continue;
                const auto [c, m] = cost(d, found->second, gpu);
                bytes += d.bytes;
                compute += c;
                memory += m;
                frame += std::max(c, m);
            }
            std::printf("| %s | %zu | %.0f | %.2f | %.2f | **%.2f** |\n", effect.name, list.size(), bytes / 1e6,
                        compute, memory, frame);
        }
    }
    std::fflush(stdout);
    std::_Exit(0);
}
