// zlkeffects inside real GStreamer pipelines: the pixels match the library driven directly, a
// property set while playing changes the next frame, refusals reach the bus with the library's
// words, and cycling a pipeline through NULL keeps nothing.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "zlk/zlk.h"
#include "zlk_effects_element.h"

namespace {

// GStreamer has to be initialised and the element registered before any description naming
// zlkeffects is parsed. GoogleTest runs this once, ahead of the tests.
struct GstEnvironment : ::testing::Environment {
    void SetUp() override {
        gst_init(nullptr, nullptr);
        ASSERT_TRUE(zlk_effects_element_register(nullptr));
    }
};
// The variable exists only so that the registration runs during static initialisation. GoogleTest
// owns the environment and deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new GstEnvironment);

// An element must be in the NULL state before its last reference goes, as its streaming threads
// may still be running otherwise. unique_ptr does not call this for a null pointer, so a failed
// launch needs no special case.
struct Unref {
    void operator()(GstElement* element) const {
        gst_element_set_state(element, GST_STATE_NULL);
        gst_object_unref(element);
    }
};
using Pipeline = std::unique_ptr<GstElement, Unref>;

// Parsing can report an error and still return a partly built pipeline, so the two are handled
// apart: the error becomes a test failure and whatever was built is still owned and released. The
// result may be null, which callers check.
Pipeline launch(const std::string& description) {
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (error) {
        ADD_FAILURE() << description << ": " << error->message;
        g_error_free(error);
    }
    return Pipeline(pipeline);
}

// Returns a borrowed pointer, valid as long as the pipeline is. The lookup adds a reference, which
// is given back at once so callers have nothing to release. The name must be one used in the
// description.
GstElement* byName(const Pipeline& pipeline, const char* name) {
    GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline.get()), name);
    gst_object_unref(element);  // the pipeline keeps it alive
    return element;
}

// Errors and warnings posted on the bus until end of stream or the first error; the pipeline is
// left playing, its sinks holding what they received.
struct BusLog {
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
};

// Starts the pipeline and collects messages until one of them ends the run. The 60 s limit applies
// to each wait for a message, not to the whole run, and running into it fails the test.
BusLog runToEnd(const Pipeline& pipeline) {
    BusLog log;
    // Compared with FAILURE only, because going to PLAYING normally completes asynchronously once
    // data reaches the sinks.
    EXPECT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    GstBus* bus = gst_element_get_bus(pipeline.get());
    while (true) {
        // Messages of other types are dropped from the bus while waiting. Warnings are asked for
        // too, since the element may post one ahead of the error that ends the stream.
        GstMessage* message = gst_bus_timed_pop_filtered(
            bus, 60 * GST_SECOND,
            static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR | GST_MESSAGE_WARNING));
        if (!message) {
            ADD_FAILURE() << "no end of stream within 60 s";
            break;
        }
        const GstMessageType type = GST_MESSAGE_TYPE(message);
        if (type == GST_MESSAGE_ERROR || type == GST_MESSAGE_WARNING) {
            GError* error = nullptr;
            gchar* debug = nullptr;
            if (type == GST_MESSAGE_ERROR)
                gst_message_parse_error(message, &error, &debug);
            else
                gst_message_parse_warning(message, &error, &debug);
            (type == GST_MESSAGE_ERROR ? log.errors : log.warnings).push_back(error->message);
            // The text has been copied into the log, so the error can go.
            g_error_free(error);
            g_free(debug);
        }
        gst_message_unref(message);
        // Warnings let the loop continue; an error or end of stream stops it. At most one error is
        // therefore recorded, even if other elements post more as the failure spreads, and tests
        // that expect exactly one rely on this.
        if (type != GST_MESSAGE_WARNING) break;
    }
    gst_object_unref(bus);
    return log;
}

// One frame's visible pixels, rows packed.
struct Picture {
    GstVideoFormat format = GST_VIDEO_FORMAT_UNKNOWN;
    int width = 0;
    int height = 0;
    bool fullRange = false;  // NV12 samples span 0..255
    // The second plane holds NV12's interleaved chroma and stays empty for BGRA and RGBA.
    std::vector<uint8_t> planes[2];
};

// Copies the pixels out row by row, leaving out the padding, so that pictures with different
// strides can be compared. The result does not refer to the sample, which the caller still has to
// unref.
Picture pictureOf(GstSample* sample) {
    GstVideoInfo info;
    EXPECT_TRUE(gst_video_info_from_caps(&info, gst_sample_get_caps(sample)));
    GstVideoFrame frame;
    Picture picture;
    if (!gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) {
        ADD_FAILURE() << "cannot map a sample";
        return picture;
    }
    picture.format = GST_VIDEO_FRAME_FORMAT(&frame);
    picture.width = GST_VIDEO_FRAME_WIDTH(&frame);
    picture.height = GST_VIDEO_FRAME_HEIGHT(&frame);
    // Only the NV12 paths look at this: it decides how DirectPipeline hands the frame to the
    // library.
    picture.fullRange = info.colorimetry.range == GST_VIDEO_COLOR_RANGE_0_255;
    for (guint plane = 0; plane < GST_VIDEO_FRAME_N_PLANES(&frame); ++plane) {
        // The plane number serves as the component number, which fits these formats: component 1
        // of NV12 is the first chroma sample, 2 bytes from the next. For 162x91 that gives 81 * 2
        // = 162 bytes in each of 46 rows; for BGRA, component 0 has a step of 4 bytes.
        const int rowBytes = GST_VIDEO_FRAME_COMP_WIDTH(&frame, plane) * GST_VIDEO_FRAME_COMP_PSTRIDE(&frame, plane);
        const int rows = GST_VIDEO_FRAME_COMP_HEIGHT(&frame, plane);
        const auto* data = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane));
        for (int y = 0; y < rows; ++y)
            picture.planes[plane].insert(picture.planes[plane].end(),
                                         data + y * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane),
                                         data + y * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane) + rowBytes);
    }
    gst_video_frame_unmap(&frame);
    return picture;
}

// Takes what the sink has queued. The zero timeout means an empty queue ends the loop at once, so
// the stream must have finished before this is called or frames would be missed.
std::vector<Picture> drain(GstElement* sink) {
    std::vector<Picture> pictures;
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 0)) {
        pictures.push_back(pictureOf(sample));
        gst_sample_unref(sample);
    }
    return pictures;
}

// The library's objects are given back through release(), not deleted, so unique_ptr needs its own
// deleter for them.
template <class T>
struct Releaser {
    void operator()(T* object) const {
        if (object) object->release();
    }
};
template <class T>
using Owned = std::unique_ptr<T, Releaser<T>>;

// The library driven directly, as an application would: the oracle the element is held to.
class DirectPipeline {
public:
    // `enable` turns the effects on, as the element's properties do.
    DirectPipeline(zlk::Backend backend, const std::function<void(zlk::IPipeline&)>& enable)
        : sdk_(zlk::createSDKFactory()), frames_(sdk_->newFrameFactory()), pipeline_(sdk_->newPipeline()) {
        // The engine is chosen before the effects are enabled: the cpu engine refuses denoise and
        // beautify, so the other order would fail for the gpu cases. The configuration is the
        // caller's copy and is released when the constructor ends.
        Owned<zlk::IPipelineConfiguration> configuration(pipeline_->copyDefaultConfiguration());
        configuration->setBackend(static_cast<int32_t>(backend));
        EXPECT_EQ(pipeline_->setConfiguration(configuration.get()), zlk::ResultCode::ok);
        enable(*pipeline_);
    }

    // RGBA memory, and limited-range NV12 ("420v"; the frame factory's NV12 frames are full range),
    // reach the library as pixel buffers over it.
    Picture process(Picture picture) {
        // `picture` is the function's own copy. It provides the memory for the input and later
        // receives the result, so it must outlive `input`, which as a local it does.
        const auto width = static_cast<uint32_t>(picture.width);
        const auto height = static_cast<uint32_t>(picture.height);
        auto* pixelBuffers =
            static_cast<zlk::IAppleCompatFrameFactory*>(frames_->extension(zlk::kFrameFactoryPixelBufferExtension));
        Owned<zlk::IFrame> input;
        if (picture.format == GST_VIDEO_FORMAT_NV12 && picture.fullRange) {
            // The chroma row length rounds an odd width up to whole pairs: 161 gives 162, and 162
            // stays 162.
            input.reset(frames_->newNV12Frame(picture.planes[0].data(), width, picture.planes[1].data(),
                                              (width + 1) / 2 * 2, width, height, false));
        } else if (picture.format == GST_VIDEO_FORMAT_NV12) {
            void* planes[2] = {picture.planes[0].data(), picture.planes[1].data()};
            // Chroma widths count two-byte pairs while bytesPerRow counts bytes. A 162x91 picture
            // has 81 pairs, 162 bytes and 46 rows in its second plane.
            size_t widths[2] = {width, (width + 1) / 2};
            size_t heights[2] = {height, (height + 1) / 2};
            size_t bytesPerRow[2] = {width, (width + 1) / 2 * 2};
            zlk::CVPixelBufferRef buffer = nullptr;
            // The null release callback leaves the memory with `picture`; the buffer only points
            // at it.
            EXPECT_EQ(zlk::CVPixelBufferCreateWithPlanarBytes(
                          width, height, zlk::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr, 0, 2, planes,
                          widths, heights, bytesPerRow, nullptr, nullptr, nullptr, &buffer),
                      zlk::kCVReturnSuccess);
            input.reset(pixelBuffers->newFrameWithCVPixelBuffer(buffer, false));
            // Drops the reference from the create call. From here the frame in `input` is what
            // keeps the buffer.
            zlk::CVPixelBufferRelease(buffer);
        } else if (picture.format == GST_VIDEO_FORMAT_RGBA) {
            zlk::CVPixelBufferRef buffer = nullptr;
            EXPECT_EQ(zlk::CVPixelBufferCreateWithBytes(width, height, zlk::kCVPixelFormatType_32RGBA,
                                                        picture.planes[0].data(), width * 4, nullptr, nullptr, nullptr,
                                                        &buffer),
                      zlk::kCVReturnSuccess);
            input.reset(pixelBuffers->newFrameWithCVPixelBuffer(buffer, false));
            zlk::CVPixelBufferRelease(buffer);
        } else {
            // BGRA, the one format left among the test cases.
            input.reset(frames_->newBGRAFrame(picture.planes[0].data(), width * 4, width, height, false));
        }
        // Starts as a failure, so a call that never wrote the code would not pass for a success.
        zlk::ResultCode code = zlk::ResultCode::failed;
        Owned<zlk::IFrame> output(pipeline_->process(input.get(), &code));
        EXPECT_EQ(code, zlk::ResultCode::ok);
        // Without an output the input comes back unchanged. The comparison in EveryFrameMatches
        // then fails as well, since it also demands that the element changed the frame.
        if (!output) return picture;
        Owned<zlk::ILockedFrameData> locked(output->lock(zlk::LockAccess::read));
        for (int plane = 0; plane < (picture.format == GST_VIDEO_FORMAT_NV12 ? 2 : 1); ++plane) {
            const size_t rows = plane == 0 ? height : (height + 1) / 2;
            // The planes are packed, so the size divided by the rows is the length of a row: 7452
            // / 46 = 162 for the chroma of 162x91. The library's output may have a longer stride,
            // hence the copy by rows.
            const size_t rowBytes = picture.planes[plane].size() / rows;
            for (size_t y = 0; y < rows; ++y)
                std::memcpy(
                    picture.planes[plane].data() + y * rowBytes,
                    locked->dataPointerOfPlanar(plane) + y * static_cast<size_t>(locked->bytesPerLineOfPlanar(plane)),
                    rowBytes);
        }
        return picture;
    }

private:
    // Destroyed from the bottom up: the pipeline first, then the frame factory, and last the
    // factory that made both.
    Owned<zlk::ISDKFactory> sdk_;
    Owned<zlk::IFrameFactory> frames_;
    Owned<zlk::IPipeline> pipeline_;
};

// One run of the comparison. `name` ends up in the test's name, so it has to be unique and made of
// letters and digits; `settings` and `backend` must describe the same engine.
struct SameCase {
    const char* name;
    const char* caps;      // format and size
    const char* settings;  // the element's properties
    zlk::Backend backend;
};

// GoogleTest finds this by argument-dependent lookup and uses it to describe the case in its
// output, where it would otherwise dump the struct.
void PrintTo(const SameCase& same, std::ostream* out) { *out << same.caps << " " << same.settings; }

// Must carry the same numbers as kBlurAndSharpen, 0.6 and 0.4. Changing one without the other
// makes every cpu case fail.
void blurAndSharpen(zlk::IPipeline& pipeline) {
    EXPECT_EQ(pipeline.enableBlurBackground(0.6F), zlk::ResultCode::ok);
    pipeline.setSharpeningPower(0.4F);
    EXPECT_EQ(pipeline.enableSharpening(), zlk::ResultCode::ok);
}

// The counterpart of kGpuOnly, with 0.5, 0.7 and 0.8. Denoise and beautification are the effects
// that the cpu engine refuses.
void beautifyDenoiseBlur(zlk::IPipeline& pipeline) {
    EXPECT_EQ(pipeline.enableBlurBackground(0.5F), zlk::ResultCode::ok);
    pipeline.setDenoisePower(0.7F);
    EXPECT_EQ(pipeline.enableDenoiseBackground(), zlk::ResultCode::ok);
    pipeline.setBeautificationLevel(0.8F);
    EXPECT_EQ(pipeline.enableBeautification(), zlk::ResultCode::ok);
}

class SameAsLibrary : public ::testing::TestWithParam<SameCase> {};

// The same moving frames through the element and through the library: every byte agrees, so the
// element adds no conversion of its own, whether it hands the library's result on as the output
// buffer or (NV12 whose rows GStreamer pads) copies it.
TEST_P(SameAsLibrary, EveryFrameMatches) {
    const SameCase& same = GetParam();
    // The tee gives both branches the same frames. Each branch needs its queue: without a thread
    // of its own, the first sink would block the tee while waiting for the second to get data.
    // With wait-on-eos off, a sink reports end of stream although nobody has pulled its frames
    // yet; they are only drained after the run, so waiting for that would end in the timeout.
    const Pipeline pipeline = launch(std::string("videotestsrc pattern=ball num-buffers=6 ! video/x-raw,") + same.caps +
                                     " ! tee name=t ! queue ! appsink name=raw sync=false wait-on-eos=false "
                                     "t. ! queue ! zlkeffects " +
                                     same.settings + " ! appsink name=out sync=false wait-on-eos=false");
    ASSERT_TRUE(pipeline);
    GstElement* raw = byName(pipeline, "raw");
    GstElement* out = byName(pipeline, "out");
    const BusLog log = runToEnd(pipeline);
    ASSERT_TRUE(log.errors.empty()) << log.errors.front();
    const std::vector<Picture> inputs = drain(raw);
    const std::vector<Picture> outputs = drain(out);
    // Six is the num-buffers above. Checking both counts first means no frame was dropped and the
    // loop can pair them by index.
    ASSERT_EQ(inputs.size(), 6U);
    ASSERT_EQ(outputs.size(), inputs.size());
    // One pipeline takes all the frames in order, as in the element, so anything an effect carries
    // from one frame to the next is the same on both sides.
    DirectPipeline direct(same.backend, same.backend == zlk::Backend::gpu ? beautifyDenoiseBlur : blurAndSharpen);
    for (size_t i = 0; i < inputs.size(); ++i) {
        const Picture expected = direct.process(inputs[i]);
        // Guards against an empty agreement: if no effect ran on either side, the two comparisons
        // below would still succeed.
        EXPECT_NE(outputs[i].planes[0], inputs[i].planes[0]) << "frame " << i << " came through unchanged";
        EXPECT_EQ(outputs[i].planes[0], expected.planes[0]) << same.caps << " frame " << i;
        EXPECT_EQ(outputs[i].planes[1], expected.planes[1]) << same.caps << " frame " << i;
    }
}

// Parsed by the element, and repeated as calls in blurAndSharpen.
constexpr const char* kBlurAndSharpen = "blur=0.6 sharpen=0.4";
constexpr const char* kGpuOnly = "backend=gpu blur=0.5 denoise=0.7 beautify=0.8";

// The size 162x91 is there for its rows: GStreamer rounds NV12 strides up to a multiple of 4, so
// 162 becomes 164, while 160 needs no padding. Its odd height also tests the rounding of the
// chroma rows. The colorimetry "jpeg" means full-range samples and sends the direct side through
// newNV12Frame instead of a pixel buffer.
INSTANTIATE_TEST_SUITE_P(
    Formats, SameAsLibrary,
    ::testing::Values(SameCase{"BGRA", "format=BGRA,width=160,height=120", kBlurAndSharpen, zlk::Backend::cpu},
                      SameCase{"RGBA", "format=RGBA,width=160,height=120", kBlurAndSharpen, zlk::Backend::cpu},
                      SameCase{"NV12", "format=NV12,width=160,height=120", kBlurAndSharpen, zlk::Backend::cpu},
                      SameCase{"NV12PaddedRows", "format=NV12,width=162,height=91", kBlurAndSharpen, zlk::Backend::cpu},
                      SameCase{"NV12FullRange", "format=NV12,width=160,height=120,colorimetry=jpeg", kBlurAndSharpen,
                               zlk::Backend::cpu},
                      SameCase{"GpuBGRA", "format=BGRA,width=160,height=120", kGpuOnly, zlk::Backend::gpu},
                      SameCase{"GpuRGBA", "format=RGBA,width=160,height=120", kGpuOnly, zlk::Backend::gpu},
                      SameCase{"GpuNV12", "format=NV12,width=160,height=120", kGpuOnly, zlk::Backend::gpu},
                      SameCase{"GpuNV12FullRange", "format=NV12,width=160,height=120,colorimetry=jpeg", kGpuOnly,
                               zlk::Backend::gpu}),
    [](const ::testing::TestParamInfo<SameCase>& param) { return std::string(param.param.name); });

// appsrc → zlkeffects → appsink, one frame at a time.
class OneFrameAtATime : public ::testing::Test {
protected:
    void SetUp() override {
        // format=time matches the timestamps that next() and refusedFrame() put on their buffers.
        // The size and format in the caps must agree with the length of `pixels_`.
        pipeline_ = launch(
            "appsrc name=in format=time caps=video/x-raw,format=BGRA,width=64,height=48,framerate=30/1 "
            "! zlkeffects name=fx ! appsink name=out sync=false");
        ASSERT_TRUE(pipeline_);
        ASSERT_NE(gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
        // A fixed seed gives the same noise in every run. Noise has strong differences between
        // neighbours, so both sharpening and denoising visibly change it.
        std::mt19937 random(7);
        for (uint8_t& byte : pixels_) byte = static_cast<uint8_t>(random());
    }

    // Pushes one frame and waits for it to come out. When it returns, the element is idle, so a
    // property set afterwards cannot affect a frame still on its way. An empty result means that
    // nothing arrived within 30 s.
    std::vector<uint8_t> next() {
        // The buffer gets a copy, so `pixels_` stays as it was and can be compared with the
        // output.
        GstBuffer* buffer = gst_buffer_new_memdup(pixels_.data(), pixels_.size());
        // Multiplying before dividing keeps the rounding from adding up: frame 3 is at exactly
        // 100000000 ns, where three times a rounded 33333333 would be 1 ns short.
        GST_BUFFER_PTS(buffer) = frame_++ * GST_SECOND / 30;
        // Pushing hands the buffer over, so it is not released here.
        EXPECT_EQ(gst_app_src_push_buffer(GST_APP_SRC(byName(pipeline_, "in")), buffer), GST_FLOW_OK);
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(byName(pipeline_, "out")), 30 * GST_SECOND);
        if (!sample) {
            ADD_FAILURE() << "no frame came out";
            return {};
        }
        const Picture picture = pictureOf(sample);
        gst_sample_unref(sample);
        return picture.planes[0];
    }

    // Pushes a frame the element is expected to refuse; the error it posts.
    std::string refusedFrame() {
        GstBuffer* buffer = gst_buffer_new_memdup(pixels_.data(), pixels_.size());
        GST_BUFFER_PTS(buffer) = frame_++ * GST_SECOND / 30;
        // The result is not checked: appsrc only queues the buffer, and the refusal comes later,
        // from the streaming thread, over the bus.
        gst_app_src_push_buffer(GST_APP_SRC(byName(pipeline_, "in")), buffer);
        GstBus* bus = gst_element_get_bus(pipeline_.get());
        GstMessage* message = gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND, GST_MESSAGE_ERROR);
        gst_object_unref(bus);
        // Returned as text rather than reported, so it shows up in the caller's comparison with
        // the expected words.
        if (!message) return "no error within 30 s";
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        std::string words = error->message;
        g_error_free(error);
        gst_message_unref(message);
        return words;
    }

    Pipeline pipeline_;
    // 64 x 48 pixels of 4 bytes, 12288 in all, as the caps in SetUp promise.
    std::vector<uint8_t> pixels_ = std::vector<uint8_t>(64 * 48 * 4);
    GstClockTime frame_ = 0;
};

TEST_F(OneFrameAtATime, PropertyChangesTakeEffectOnTheNextFrame) {
    GstElement* effects = byName(pipeline_, "fx");
    EXPECT_EQ(next(), pixels_) << "no effect enabled: the frame passes through";
    // g_object_set reads its values untyped, so a number for a floating-point property has to be
    // written as one: 0.8 or -1.0, not -1.
    g_object_set(effects, "sharpen", 0.8, nullptr);
    const std::vector<uint8_t> sharpened = next();
    EXPECT_NE(sharpened, pixels_);
    g_object_set(effects, "sharpen", 0.1, nullptr);
    // Has to differ from the input and from the stronger result; the first alone would also hold
    // if the new value had been ignored.
    const std::vector<uint8_t> lessSharpened = next();
    EXPECT_NE(lessSharpened, pixels_);
    EXPECT_NE(lessSharpened, sharpened);
    // A negative value turns the effect off. The output then equals the input byte for byte again,
    // so nothing of the earlier settings remains.
    g_object_set(effects, "sharpen", -1.0, nullptr);
    EXPECT_EQ(next(), pixels_) << "sharpening turned off again";
}

// The GPU engine's own effects while playing; a change of engine turns off first what is set off
// with it, and one that would leave an effect without an engine is refused in words that say so.
TEST_F(OneFrameAtATime, EngineChangesWhilePlaying) {
    GstElement* effects = byName(pipeline_, "fx");
    // The cast provides the int that the untyped argument list expects. Both properties are set
    // before the next frame is pushed, so denoise meets the gpu engine and not the default one.
    g_object_set(effects, "backend", static_cast<gint>(zlk::Backend::gpu), "denoise", 0.6, nullptr);
    EXPECT_NE(next(), pixels_) << "denoised on the gpu engine";
    // The reverse step: engine and effect change together, and denoise must be off before the cpu
    // engine is configured, or the change would be refused as in the last step below.
    g_object_set(effects, "backend", static_cast<gint>(zlk::Backend::cpu), "denoise", -1.0, nullptr);
    EXPECT_EQ(next(), pixels_) << "back on the cpu engine with nothing on";
    g_object_set(effects, "backend", static_cast<gint>(zlk::Backend::gpu), "denoise", 0.3, nullptr);
    EXPECT_NE(next(), pixels_) << "denoised on the gpu engine again";
    // Only the engine changes this time. Denoise is still at 0.3, so the next frame brings an
    // error instead of a picture.
    g_object_set(effects, "backend", static_cast<gint>(zlk::Backend::cpu), nullptr);
    EXPECT_EQ(refusedFrame(),
              "zlk: backend=cpu preset=1: the library refused the configuration (denoise or beautify "
              "is still on; they run on the gpu engine only): failed (3)");
}

// One refused setting and the words expected on the bus. `format` has a default because only the
// case about transparency needs something other than BGRA.
struct Refusal {
    const char* name;
    const char* settings;
    const char* message;
    const char* format = "BGRA";
};

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.settings; }

class RefusalsReachTheBus : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusalsReachTheBus, WithTheLibrarysWords) {
    // The refusal has to come while the pipeline starts or runs, not while it is parsed: launch()
    // would report a parse error as a failure of its own.
    const Pipeline pipeline =
        launch(std::string("videotestsrc num-buffers=2 ! video/x-raw,format=") + GetParam().format +
               ",width=64,height=48 ! zlkeffects " + GetParam().settings + " ! fakesink");
    ASSERT_TRUE(pipeline);
    const BusLog log = runToEnd(pipeline);
    // runToEnd stops at the first error, so one is the most there can be. None would mean the
    // stream ended normally, or timed out, with the setting accepted.
    ASSERT_EQ(log.errors.size(), 1U);
    // Looks for a part of the message, since the element may put words of its own around the
    // library's.
    EXPECT_NE(log.errors.front().find(GetParam().message), std::string::npos) << log.errors.front();
}

// ZLK_TEST_DATA_DIR is a string literal that the compiler joins to its neighbours, so it works in
// both the setting and the expected message.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusalsReachTheBus,
    ::testing::Values(
        Refusal{"EffectTheEngineLacks", "denoise=0.4",
                "denoise=0.4: the cpu engine refused it (it runs on the gpu engine only: backend=gpu): failed (3)"},
        Refusal{"OtherEffectTheEngineLacks", "backend=cpu beautify=0.5",
                "beautify=0.5: the cpu engine refused it (it runs on the gpu engine only: backend=gpu): failed (3)"},
        // The library's reason follows its result code: these two would otherwise read the same.
        Refusal{"MissingColourTable", "color=/nonexistent/film.cube",
                "color=/nonexistent/film.cube: the cpu engine refused it: invalid argument (1): "
                "enableColorCorrectionWithLutFile: /nonexistent/film.cube is missing, unreadable or empty"},
        Refusal{"OneDimensionalColourTable", "color=" ZLK_TEST_DATA_DIR "/luts/refused/opencolorio_resolve_1d3d.cube",
                "the cpu engine refused it: invalid argument (1): enableColorCorrectionWithLutFile: " ZLK_TEST_DATA_DIR
                "/luts/refused/opencolorio_resolve_1d3d.cube: Invalid LUT file: 1D tables are not supported"},
        Refusal{"RemovalOnNV12", "remove=true",
                "remove=true makes the background transparent, and NV12 has no alpha: give zlkeffects BGRA or RGBA",
                "NV12"},
        Refusal{"MissingBackground", "replace=/nonexistent/beach.jpg",
                "replace=/nonexistent/beach.jpg: the library cannot decode it as an image"}),
    [](const ::testing::TestParamInfo<Refusal>& param) { return std::string(param.param.name); });

// A capsfilter that asks for another format fails when the pipeline is built; a source that
// offers only another format (appsrc here, a decoder in practice) fails when it negotiates, and
// the element then says which format it was and what to put before it.
TEST(ZlkEffectsCaps, AFormatItCannotTakeIsRefusedAndNamed) {
    // Parsed directly and not through launch(), which would count the expected error as a test
    // failure.
    GError* error = nullptr;
    GstElement* partial =
        gst_parse_launch("videotestsrc ! video/x-raw,format=I420,width=64,height=48 ! zlkeffects ! fakesink", &error);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error->message).find("zlkeffects0 can't handle caps video/x-raw, format=(string)I420"),
              std::string::npos)
        << error->message;
    g_error_free(error);
    // A pipeline may be returned along with the error and then still has to be released.
    if (partial) gst_object_unref(partial);

    // This one links without trouble, because appsrc accepts any caps until it is given data; the
    // format only meets the element during negotiation.
    const Pipeline pipeline = launch(
        "appsrc name=in caps=video/x-raw,format=I420,width=64,height=48,framerate=30/1 "
        "! zlkeffects blur=0.5 ! fakesink");
    ASSERT_TRUE(pipeline);
    ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    GstElement* source = byName(pipeline, "in");
    // I420 needs one and a half bytes for each pixel, 4608 for this size. The contents are left
    // unset, as negotiation fails before the pixels matter.
    gst_app_src_push_buffer(GST_APP_SRC(source), gst_buffer_new_allocate(nullptr, 64 * 48 * 3 / 2, nullptr));
    gst_app_src_end_of_stream(GST_APP_SRC(source));
    // The pipeline is already playing, so asking for that state again changes nothing, and
    // messages posted in the meantime are still waiting on the bus.
    const BusLog log = runToEnd(pipeline);
    ASSERT_FALSE(log.errors.empty()) << "I420 must not be negotiated";
    // runToEnd stops at an error, so finding the warning in the log also shows that it was posted
    // before the error.
    ASSERT_EQ(log.warnings.size(), 1U);
    EXPECT_NE(
        log.warnings.front().find("zlkeffects takes BGRA, RGBA or NV12 video, not I420; put videoconvert before it"),
        std::string::npos)
        << log.warnings.front();
}

// Every cycle makes and releases the library's pipeline with its models; what stays allocated
// after the first cycles (GStreamer's and the library's one-time set-up) must not grow.
TEST(ZlkEffectsCycling, NullToPlayingAndBackKeepsNothing) {
    const Pipeline pipeline = launch(
        "videotestsrc num-buffers=3 ! video/x-raw,format=BGRA,width=320,height=240 "
        "! zlkeffects blur=0.5 sharpen=0.3 ! fakesink");
    ASSERT_TRUE(pipeline);
    // Heap in use, including blocks big enough to be mapped on their own (a frame is one).
    const auto inUse = [] {
        // uordblks counts the bytes in use in malloc's arenas and hblkhd those in separately
        // mapped blocks. A 320x240 BGRA frame has 307200 bytes, enough to be mapped separately, so
        // the first number alone could miss it.
        const struct mallinfo2 heap = mallinfo2();
        return heap.uordblks + heap.hblkhd;
    };
    // Going back to NULL belongs to the cycle, as runToEnd leaves the pipeline playing. It also
    // resets the source, which then delivers its three frames again. An ASSERT here leaves only
    // the lambda, not the test.
    const auto cycle = [&] {
        const BusLog log = runToEnd(pipeline);
        ASSERT_TRUE(log.errors.empty()) << log.errors.front();
        ASSERT_EQ(gst_element_set_state(pipeline.get(), GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    };
    // Three cycles to warm up, so that one-time allocations are part of the baseline.
    for (int i = 0; i < 3; ++i) cycle();
    const size_t before = inUse();
    // The limit below scales with this: 20 cycles of 8 KiB allow 160 KiB. The usual growth of
    // about 40 KiB fits well inside, while a single leaked frame of 300 KiB does not.
    constexpr int kCycles = 20;
    for (int i = 0; i < kCycles; ++i) cycle();
    const size_t after = inUse();
    // One leaked frame of this size is 300 KiB, a leaked pipeline megabytes. GStreamer alone (the
    // same pipeline without zlkeffects) grows by about 2 KiB a cycle here: its bus and thread
    // bookkeeping. Small leaks are left to the sanitizer run's leak checker, which also stands in
    // for this count there (the sanitizer's allocator keeps no mallinfo).
    EXPECT_LT(after, before + kCycles * 8 * 1024)
        << "grew by " << (after - before) << " bytes over " << kCycles << " cycles";
}

}  // namespace
