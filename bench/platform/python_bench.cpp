// What a call through the Python module costs over calling the library directly, per 1280x720
// frame with sharpening, in BGRA, RGBA and NV12 on the same pixels: Library/* is the C++ call
// (RGBA through a pixel buffer over the caller's memory, the library's way in for RGBA memory);
// Python/* runs the statement `result = pipeline.process(frame, layout)` in an embedded
// interpreter with a NumPy frame, so it adds the bytecode, the argument checks, wrapping the array
// and handing back the result as an array over the library's output frame. The overhead is
// Python/x minus Library/x.
#include <benchmark/benchmark.h>
#include <pybind11/embed.h>

#include "frame_720p.h"

namespace py = pybind11;

namespace {

void library(benchmark::State& state, zlk::MediaFormat format) {
    zlk::bench::LibraryPipeline pipeline("sharpen");
    std::vector<uint8_t> pixels = zlk::bench::frame720p(format);
    for (int i = 0; i < 5; ++i) pipeline.process(pixels.data(), format);
    for (auto _ : state)
        if (!pipeline.process(pixels.data(), format)) state.SkipWithError("the library refused the frame");
}

void python(benchmark::State& state, zlk::MediaFormat format, const std::string& layout) {
    static py::scoped_interpreter interpreter;
    py::dict scope;
    scope["__builtins__"] = py::module_::import("builtins");
    try {
        py::module_::import("sys").attr("path").attr("insert")(0, ZLK_PYTHON_MODULE_DIR);
        const std::vector<uint8_t> pixels = zlk::bench::frame720p(format);
        scope["pixels"] = py::bytes(reinterpret_cast<const char*>(pixels.data()), pixels.size());
        scope["layout"] = layout;
        py::exec(R"(
import numpy, zlk
pipeline = zlk.Pipeline(backend="cpu")
pipeline.sharpening_power = 0.3
pipeline.enable_sharpening()
shape = (1080, 1280) if layout == "nv12" else (720, 1280, 4)
frame = numpy.frombuffer(pixels, numpy.uint8).reshape(shape).copy()
for _ in range(5):
    result = pipeline.process(frame, layout)
)",
                 scope);
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    const py::object statement = py::module_::import("builtins").attr("compile")("result = pipeline.process(frame, layout)",
                                                                                  "<bench>", "exec");
    for (auto _ : state) {
        PyObject* done = PyEval_EvalCode(statement.ptr(), scope.ptr(), scope.ptr());
        if (!done) {
            PyErr_Print();
            state.SkipWithError("the Python call failed");
            break;
        }
        Py_DECREF(done);
    }
}

using zlk::MediaFormat;
BENCHMARK_CAPTURE(library, bgra, MediaFormat::bgra)->Name("Library/sharpen_bgra")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(python, bgra, MediaFormat::bgra, "bgra")->Name("Python/sharpen_bgra")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(library, rgba, MediaFormat::rgba)->Name("Library/sharpen_rgba")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(python, rgba, MediaFormat::rgba, "rgba")->Name("Python/sharpen_rgba")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(library, nv12, MediaFormat::nv12)->Name("Library/sharpen_nv12")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(python, nv12, MediaFormat::nv12, "nv12")->Name("Python/sharpen_nv12")->Unit(benchmark::kMillisecond);

}  // namespace
