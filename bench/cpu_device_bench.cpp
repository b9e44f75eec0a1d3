// Four GPU engines on one CPU device, each driven by its own application thread at 1280x720 (blur
// and sharpening, a fixed ellipse matte), as a video-call application with four streams runs them:
// frames per second of all four together, with the threads free and with each pinned to its own
// core (pinned:1). The device's worker threads serve every engine; the device is made by the first
// thread after it pinned itself, as an application that pins before it builds its pipelines does.
// Time is wall time per round of one frame from each thread; items are frames.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <thread>
#include <vector>

#include "gpu/metal/metal_pipeline.h"
#include "image/image_ops.h"
#include "media/locked_frame.h"
#include "support/fake_models.h"
#include "support/manual_background.h"
#include "sys/metal/cpu_device.h"

namespace {

using zlk::image::USize;

constexpr USize kFrame{1280, 720};
constexpr int kThreads = 4;

std::shared_ptr<zlk::media::Frame> inputFrame() {
    auto frame = zlk::media::makeSharedFrame(zlk::MediaFormat::bgra, kFrame);
    zlk::media::LockedImage locked(*frame, zlk::LockAccess::write);
    for (uint32_t y = 0; y < kFrame.height; ++y)
        for (uint32_t x = 0; x < kFrame.width * 4; ++x) locked.image().row(y)[x] = uint8_t(x * 7 + y * 3);
    return frame;
}

void fourPipelines(benchmark::State& state) {
    const bool pinned = state.range(0) != 0;
    cpu_set_t process;
    sched_getaffinity(getpid(), sizeof process, &process);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE && int(cpus.size()) < kThreads; ++cpu)
        if (CPU_ISSET(cpu, &process)) cpus.push_back(cpu);
    if (pinned && int(cpus.size()) < kThreads) {
        state.SkipWithError("fewer than four CPUs");
        return;
    }
    const auto frame = inputFrame();
    std::shared_ptr<zlk::sys::metal::CpuDevice> device;
    std::atomic<bool> deviceMade{false}, failed{false};
    // One round: every thread processes a frame; the benchmark's thread only counts rounds.
    std::barrier start(kThreads + 1), done(kThreads + 1);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            if (pinned) {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(cpus[t], &one);
                sched_setaffinity(0, sizeof one, &one);
            }
            if (t == 0) {
                device = zlk::sys::metal::CpuDevice::create();
                deviceMade = true;
                deviceMade.notify_all();
            }
            deviceMade.wait(false);
            zlk::testing_support::ManualClock clock;
            auto engine = zlk::gpu::metal::MetalPipeline::create(device, clock);
            engine->setMatteProducer(std::make_shared<zlk::testing_support::EllipseMatte>(USize{256, 144}), 0);
            engine->enableBlurBackground(0.5F);
            engine->enableSharpening();
            engine->setSharpeningPower(0.5F);
            for (int i = 0; i < 3; ++i) engine->process(frame);
            for (;;) {
                start.arrive_and_wait();
                if (stop) return;
                if (engine->process(frame).code != zlk::ResultCode::ok) failed = true;
                done.arrive_and_wait();
            }
        });
    }
    for (auto _ : state) {
        start.arrive_and_wait();
        done.arrive_and_wait();
    }
    stop = true;
    start.arrive_and_wait();
    for (std::thread& thread : threads) thread.join();
    if (failed) state.SkipWithError("a frame failed");
    state.SetItemsProcessed(state.iterations() * kThreads);
}
BENCHMARK(fourPipelines)->ArgName("pinned")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
