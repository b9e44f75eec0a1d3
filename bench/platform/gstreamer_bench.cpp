// What the zlkeffects element costs over calling the library directly, per 1280x720 BGRA frame:
// Library/* wraps a frame, processes it and reads the result; Element/* pushes the same frame
// through the element in a GstHarness and pulls the output buffer, so it adds the element's
// property check, the buffer mapping, the output buffer from GStreamer's pool and the copy of the
// library's result into it. The overhead is Element minus Library over Library, per effect.
#include <benchmark/benchmark.h>
#include <gst/check/gstharness.h>
#include <gst/gst.h>

#include "frame_720p.h"
#include "zlk_effects_element.h"

namespace {

void library(benchmark::State& state, const std::string& effect) {
    zlk::bench::LibraryPipeline pipeline(effect);
    std::vector<uint8_t> pixels = zlk::bench::frame720p();
    for (int i = 0; i < 5; ++i) pipeline.process(pixels.data());
    for (auto _ : state)
        if (!pipeline.process(pixels.data())) state.SkipWithError("the library refused the frame");
}

void element(benchmark::State& state, const std::string& effect) {
    static const bool registered = [] {
        gst_init(nullptr, nullptr);
        return zlk_effects_element_register(nullptr) != FALSE;
    }();
    if (!registered) {
        state.SkipWithError("zlkeffects could not be registered");
        return;
    }
    GstHarness* harness =
        gst_harness_new_parse(effect == "blur" ? "zlkeffects blur=0.6" : "zlkeffects sharpen=0.3");
    gst_harness_set_src_caps_str(harness, "video/x-raw,format=BGRA,width=1280,height=720,framerate=30/1");
    const std::vector<uint8_t> pixels = zlk::bench::frame720p();
    GstBuffer* input = gst_buffer_new_memdup(pixels.data(), pixels.size());
    const auto once = [&] {
        if (gst_harness_push(harness, gst_buffer_ref(input)) != GST_FLOW_OK) return false;
        GstBuffer* output = gst_harness_pull(harness);
        if (!output) return false;
        gst_buffer_unref(output);
        return true;
    };
    for (int i = 0; i < 5; ++i) once();
    for (auto _ : state)
        if (!once()) state.SkipWithError("the element refused the frame");
    gst_buffer_unref(input);
    gst_harness_teardown(harness);
}

BENCHMARK_CAPTURE(library, blur, std::string("blur"))->Name("Library/blur")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(element, blur, std::string("blur"))->Name("Element/blur")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(library, sharpen, std::string("sharpen"))->Name("Library/sharpen")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(element, sharpen, std::string("sharpen"))->Name("Element/sharpen")->Unit(benchmark::kMillisecond);

}  // namespace
