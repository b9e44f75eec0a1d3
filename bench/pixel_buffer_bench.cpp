// Pixel buffers and frames at 1280x720: a buffer wrapped as a public frame, locked, and shown as a
// pixel buffer again; a frame the library made shown as a pixel buffer and wrapped back. Neither
// should copy a pixel.
//
// Copies are counted, not inferred from the time: this executable counts every heap allocation
// (tests/support/allocation_counting.cpp), and a copy of a frame needs a block of at least the
// frame's bytes, so "copies/iter" is the bytes allocated per iteration in whole frames; "new/iter"
// counts the blocks. The caller-memory case exports a copy on purpose (the caller may reuse its
// memory) and shows what one copy looks like in the counters and in the time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "media/api_frame_adapter.h"
#include "media/apple_compat_frame.h"
#include "media/frame_factory.h"
#include "media/pixel_buffer_frame.h"
#include "support/allocation_counting.h"
#include "sys/corevideo/pixel_buffer.h"

namespace {

using zlk::CVPixelBufferRef;
using zlk::sys::corevideo::PixelBufferHolder;
using zlk::testing_support::allocationTotals;

constexpr size_t kWidth = 1280;
constexpr size_t kHeight = 720;

// Allocations between construction and report(), per iteration.
class CopyMeter {
public:
    explicit CopyMeter(double frameBytes) : frameBytes_(frameBytes), start_(allocationTotals()) {}
    void report(benchmark::State& state) const {
        const auto now = allocationTotals();
        const double iterations = static_cast<double>(state.iterations());
        const double bytes = static_cast<double>(now.newBytes - start_.newBytes) / iterations;
        state.counters["new/iter"] = static_cast<double>(now.newCalls - start_.newCalls) / iterations;
        state.counters["copies/iter"] = std::floor(bytes / frameBytes_);
    }

private:
    double frameBytes_;
    zlk::testing_support::AllocationTotals start_;
};

double bytesOf(zlk::MediaFormat format) {
    return format == zlk::MediaFormat::nv12 ? kWidth * kHeight * 1.5 : kWidth * kHeight * 4.0;
}

zlk::IAppleCompatFrame* viewOf(zlk::IFrame* frame) {
    return static_cast<zlk::IAppleCompatFrame*>(frame->extension(zlk::kFramePixelBufferExtension));
}

// The application's buffer → a frame (locked once, as the engine would read it) → a pixel buffer.
void PixelBufferToFrameAndBack(benchmark::State& state, zlk::OSType type) {
    CVPixelBufferRef made = nullptr;
    zlk::CVPixelBufferCreate(kWidth, kHeight, type, nullptr, &made);
    const PixelBufferHolder buffer(made);
    zlk::AppleCompatFrameFactoryImpl factory;
    const CopyMeter meter(bytesOf(zlk::media::frameFormatOfPixelFormat(type).format));
    for (auto _ : state) {
        zlk::IFrame* frame = factory.newFrameWithCVPixelBuffer(buffer.get(), false);
        zlk::ILockedFrameData* locked = frame->lock(zlk::LockAccess::read);
        benchmark::DoNotOptimize(locked->dataPointerOfPlanar(0));
        locked->release();
        if (viewOf(frame)->toCVPixelBuffer() != buffer.get()) state.SkipWithError("a different buffer came back");
        frame->release();
    }
    meter.report(state);
}
BENCHMARK_CAPTURE(PixelBufferToFrameAndBack, BGRA, zlk::kCVPixelFormatType_32BGRA);
BENCHMARK_CAPTURE(PixelBufferToFrameAndBack, 420v, zlk::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange);

// A frame the library made (a pipeline output) → a pixel buffer over its memory → a frame again.
void LibraryFrameToPixelBufferAndBack(benchmark::State& state, zlk::MediaFormat format) {
    const std::shared_ptr<zlk::media::Frame> output = zlk::media::makeSharedFrame(format, {kWidth, kHeight});
    zlk::AppleCompatFrameFactoryImpl factory;
    const CopyMeter meter(bytesOf(format));
    for (auto _ : state) {
        zlk::IFrame* frame = new zlk::APIFrameAdapter(output, true);
        CVPixelBufferRef shown = viewOf(frame)->toCVPixelBuffer();
        zlk::IFrame* back = factory.newFrameWithCVPixelBuffer(shown, false);
        zlk::ILockedFrameData* locked = back->lock(zlk::LockAccess::read);
        if (locked->dataPointerOfPlanar(0) != output->planeData(0)) state.SkipWithError("the pixels were copied");
        locked->release();
        back->release();
        frame->release();
    }
    meter.report(state);
}
BENCHMARK_CAPTURE(LibraryFrameToPixelBufferAndBack, BGRA, zlk::MediaFormat::bgra);
BENCHMARK_CAPTURE(LibraryFrameToPixelBufferAndBack, NV12, zlk::MediaFormat::nv12);

// For scale: a frame over caller memory is exported as a copy, one pixel copy per export.
void CallerMemoryFrameToPixelBuffer(benchmark::State& state) {
    std::vector<uint8_t> pixels(kWidth * kHeight * 4, 90);
    uint8_t* const planes[] = {pixels.data()};
    const uint32_t strides[] = {kWidth * 4};
    const CopyMeter meter(bytesOf(zlk::MediaFormat::bgra));
    for (auto _ : state) {
        zlk::IFrame* frame = zlk::makeFrame(zlk::MediaFormat::bgra, planes, strides, kWidth, kHeight, false);
        CVPixelBufferRef exported = viewOf(frame)->toCVPixelBuffer();
        benchmark::DoNotOptimize(exported);
        frame->release();
    }
    meter.report(state);
}
BENCHMARK(CallerMemoryFrameToPixelBuffer)->Unit(benchmark::kMillisecond);

}  // namespace
