// The Python module's core, zlk._zlk (the package zlk re-exports it beside its type stub): a
// pipeline over NumPy arrays, through the library's public interface.
//
// Frames are H×W×4 uint8 arrays (BGRA or RGBA), H×W×3 (BGR, as OpenCV gives them, or RGB, as
// Pillow does) or NV12 as one (H·3/2)×W uint8 array (the luma rows, then the interleaved U, V
// rows), the layout OpenCV and most capture code use. A 4-channel array whose pixels are packed
// (rows may be padded, e.g. a crop of a wider array) is handed to the library in place, RGBA as a
// pixel buffer in its own channel order; 3-channel frames are widened to 4 channels on the way in
// and narrowed on the way out. The result is an array over the library's output frame that keeps
// the frame alive: no copy for BGRA and RGBA, nor for NV12 whose chroma rows follow its luma rows
// (the library's own frames always do).
#include <pybind11/eval.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <iterator>
#include <vector>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "public_handles.h"
#include "zlk/zlk.h"

namespace py = pybind11;

namespace {

using zlk::platform::describe;
using zlk::platform::Owned;

using zlk::effects::Effect;

using Array = py::array_t<uint8_t>;
using Packed = py::array_t<uint8_t, py::array::c_style>;

// zlk.Error and zlk.InvalidArgumentError (also a ValueError), made when the module is imported.
py::object errorType;
py::object invalidArgumentType;

// zlk.Error for `what`, with the result code in words and the library's reason when it gave one; a
// value the library refused (invalid argument) is also a ValueError, as Python code expects.
[[noreturn]] void raiseError(const std::string& what, zlk::ResultCode code, const std::string& reason) {
    const std::string message = what + ": " + describe(code) + (reason.empty() ? "" : ": " + reason);
    const py::object& type = code == zlk::ResultCode::invalidArgument ? invalidArgumentType : errorType;
    PyErr_SetObject(type.ptr(), type(message, static_cast<int32_t>(code)).ptr());
    throw py::error_already_set();
}

// bgr and rgb travel to the library as bgra and rgba.
enum class Layout { bgra, rgba, nv12, bgr, rgb };

Layout layoutNamed(const std::string& name) {
    if (name == "bgra") return Layout::bgra;
    if (name == "rgba") return Layout::rgba;
    if (name == "nv12") return Layout::nv12;
    if (name == "bgr") return Layout::bgr;
    if (name == "rgb") return Layout::rgb;
    throw py::value_error("format must be 'bgra', 'rgba', 'bgr', 'rgb' or 'nv12', not '" + name + "'");
}

bool threeChannels(Layout layout) { return layout == Layout::bgr || layout == Layout::rgb; }

// The 4-channel layout a 3-channel one is widened to.
Layout fourChannels(Layout layout) {
    return layout == Layout::bgr ? Layout::bgra : layout == Layout::rgb ? Layout::rgba : layout;
}

const char* layoutName(Layout layout) {
    switch (layout) {
        case Layout::bgra: return "BGRA";
        case Layout::rgba: return "RGBA";
        case Layout::nv12: return "NV12";
        case Layout::bgr: return "BGR";
        case Layout::rgb: return "RGB";
    }
    return "";
}

// A path as Python code gives it (str, bytes or os.PathLike), as text for the library.
std::string pathText(const py::handle& path) {
    return py::str(py::module_::import("os").attr("fsdecode")(path)).cast<std::string>();
}

// Raises what Python raises for a file it cannot open for reading (FileNotFoundError,
// PermissionError, IsADirectoryError), so that a missing table is not told apart by message only.
void checkReadable(const std::string& path) {
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int error = errno;
    if (file >= 0) {
        struct stat status = {};
        error = ::fstat(file, &status) == 0 && S_ISDIR(status.st_mode) ? EISDIR : 0;
        ::close(file);
    }
    if (error == 0) return;
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, py::str(path).ptr());
    throw py::error_already_set();
}

// "0..1" for a level row's range.
std::string rangeText(const zlk::effects::LevelRow& row) {
    std::ostringstream text;
    text << row.min << ".." << row.max;
    return text.str();
}

std::string shapeText(const py::array& array) {
    std::string text = "(";
    for (py::ssize_t i = 0; i < array.ndim(); ++i) text += (i ? ", " : "") + std::to_string(array.shape(i));
    return text + (array.ndim() == 1 ? ",)" : ")");
}

// A level outside its effect's range (zlk/effect_levels.h), NaN or infinity is refused here
// rather than clamped or ignored by the library, so a typo does not pass for a valid setting. Taken
// as a double, so 1e300 is not first rounded to infinity.
float checkedLevel(Effect effect, const char* name, double level) {
    const zlk::effects::LevelRow& row = zlk::effects::levelRow(effect);
    if (!(level >= row.min && level <= row.max))  // also false for NaN
        throw py::value_error(std::string(name) + " must be within " + rangeText(row) + ", not " +
                              std::string(py::str(py::float_(level))));
    return static_cast<float>(level);
}

// A level's docstring: what the effect does and the level's range, from the table. Kept for the
// module's life, as pybind11 keeps the pointer.
const char* levelDoc(Effect effect) {
    static std::string docs[std::size(zlk::effects::kLevels)];
    const auto index = static_cast<size_t>(effect);
    if (docs[index].empty()) {
        const zlk::effects::LevelRow& row = zlk::effects::levelRow(effect);
        std::string doc(row.help);
        doc[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(doc[0])));
        docs[index] = doc + "; " + std::string(row.levelName) + " " + rangeText(row) + ".";
    }
    return docs[index].c_str();
}

// A docstring made at import, kept for the module's life.
const char* keptDoc(std::string doc) {
    static std::deque<std::string> docs;
    return docs.emplace_back(std::move(doc)).c_str();
}

// Rows further apart than this are copied: the library's frames keep a row stride in 32 bits,
// signed (ILockedFrameData::bytesPerLineOfPlanar), and a pixel buffer rounds its rows up to an
// alignment besides. Half of that range leaves room for both, and no real picture comes near it.
constexpr py::ssize_t kMaxRowStride = py::ssize_t{1} << 30;

struct Pixels {
    py::array array;
    size_t rowStride;  // bytes from one row to the next
};

// The array as uint8 pixels the library can read: packed pixels (channel stride 1, pixel stride 4,
// or 1 for NV12) with rows at least a row apart and at most kMaxRowStride are used in place,
// anything else is copied once. A dimension of size one has no stride to speak of (numpy gives
// row[None] a stride of 0 and still calls it contiguous), so its stride is not looked at.
Pixels pixelsOf(const py::handle& frame, Layout layout) {
    if (!py::isinstance<py::array>(frame)) throw py::type_error("a frame must be a numpy array");
    py::array array = py::reinterpret_borrow<py::array>(frame);
    if (!array.dtype().is(py::dtype::of<uint8_t>()))
        throw py::type_error("a frame must be a uint8 array, not " + std::string(py::str(array.dtype())));
    if (layout == Layout::nv12) {
        if (array.ndim() != 2 || array.shape(0) % 3 != 0 || array.shape(0) < 3 || array.shape(1) < 2 ||
            array.shape(1) % 2 != 0)
            throw py::value_error("an NV12 frame is a (height*3/2, width) array with even height and width, not " +
                                  shapeText(array));
    } else {
        const py::ssize_t channels = threeChannels(layout) ? 3 : 4;
        if (array.ndim() != 3 || array.shape(2) != channels || array.shape(0) < 1 || array.shape(1) < 1)
            throw py::value_error(std::string("a ") + layoutName(layout) + " frame is a (height, width, " +
                                  std::to_string(channels) + ") array, not " + shapeText(array));
    }
    // 3-channel pixels are read channel by channel when widened: any layout will do.
    if (threeChannels(layout)) return {array, 0};
    const py::ssize_t pixelBytes = layout == Layout::nv12 ? 1 : 4;
    const py::ssize_t rowBytes = pixelBytes * array.shape(1);
    const bool pixelsPacked =
        (array.shape(1) == 1 || array.strides(1) == pixelBytes) && (layout == Layout::nv12 || array.strides(2) == 1);
    const bool rowsApart = array.shape(0) == 1 || (array.strides(0) >= rowBytes && array.strides(0) <= kMaxRowStride);
    // What numpy calls contiguous comes back as it is, odd strides of dimensions of size one and all.
    if (!pixelsPacked || !rowsApart) array = Packed::ensure(array);
    return {array, static_cast<size_t>(array.shape(0) == 1 ? rowBytes : array.strides(0))};
}

// The library's pipeline takes one caller at a time, and `process` works on it without the GIL,
// so every call that reaches the pipeline (its effects, levels and configuration, and the
// replacement controller) holds the one lock for it.
class Pipeline {
public:
    Pipeline(const std::string& backend, int preset) : sdk_(zlk::createSDKFactory(&log_)) {
        if (!sdk_) raise("the library could not start", zlk::ResultCode::failed);
        frames_.reset(sdk_->newFrameFactory());
        pipeline_.reset(sdk_->newPipeline());
        if (!frames_ || !pipeline_) raise("the library could not make a pipeline", zlk::ResultCode::failed);
        configure(backend, preset);
    }

    ~Pipeline() {
        // The controller and the pictures it shows go before the pipeline that uses them.
        replacement_.reset();
        background_.reset();
        reference_.reset();
        pipeline_.reset();
        frames_.reset();
        sdk_.reset();
    }

    std::string backend() const { return backend_; }
    int preset() const { return preset_; }
    void setBackend(const std::string& backend) { configure(backend, preset_); }
    void setPreset(int preset) { configure(backend_, preset); }

    // Engine and segmentation tier, at construction or on a live pipeline: the library moves the
    // effects that are on, their levels, the background and the colour table to the new engine, and
    // refuses the change (keeping the engine it had) when the new one lacks an effect that is on.
    void configure(const std::string& backend, int preset) {
        if (backend != "cpu" && backend != "gpu")
            throw py::value_error("backend must be 'cpu' or 'gpu', not '" + backend + "'");
        if (preset < 0 || preset > 3) throw py::value_error("preset must be 0..3, not " + std::to_string(preset));
        const std::unique_lock<std::mutex> held = hold();
        Owned<zlk::IPipelineConfiguration> configuration(pipeline_->copyConfiguration());
        if (!configuration) raise("the library could not copy its configuration", zlk::ResultCode::failed);
        configuration->setBackend(static_cast<int32_t>(backend == "gpu" ? zlk::Backend::gpu : zlk::Backend::cpu));
        configuration->setSegmentationPreset(preset);
        const zlk::ResultCode code = pipeline_->setConfiguration(configuration.get());
        const bool gpuOnlyOn = backend == "cpu" && (beautifying_ || pipeline_->isDenoiseBackgroundEnabled());
        check("backend='" + backend + "', preset=" + std::to_string(preset) +
                  ": the library refused the configuration" +
                  (gpuOnlyOn && code == zlk::ResultCode::failed
                       ? " (denoise or beautification is on, and they run on the gpu engine only: disable them first)"
                       : ""),
              code);
        backend_ = backend;
        preset_ = preset;
    }

    // Beautification has no query in the library: the module keeps whether it turned it on, for
    // the reason a change to the cpu engine is refused.
    void enableBeautification() {
        const std::unique_lock<std::mutex> held = hold();
        refused("beautification", pipeline_->enableBeautification(), true);
        beautifying_ = true;
    }
    void disableBeautification() {
        const std::unique_lock<std::mutex> held = hold();
        pipeline_->disableBeautification();
        beautifying_ = false;
    }

    void refused(const std::string& what, zlk::ResultCode code, bool gpuOnly = false) {
        check(what + ": the " + backend_ + " engine refused it" +
                  zlk::platform::gpuOnlyHint(gpuOnly, backend_ == "cpu", code, "Pipeline(backend='gpu')"),
              code);
    }

    // The library's pipeline for one call: `p.lib()->enableSharpening()` holds the lock to the end
    // of the statement.
    class Held {
    public:
        Held(std::unique_lock<std::mutex> lock, zlk::IPipeline& pipeline)
            : lock_(std::move(lock)), pipeline_(pipeline) {}
        zlk::IPipeline* operator->() const { return &pipeline_; }

    private:
        std::unique_lock<std::mutex> lock_;
        zlk::IPipeline& pipeline_;
    };
    Held lib() { return {hold(), *pipeline_}; }

    // Background replacement: `background` (H×W×4 BGRA, any size) is shown behind the person;
    // None removes the background instead (the result's alpha is the person's matte).
    void enableReplaceBackground(const py::object& background) {
        const std::optional<Pixels> picture = backgroundPixels(background);
        const std::unique_lock<std::mutex> held = hold();
        if (!replacement_) {
            zlk::IReplacementController* controller = nullptr;
            refused("background replacement", pipeline_->enableReplaceBackground(&controller));
            replacement_.reset(controller);
        }
        show(picture);
    }

    void setBackground(const py::object& background) {
        const std::optional<Pixels> picture = backgroundPixels(background);
        const std::unique_lock<std::mutex> held = hold();
        if (!replacement_)
            raise("set_background: background replacement is not enabled", zlk::ResultCode::invalidArgument);
        show(picture);
    }

    void disableReplaceBackground() {
        const std::unique_lock<std::mutex> held = hold();
        pipeline_->disableReplaceBackground();
        replacement_.reset();
        background_.reset();
    }

    void enableColorCorrectionWithReference(const py::handle& reference) {
        const Pixels picture = pixelsOf(reference, Layout::bgra);
        const std::unique_lock<std::mutex> held = hold();
        Owned<zlk::IFrame> frame = copiedFrame(picture, "reference");
        refused("colour correction from a reference picture",
                pipeline_->enableColorCorrectionWithReferance(frame.get()));
        reference_ = std::move(frame);
    }

    // The pipeline has no getter for this level, so the module keeps what it set.
    void setColorCorrectionPower(double power) {
        const float level = checkedLevel(Effect::colorCorrection, "color_correction_power", power);
        const std::unique_lock<std::mutex> held = hold();
        pipeline_->setColorCorrectionPower(level);
        colorPower_ = power;
    }
    double colorCorrectionPower() const { return colorPower_; }

    py::object process(const py::handle& frame, const std::string& format, bool fullRange) {
        lastFrameSize_ = 0;
        const Layout layout = layoutNamed(format);
        const Pixels pixels = pixelsOf(frame, layout);
        const auto width = static_cast<uint32_t>(pixels.array.shape(1));
        const auto height =
            static_cast<uint32_t>(layout == Layout::nv12 ? pixels.array.shape(0) / 3 * 2 : pixels.array.shape(0));
        // The library only reads the input, so a read-only array (np.frombuffer over bytes) will do.
        auto* data = const_cast<uint8_t*>(static_cast<const uint8_t*>(pixels.array.data()));
        size_t stride = pixels.rowStride;  // at most kMaxRowStride: it fits the frame factory's 32 bits
        const py::array_t<uint8_t> three =
            threeChannels(layout) ? py::array_t<uint8_t>(pixels.array) : py::array_t<uint8_t>();

        zlk::ResultCode code = zlk::ResultCode::ok;
        Owned<zlk::IFrame> output;
        bool removalWithoutAlpha = false;
        bool closed = false;
        {
            py::gil_scoped_release released;
            const std::lock_guard<std::mutex> oneCaller(mutex_);
            closed = !pipeline_;
            // Removal makes the background transparent, which NV12, BGR and RGB cannot hold: the
            // library would return the frame with the background as it was.
            removalWithoutAlpha = (layout == Layout::nv12 || threeChannels(layout)) && replacement_ && !background_;
            if (!closed && !removalWithoutAlpha) {
                if (threeChannels(layout)) {
                    widen(three);
                    data = widened_.data();
                    stride = static_cast<size_t>(width) * 4;
                }
                Owned<zlk::IFrame> input;
                if (layout == Layout::nv12) {
                    input = zlk::platform::nv12FrameOver(*frames_, data, stride, data + height * stride, stride, width,
                                                         height, fullRange);
                } else if (fourChannels(layout) == Layout::rgba) {
                    input = zlk::platform::rgbaFrameOver(*frames_, data, stride, width, height);
                } else {
                    input.reset(frames_->newBGRAFrame(data, static_cast<uint32_t>(stride), width, height, false));
                }
                if (input) output.reset(pipeline_->process(input.get(), &code));
                lastFrameSize_ = uint64_t{width} << 32 | height;
            }
        }
        if (closed) throwClosed();
        if (removalWithoutAlpha)
            throw py::value_error(std::string("background removal makes the background transparent, and ") +
                                  layoutName(layout) +
                                  " has no alpha: process BGRA or RGBA frames (format='bgra' or 'rgba')");
        // With no effect enabled the frame comes back as it went in.
        if (code == zlk::ResultCode::nothingToProcess) return py::reinterpret_borrow<py::object>(frame);
        if (code != zlk::ResultCode::ok || !output)
            raise(
                "processing a " + std::to_string(width) + "x" + std::to_string(height) + " " + format + " frame failed",
                output || code != zlk::ResultCode::ok ? code : zlk::ResultCode::invalidArgument);
        if (threeChannels(layout)) return narrowed(*output);
        return toArray(std::move(output), layout);
    }

    // The matte of the frame the last process() returned, at that frame's size; None when it had
    // none (see the docstring).
    py::object matte() {
        const std::unique_lock<std::mutex> held = hold();
        const uint64_t size = lastFrameSize_;
        const auto width = static_cast<uint32_t>(size >> 32);
        const auto height = static_cast<uint32_t>(size);
        if (width == 0 || height == 0) return py::none();
        py::array_t<uint8_t> matte({static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(width)});
        const zlk::ResultCode code =
            pipeline_->copyLastMatte(matte.mutable_data(), static_cast<int32_t>(width), static_cast<int32_t>(width),
                                     static_cast<int32_t>(height));
        if (code == zlk::ResultCode::nothingToProcess) return py::none();
        if (code != zlk::ResultCode::ok) raise("matte", code);
        return matte;
    }

    // Releases the library's pipeline and what it holds (models, tables, the background picture);
    // every later call but close() raises ValueError. Results already returned stay valid.
    void close() {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) {
            py::gil_scoped_release released;
            lock.lock();
        }
        replacement_.reset();
        background_.reset();
        reference_.reset();
        pipeline_.reset();
        frames_.reset();
        sdk_.reset();
    }

    // A level as it was set, rather than the float the library keeps (0.3, not 0.30000001192092896);
    // the library's own value when it was never set here or is no longer that float.
    double levelReadBack(Effect effect, float inLibrary) const {
        const std::optional<double>& set = levels_[static_cast<size_t>(effect)];
        return set && static_cast<float>(*set) == inLibrary ? *set : static_cast<double>(inLibrary);
    }

    // Sets a level from Python (refusing one outside its range) through `setter`.
    void setLevel(Effect effect, const char* name, double level, void (zlk::IPipeline::*setter)(float)) {
        const float checked = checkedLevel(effect, name, level);
        (lib().operator->()->*setter)(checked);
        levels_[static_cast<size_t>(effect)] = level;
    }

    // Blur's power: the library takes it only when blur is enabled, so the module keeps it.
    double blurPower() const { return levels_[static_cast<size_t>(Effect::blur)].value_or(defaultBlurPower()); }
    void setBlurPower(double power) {
        const float level = checkedLevel(Effect::blur, "blur_power", power);
        Held held = lib();
        if (held->isBlurBackgroundEnabled(nullptr)) refused("blur", held->enableBlurBackground(level));
        levels_[static_cast<size_t>(Effect::blur)] = power;
    }
    void enableBlurBackground(const std::optional<double>& power) {
        const double wanted = power.value_or(blurPower());
        const float level = checkedLevel(Effect::blur, "blur power", wanted);
        refused("blur", lib()->enableBlurBackground(level));
        levels_[static_cast<size_t>(Effect::blur)] = wanted;
    }
    std::optional<double> blurBackground() {
        float power = 0;
        if (!lib()->isBlurBackgroundEnabled(&power)) return std::nullopt;
        return levelReadBack(Effect::blur, power);
    }

    void enableColorCorrectionWithLutFile(const py::handle& path) {
        const std::string text = pathText(path);
        checkReadable(text);
        refused("colour table " + text, lib()->enableColorCorrectionWithLutFile(text.c_str()));
    }

private:
    // Errors carry the reason the library logged for them on this thread.
    [[noreturn]] void raise(const std::string& what, zlk::ResultCode code) { raiseError(what, code, log_.take()); }
    void check(const std::string& what, zlk::ResultCode code) {
        if (code != zlk::ResultCode::ok) raise(what, code);
    }

    static double defaultBlurPower() { return zlk::effects::defaultLevel(Effect::blur); }

    [[noreturn]] static void throwClosed() { throw py::value_error("the pipeline is closed"); }

    // The lock, taken with the GIL let go while another thread has it: that thread may be in
    // `process`, which needs the GIL back before it can return. A closed pipeline raises.
    std::unique_lock<std::mutex> hold() {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) {
            py::gil_scoped_release released;
            lock.lock();
        }
        if (!pipeline_) throwClosed();
        log_.take();  // what the library logged for an earlier call on this thread is no reason for this one
        return lock;
    }

    // A 3-channel frame into widened_ as packed 4-channel pixels of the same order, opaque. Called
    // with the lock held; reads the array without the GIL (the caller keeps it alive).
    void widen(const py::array_t<uint8_t>& three) {
        const auto pixels = three.unchecked<3>();
        const py::ssize_t height = pixels.shape(0);
        const py::ssize_t width = pixels.shape(1);
        widened_.resize(static_cast<size_t>(width * height * 4));
        uint8_t* out = widened_.data();
        for (py::ssize_t y = 0; y < height; ++y)
            for (py::ssize_t x = 0; x < width; ++x, out += 4) {
                out[0] = pixels(y, x, 0);
                out[1] = pixels(y, x, 1);
                out[2] = pixels(y, x, 2);
                out[3] = 255;
            }
    }

    // A 4-channel result as a new (H, W, 3) array in the same channel order.
    static py::array narrowed(zlk::IFrame& output) {
        const auto width = static_cast<py::ssize_t>(output.width());
        const auto height = static_cast<py::ssize_t>(output.height());
        Owned<zlk::ILockedFrameData> locked(output.lock(zlk::LockAccess::read));
        if (!locked) raiseError("the library could not lock its output frame", zlk::ResultCode::failed, "");
        Array result({height, width, py::ssize_t{3}});
        uint8_t* out = result.mutable_data();
        const uint8_t* rows = locked->dataPointerOfPlanar(0);
        const py::ssize_t stride = locked->bytesPerLineOfPlanar(0);
        for (py::ssize_t y = 0; y < height; ++y) {
            const uint8_t* in = rows + y * stride;
            for (py::ssize_t x = 0; x < width; ++x, in += 4, out += 3) {
                out[0] = in[0];
                out[1] = in[1];
                out[2] = in[2];
            }
        }
        return result;
    }

    // The pixels of a background picture, read before the lock is taken; none for None.
    static std::optional<Pixels> backgroundPixels(const py::object& background) {
        if (background.is_none()) return std::nullopt;
        return pixelsOf(background, Layout::bgra);
    }

    // With the lock held and replacement enabled.
    void show(const std::optional<Pixels>& picture) {
        if (!picture) {
            replacement_->clearBackground();
            background_.reset();
            return;
        }
        background_ = copiedFrame(*picture, "background");
        replacement_->setBackground(background_.get());
    }

    Owned<zlk::IFrame> copiedFrame(const Pixels& pixels, const char* what) {
        Owned<zlk::IFrame> frame(
            frames_->newBGRAFrame(const_cast<uint8_t*>(static_cast<const uint8_t*>(pixels.array.data())),
                                  static_cast<uint32_t>(pixels.rowStride), static_cast<uint32_t>(pixels.array.shape(1)),
                                  static_cast<uint32_t>(pixels.array.shape(0)), true));
        if (!frame)
            raise(std::string("the library refused the ") + what + " picture", zlk::ResultCode::invalidArgument);
        return frame;
    }

    // The result as an array over the frame's pixels when its planes allow one (the capsule
    // unlocks and releases the frame with the array), else as a packed copy.
    static py::array toArray(Owned<zlk::IFrame> output, Layout layout) {
        const auto width = static_cast<py::ssize_t>(output->width());
        const auto height = static_cast<py::ssize_t>(output->height());
        Owned<zlk::ILockedFrameData> locked(output->lock(zlk::LockAccess::readWrite));
        if (!locked) raiseError("the library could not lock its output frame", zlk::ResultCode::failed, "");
        uint8_t* plane = locked->dataPointerOfPlanar(0);
        const py::ssize_t stride = locked->bytesPerLineOfPlanar(0);
        const uint8_t* chroma = locked->dataPointerOfPlanar(1);
        const py::ssize_t chromaStride = locked->bytesPerLineOfPlanar(1);
        if (layout == Layout::nv12 && (chroma != plane + height * stride || chromaStride != stride)) {
            Array result({height / 2 * 3, width});
            uint8_t* out = result.mutable_data();
            for (py::ssize_t y = 0; y < height; ++y)
                std::memcpy(out + y * width, plane + y * stride, static_cast<size_t>(width));
            for (py::ssize_t y = 0; y < height / 2; ++y)
                std::memcpy(out + (height + y) * width, chroma + y * chromaStride, static_cast<size_t>(width));
            return result;
        }
        struct Held {
            Owned<zlk::ILockedFrameData> locked;
            Owned<zlk::IFrame> frame;
        };
        auto* held = new Held{std::move(locked), std::move(output)};
        py::capsule owner(held, [](void* pointer) {
            auto* kept = static_cast<Held*>(pointer);
            kept->locked.reset();  // unlocked before the frame goes
            delete kept;
        });
        if (layout == Layout::nv12)
            return py::array(py::dtype::of<uint8_t>(), {height / 2 * 3, width}, {stride, py::ssize_t{1}}, plane, owner);
        return py::array(py::dtype::of<uint8_t>(), {height, width, py::ssize_t{4}},
                         {stride, py::ssize_t{4}, py::ssize_t{1}}, plane, owner);
    }

    zlk::platform::LastMessage log_;  // outlives the factory and what it made, as the library asks
    Owned<zlk::ISDKFactory> sdk_;
    Owned<zlk::IFrameFactory> frames_;
    Owned<zlk::IPipeline> pipeline_;
    Owned<zlk::IReplacementController> replacement_;
    Owned<zlk::IFrame> background_;
    Owned<zlk::IFrame> reference_;
    std::string backend_;
    int preset_ = 1;
    double colorPower_ = zlk::effects::defaultLevel(Effect::colorCorrection);
    std::array<std::optional<double>, std::size(zlk::effects::kLevels)> levels_;  // as set from Python, by Effect
    std::vector<uint8_t> widened_;  // a 3-channel frame made 4-channel; guarded by mutex_
    // Width and height (high and low 32 bits) of the frame the last process() call handed the library;
    // 0 from the start of each call until then, so that a call that raises leaves no matte.
    std::atomic<uint64_t> lastFrameSize_{0};
    bool beautifying_ = false;
    std::mutex mutex_;  // held by every call that reaches pipeline_ or replacement_
};

}  // namespace

PYBIND11_MODULE(_zlk, module) {
    module.doc() =
        "zlk: real-time video effects (background blur, replacement, removal and denoise, beautification, "
        "colour, smart zoom, low light, sharpening) on NumPy frames";
    py::exec(R"(
class Error(RuntimeError):
    """A zlk operation failed. code is the library's result code: 1 invalid argument,
    2 nothing to process, 3 failed (e.g. an effect the engine does not have), 4 out of memory."""
    def __init__(self, message, code):
        super().__init__(message)
        self.code = code


class InvalidArgumentError(Error, ValueError):
    """The library refused a value (code 1), e.g. a .cube file it cannot read: a zlk.Error and a
    ValueError."""
)",
             module.attr("__dict__"));
    errorType = module.attr("Error");
    invalidArgumentType = module.attr("InvalidArgumentError");
    module.attr("__version__") = zlk::version();
    module.attr("INVALID_ARGUMENT") = static_cast<int>(zlk::ResultCode::invalidArgument);
    module.attr("NOTHING_TO_PROCESS") = static_cast<int>(zlk::ResultCode::nothingToProcess);
    module.attr("FAILED") = static_cast<int>(zlk::ResultCode::failed);
    module.attr("OUT_OF_MEMORY") = static_cast<int>(zlk::ResultCode::outOfMemory);

    // A level as a property: read back as set, refused outside its range.
    using Getter = float (zlk::IPipeline::*)();
    using Setter = void (zlk::IPipeline::*)(float);
    const auto level = [](Effect effect, const char* name, Getter get, Setter set) {
        return std::make_tuple(
            [effect, get](Pipeline& p) { return p.levelReadBack(effect, (p.lib().operator->()->*get)()); },
            [effect, name, set](Pipeline& p, double value) { p.setLevel(effect, name, value, set); });
    };
    using zlk::IPipeline;
    const auto [beautificationGet, beautificationSet] =
        level(Effect::beautification, "beautification_level", &IPipeline::beautificationLevel,
              &IPipeline::setBeautificationLevel);
    const auto [denoiseGet, denoiseSet] =
        level(Effect::denoise, "denoise_power", &IPipeline::denoisePower, &IPipeline::setDenoisePower);
    const auto [zoomGet, zoomSet] =
        level(Effect::smartZoom, "smart_zoom_level", &IPipeline::smartZoomLevel, &IPipeline::setSmartZoomLevel);
    const auto [lowLightGet, lowLightSet] =
        level(Effect::lowLight, "low_light_adjustment_power", &IPipeline::lowLightAdjustmentPower,
              &IPipeline::setLowLightAdjustmentPower);
    const auto [sharpeningGet, sharpeningSet] =
        level(Effect::sharpening, "sharpening_power", &IPipeline::sharpeningPower, &IPipeline::setSharpeningPower);

    py::class_<Pipeline>(module, "Pipeline",
                         "Applies the enabled effects to frames. backend: 'cpu' (the default: real time at 720p) or "
                         "'gpu' (every effect, beautification and background denoise included, but several times "
                         "slower); preset: segmentation quality/speed tier 0..3 (1 is the recommended one). "
                         "A context manager: leaving a with block closes it (see close).")
        .def(py::init<const std::string&, int>(), py::arg("backend") = "cpu", py::arg("preset") = 1,
             "Makes a pipeline on the engine named by backend ('cpu' or 'gpu') with the segmentation tier preset "
             "(0..3); ValueError for any other value.")
        .def(
            "__enter__", [](Pipeline& p) -> Pipeline& { return p; }, "Returns the pipeline itself.")
        .def(
            "__exit__", [](Pipeline& p, const py::args&) { p.close(); },
            "Closes the pipeline (see close); exceptions from the block go on.")
        .def("close", &Pipeline::close,
             "Releases the library's pipeline and what it holds (models, tables, the background picture) now "
             "rather than when the object is collected. Frames it returned stay valid; any later call on it "
             "raises ValueError. Closing again does nothing.")
        .def_property("backend", &Pipeline::backend, &Pipeline::setBackend,
                      "'cpu' or 'gpu'; may be changed at any time: the effects that are on move to the new engine "
                      "(a change to 'cpu' is refused while denoise or beautification is on).")
        .def_property("preset", &Pipeline::preset, &Pipeline::setPreset,
                      "Segmentation quality/speed tier 0..3; may be changed at any time.")
        .def("process", &Pipeline::process, py::arg("frame"), py::arg("format") = "bgra", py::arg("full_range") = false,
             "Returns a new frame with the effects applied, in the frame's format: (H, W, 4) uint8 for 'bgra' "
             "and 'rgba', (H, W, 3) for 'bgr' (what OpenCV gives) and 'rgb' (Pillow, most NumPy code), "
             "(H*3/2, W) for 'nv12'. With no effect enabled the frame is returned as given. NV12 is read and "
             "written in the BT.601 matrix, limited range (luma 16..235, what cameras and video decoders give "
             "below 720 rows) unless full_range is true (0..255); convert NV12 in BT.709 (most HD video) to "
             "BGR first, e.g. with cv2.cvtColor. Background removal needs 'bgra' or 'rgba': the other formats "
             "have no alpha.")
        .def_property_readonly(
            "matte", &Pipeline::matte,
            "The person's segmentation matte of the frame the last process() call returned: an (H, W) uint8 "
            "array of that frame's size, 255 where the person is, 0 where the background is (after smart zoom's "
            "crop, as the effects saw it). None when that frame had no matte: before the first frame, when no "
            "effect that uses the matte was on (blur, replacement, removal, denoise and beautification use it), "
            "or when process() raised. A new array at each read.")

        .def("enable_blur_background", &Pipeline::enableBlurBackground, py::arg("power") = py::none(),
             keptDoc(std::string("Blurs the background; power (0..1) sets blur_power first when given. ") +
                     levelDoc(Effect::blur)))
        .def(
            "disable_blur_background", [](Pipeline& p) { p.lib()->disableBlurBackground(); },
            "Turns background blur off; blur_power is kept.")
        .def_property("blur_power", &Pipeline::blurPower, &Pipeline::setBlurPower,
                      keptDoc(std::string(levelDoc(Effect::blur)) +
                              " Takes effect at once while blur is on, else when it is enabled."))
        .def_property_readonly("blur_background", &Pipeline::blurBackground,
                               "The blur power while blur is on, None when it is off.")

        .def("enable_replace_background", &Pipeline::enableReplaceBackground, py::arg("background") = py::none(),
             "Shows background (an (H, W, 4) BGRA array, copied) behind the person; None removes the background "
             "(the result's alpha is the person's matte).")
        .def("set_background", &Pipeline::setBackground, py::arg("background"),
             "Changes the picture shown behind the person (an (H, W, 4) BGRA array, copied); None removes the "
             "background instead. Replacement must be enabled.")
        .def("disable_replace_background", &Pipeline::disableReplaceBackground,
             "Turns background replacement and removal off.")
        .def_property_readonly(
            "replace_background_enabled", [](Pipeline& p) { return p.lib()->isReplaceBackgroundEnabled(); },
            "Whether background replacement (or removal) is on.")

        .def("enable_beautification", &Pipeline::enableBeautification,
             "Smooths the skin (gpu engine only), at beautification_level.")
        .def("disable_beautification", &Pipeline::disableBeautification, "Turns beautification off.")
        .def_property("beautification_level", beautificationGet, beautificationSet, levelDoc(Effect::beautification))

        .def(
            "enable_denoise_background",
            [](Pipeline& p) { p.refused("denoise", p.lib()->enableDenoiseBackground(), true); },
            "Denoises the background (gpu engine only), at denoise_power.")
        .def(
            "disable_denoise_background", [](Pipeline& p) { p.lib()->disableDenoiseBackground(); },
            "Turns background denoise off.")
        .def_property("denoise_power", denoiseGet, denoiseSet, levelDoc(Effect::denoise))
        .def_property(
            "denoise_with_face", [](Pipeline& p) { return p.lib()->denoiseWithFace(); },
            [](Pipeline& p, bool withFace) { p.lib()->setDenoiseWithFace(withFace); },
            "Whether denoise covers the person too, not only the background.")

        .def(
            "enable_smart_zoom", [](Pipeline& p) { p.refused("smart zoom", p.lib()->enableSmartZoom()); },
            "Crops to keep the face framed, at smart_zoom_level.")
        .def(
            "disable_smart_zoom", [](Pipeline& p) { p.lib()->disableSmartZoom(); }, "Turns smart zoom off.")
        .def_property("smart_zoom_level", zoomGet, zoomSet, levelDoc(Effect::smartZoom))

        .def(
            "enable_color_correction",
            [](Pipeline& p) { p.refused("automatic colour correction", p.lib()->enableColorCorrection()); },
            "Automatic colour correction: a colour table predicted from the picture every 2 s.")
        .def("enable_color_correction_with_lut_file", &Pipeline::enableColorCorrectionWithLutFile, py::arg("path"),
             "Colour from a .cube table (path: str, bytes or os.PathLike); the table is built in the background, "
             "so the first frames come out unchanged. FileNotFoundError (or another OSError) when the file cannot "
             "be opened, zlk.InvalidArgumentError (a ValueError) when it is not a table the library reads.")
        .def("enable_color_correction_with_reference", &Pipeline::enableColorCorrectionWithReference,
             py::arg("reference"),
             "Colour towards the look of reference (an (H, W, 4) BGRA array, copied), graded in the background.")
        .def(
            "disable_color_correction", [](Pipeline& p) { p.lib()->disableColorCorrection(); },
            "Turns colour correction off, whichever source it had.")
        .def_property("color_correction_power", &Pipeline::colorCorrectionPower, &Pipeline::setColorCorrectionPower,
                      levelDoc(Effect::colorCorrection))

        .def(
            "enable_low_light_adjustment",
            [](Pipeline& p) { p.refused("low-light adjustment", p.lib()->enableLowLightAdjustment()); },
            "Brightens a dark picture, at low_light_adjustment_power.")
        .def(
            "disable_low_light_adjustment", [](Pipeline& p) { p.lib()->disableLowLightAdjustment(); },
            "Turns low-light adjustment off.")
        .def_property("low_light_adjustment_power", lowLightGet, lowLightSet, levelDoc(Effect::lowLight))

        .def(
            "enable_sharpening", [](Pipeline& p) { p.refused("sharpening", p.lib()->enableSharpening()); },
            "Sharpens the picture, at sharpening_power.")
        .def(
            "disable_sharpening", [](Pipeline& p) { p.lib()->disableSharpening(); }, "Turns sharpening off.")
        .def_property("sharpening_power", sharpeningGet, sharpeningSet, levelDoc(Effect::sharpening));
}
