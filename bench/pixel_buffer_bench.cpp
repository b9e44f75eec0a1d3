// Pixel buffers and frames at 1280x720: a buffer wrapped as a public frame, locked, and shown as a
// pixel buffer again; a frame the library made shown as a pixel buffer and wrapped back. Neither
// should copy a pixel.
//
// Copies are counted, not inferred from the time: operator new is replaced in this executable and
// every block big enough to hold a plane of the frame counts as a pixel copy ("copies/iter"); all
// blocks are counted in "new/iter". The caller-memory case exports a copy on purpose (the caller may
// reuse its memory) and shows what one copy looks like in both counters and in the time.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "media/api_frame_adapter.h"
#include "media/apple_compat_frame.h"
#include "media/frame_factory.h"
#include "sys/corevideo/pixel_buffer.h"

namespace {

constexpr size_t kWidth = 1280;
constexpr size_t kHeight = 720;
// The smallest plane of the frames below: the NV12 chroma plane.
constexpr size_t kPlaneBytes = kWidth * kHeight / 2;

std::atomic<uint64_t> newCalls{0};
std::atomic<uint64_t> pixelSizedBlocks{0};

void count(size_t size) {
    newCalls.fetch_add(1, std::memory_order_relaxed);
    if (size >= kPlaneBytes) pixelSizedBlocks.fetch_add(1, std::memory_order_relaxed);
}

void* countedNew(size_t size) {
    count(size);
    return std::malloc(size == 0 ? 1 : size);
}

void* countedNew(size_t size, size_t alignment) {
    count(size);
    void* pointer = nullptr;
    if (posix_memalign(&pointer, alignment < sizeof(void*) ? sizeof(void*) : alignment, size == 0 ? 1 : size) == 0)
        return pointer;
    return nullptr;
}

}  // namespace

void* operator new(size_t size) {
    if (void* pointer = countedNew(size)) return pointer;
    throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, std::align_val_t alignment) {
    if (void* pointer = countedNew(size, static_cast<size_t>(alignment))) return pointer;
    throw std::bad_alloc();
}
void* operator new[](size_t size, std::align_val_t alignment) { return operator new(size, alignment); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return countedNew(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return countedNew(size); }
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return countedNew(size, static_cast<size_t>(alignment));
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return countedNew(size, static_cast<size_t>(alignment));
}
// Not inlined: GCC would otherwise pair an inlined free with the replaced operator new it cannot
// see through and warn of a mismatch that is not there.
namespace {
[[gnu::noinline]] void freeCounted(void* pointer) noexcept { std::free(pointer); }
}  // namespace
void operator delete(void* pointer) noexcept { freeCounted(pointer); }
void operator delete[](void* pointer) noexcept { freeCounted(pointer); }
void operator delete(void* pointer, size_t) noexcept { freeCounted(pointer); }
void operator delete[](void* pointer, size_t) noexcept { freeCounted(pointer); }
void operator delete(void* pointer, std::align_val_t) noexcept { freeCounted(pointer); }
void operator delete[](void* pointer, std::align_val_t) noexcept { freeCounted(pointer); }
void operator delete(void* pointer, size_t, std::align_val_t) noexcept { freeCounted(pointer); }
void operator delete[](void* pointer, size_t, std::align_val_t) noexcept { freeCounted(pointer); }

namespace {

using zlk::CVPixelBufferRef;
using zlk::sys::corevideo::PixelBufferHolder;

// Counts between the first and the last iteration, per iteration.
class CopyMeter {
public:
    CopyMeter() : calls_(newCalls.load()), copies_(pixelSizedBlocks.load()) {}
    void report(benchmark::State& state) const {
        state.counters["new/iter"] =
            benchmark::Counter(static_cast<double>(newCalls.load() - calls_), benchmark::Counter::kAvgIterations);
        state.counters["copies/iter"] = benchmark::Counter(static_cast<double>(pixelSizedBlocks.load() - copies_),
                                                           benchmark::Counter::kAvgIterations);
    }

private:
    uint64_t calls_;
    uint64_t copies_;
};

zlk::IAppleCompatFrame* viewOf(zlk::IFrame* frame) {
    return static_cast<zlk::IAppleCompatFrame*>(frame->extension(zlk::kFramePixelBufferExtension));
}

// The application's buffer → a frame (locked once, as the engine would read it) → a pixel buffer.
void PixelBufferToFrameAndBack(benchmark::State& state, zlk::OSType type) {
    CVPixelBufferRef made = nullptr;
    zlk::CVPixelBufferCreate(kWidth, kHeight, type, nullptr, &made);
    const PixelBufferHolder buffer(made);
    zlk::AppleCompatFrameFactoryImpl factory;
    const CopyMeter meter;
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
    const CopyMeter meter;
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
    const CopyMeter meter;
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
