// What the zlkeffects element costs over calling the library directly, per 1280x720 frame:
// Library/* wraps a frame, processes it and reads the result; Element/* pushes the same frame
// through the element in a GstHarness and pulls the output buffer, so it adds the element's
// property check, the buffer mapping and the output buffer made over the library's result. The
// overhead is Element minus Library over Library, per effect and format.
#include <benchmark/benchmark.h>
#include <gst/check/gstharness.h>
#include <gst/gst.h>

#include "frame_720p.h"
#include "zlk_effects_element.h"

namespace {

void library(benchmark::State& state, const std::string& effect, zlk::MediaFormat format) {
    zlk::bench::LibraryPipeline pipeline(effect);
    std::vector<uint8_t> pixels = zlk::bench::frame720p(format);
    for (int i = 0; i < 5; ++i) pipeline.process(pixels.data(), format);
    for (auto _ : state)
        if (!pipeline.process(pixels.data(), format)) state.SkipWithError("the library refused the frame");
}

// The element takes NV12 only in BT.601, the matrix the library decodes; GStreamer reads NV12 caps
// of 720p without a colorimetry as BT.709, which the element refuses.
const char* capsFormat(zlk::MediaFormat format) {
    return format == zlk::MediaFormat::nv12   ? "NV12,colorimetry=bt601"
           : format == zlk::MediaFormat::rgba ? "RGBA"
                                              : "BGRA";
}

void element(benchmark::State& state, const std::string& effect, zlk::MediaFormat format) {
    static const bool registered = [] {
        gst_init(nullptr, nullptr);
        return zlk_effects_element_register(nullptr) != FALSE;
    }();
    if (!registered) {
        state.SkipWithError("zlkeffects could not be registered");
        return;
    }
    GstHarness* harness = gst_harness_new_parse(effect == "blur" ? "zlkeffects blur=0.6" : "zlkeffects sharpen=0.3");
    gst_harness_set_src_caps_str(
        harness,
        (std::string("video/x-raw,width=1280,height=720,framerate=30/1,format=") + capsFormat(format)).c_str());
    const std::vector<uint8_t> pixels = zlk::bench::frame720p(format);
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

using zlk::MediaFormat;
BENCHMARK_CAPTURE(library, blur, "blur", MediaFormat::bgra)->Name("Library/blur_bgra")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(element, blur, "blur", MediaFormat::bgra)->Name("Element/blur_bgra")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(library, sharpen, "sharpen", MediaFormat::bgra)
    ->Name("Library/sharpen_bgra")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(element, sharpen, "sharpen", MediaFormat::bgra)
    ->Name("Element/sharpen_bgra")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(library, rgba, "sharpen", MediaFormat::rgba)
    ->Name("Library/sharpen_rgba")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(element, rgba, "sharpen", MediaFormat::rgba)
    ->Name("Element/sharpen_rgba")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(library, nv12, "sharpen", MediaFormat::nv12)
    ->Name("Library/sharpen_nv12")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(element, nv12, "sharpen", MediaFormat::nv12)
    ->Name("Element/sharpen_nv12")
    ->Unit(benchmark::kMillisecond);

}  // namespace
