// What a call through the Python module costs over calling the library directly, per 1280x720
// frame with sharpening: Library/* is the C++ call (BGRA, and NV12, where the library itself
// converts to BGRA and back); Python/* runs the statement
// `result = pipeline.process(frame, layout)` in an embedded interpreter, with a NumPy frame, so
// it adds the bytecode, the argument checks, wrapping the array and handing back the result (no
// copy for BGRA; RGBA is swapped both ways, an NV12 result copied out).
#include <benchmark/benchmark.h>
#include <pybind11/embed.h>

#include "frame_720p.h"

namespace py = pybind11;

namespace {

void library(benchmark::State& state, bool nv12) {
    zlk::bench::LibraryPipeline pipeline("sharpen");
    std::vector<uint8_t> pixels = zlk::bench::frame720p();
    if (nv12) pixels.resize(static_cast<size_t>(zlk::bench::kWidth) * zlk::bench::kHeight * 3 / 2, 128);
    for (int i = 0; i < 5; ++i) pipeline.process(pixels.data(), nv12);
    for (auto _ : state)
        if (!pipeline.process(pixels.data(), nv12)) state.SkipWithError("the library refused the frame");
}

void python(benchmark::State& state, const std::string& layout) {
    static py::scoped_interpreter interpreter;
    py::dict scope;
    scope["__builtins__"] = py::module_::import("builtins");
    try {
        py::module_::import("sys").attr("path").attr("insert")(0, ZLK_PYTHON_MODULE_DIR);
        scope["layout"] = layout;
        py::exec(R"(
import numpy, zlk
pipeline = zlk.Pipeline(backend="cpu")
pipeline.sharpening_power = 0.3
pipeline.enable_sharpening()
y, x = numpy.mgrid[0:720, 0:1280]
if layout == "nv12":
    frame = numpy.vstack([(y // 3).astype(numpy.uint8), numpy.full((360, 1280), 128, numpy.uint8)])
else:
    frame = numpy.empty((720, 1280, 4), numpy.uint8)
    frame[..., 0], frame[..., 1], frame[..., 2], frame[..., 3] = x // 5, y // 3, 90, 255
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

BENCHMARK_CAPTURE(library, bgra, false)->Name("Library/sharpen_bgra")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(library, nv12, true)->Name("Library/sharpen_nv12")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(python, bgra, std::string("bgra"))->Name("Python/sharpen_bgra")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(python, rgba, std::string("rgba"))->Name("Python/sharpen_rgba")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(python, nv12, std::string("nv12"))->Name("Python/sharpen_nv12")->Unit(benchmark::kMillisecond);

}  // namespace
