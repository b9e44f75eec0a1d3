// What a call through the Python module costs over calling the library directly, per 1280x720
// frame with sharpening, in BGRA, RGBA and NV12 on the same pixels: Library/* is the C++ call
// (RGBA through a pixel buffer over the caller's memory, the library's way in for RGBA memory);
// Python/* runs the statement `result = pipeline.process(frame, layout)` in an embedded
// interpreter with a NumPy frame, so it adds the bytecode, the argument checks, wrapping the array
// and handing back the result as an array over the library's output frame. The overhead is
// Python/x minus Library/x; Paired/x measures it call against call.
#include <benchmark/benchmark.h>
#include <pybind11/embed.h>
#include <time.h>

#include <algorithm>
#include <vector>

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

// The interpreter, with a module pipeline sharpening a NumPy copy of the frame, and the statement
// the benchmarks time. False (and the benchmark skipped) when the module cannot be loaded.
py::scoped_interpreter& interpreter() {
    static py::scoped_interpreter started;
    return started;
}

struct PythonCall {
    py::scoped_interpreter& started = interpreter();  // before the members that are Python objects
    py::dict scope;
    py::object statement;

    bool prepare(benchmark::State& state, zlk::MediaFormat format, const std::string& layout) {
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
            statement = py::module_::import("builtins")
                            .attr("compile")("result = pipeline.process(frame, layout)", "<bench>", "exec");
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            return false;
        }
        return true;
    }

    bool run(benchmark::State& state) {
        PyObject* done = PyEval_EvalCode(statement.ptr(), scope.ptr(), scope.ptr());
        if (!done) {
            PyErr_Print();
            state.SkipWithError("the Python call failed");
            return false;
        }
        Py_DECREF(done);
        return true;
    }
};

void python(benchmark::State& state, zlk::MediaFormat format, const std::string& layout) {
    PythonCall call;
    if (!call.prepare(state, format, layout)) return;
    for (auto _ : state)
        if (!call.run(state)) break;
}

double threadMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) * 1e-6;
}

double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + static_cast<ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// The two calls one after the other in every iteration, each timed on the thread's CPU clock: the
// per-pair difference is the overhead with the machine's load changing slowly around both, which
// separate benchmarks on a shared machine cannot resolve below a few tenths of a millisecond.
// Counters: the medians of the library's time, the module's time and their per-pair difference.
void paired(benchmark::State& state, zlk::MediaFormat format, const std::string& layout) {
    zlk::bench::LibraryPipeline pipeline("sharpen");
    std::vector<uint8_t> pixels = zlk::bench::frame720p(format);
    for (int i = 0; i < 5; ++i) pipeline.process(pixels.data(), format);
    PythonCall call;
    if (!call.prepare(state, format, layout)) return;
    std::vector<double> library;
    std::vector<double> python;
    std::vector<double> overhead;
    for (auto _ : state) {
        const double start = threadMilliseconds();
        if (!pipeline.process(pixels.data(), format)) state.SkipWithError("the library refused the frame");
        const double between = threadMilliseconds();
        if (!call.run(state)) break;
        const double end = threadMilliseconds();
        library.push_back(between - start);
        python.push_back(end - between);
        overhead.push_back((end - between) - (between - start));
    }
    if (overhead.empty()) return;
    state.counters["library_ms"] = median(library);
    state.counters["python_ms"] = median(python);
    state.counters["overhead_ms"] = median(overhead);
}

using zlk::MediaFormat;
BENCHMARK_CAPTURE(library, bgra, MediaFormat::bgra)->Name("Library/sharpen_bgra")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(python, bgra, MediaFormat::bgra, "bgra")->Name("Python/sharpen_bgra")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(library, rgba, MediaFormat::rgba)->Name("Library/sharpen_rgba")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(python, rgba, MediaFormat::rgba, "rgba")->Name("Python/sharpen_rgba")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(library, nv12, MediaFormat::nv12)->Name("Library/sharpen_nv12")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(python, nv12, MediaFormat::nv12, "nv12")->Name("Python/sharpen_nv12")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(paired, bgra, MediaFormat::bgra, "bgra")
    ->Name("Paired/sharpen_bgra")
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(paired, rgba, MediaFormat::rgba, "rgba")
    ->Name("Paired/sharpen_rgba")
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(paired, nv12, MediaFormat::nv12, "nv12")
    ->Name("Paired/sharpen_nv12")
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond);

}  // namespace
