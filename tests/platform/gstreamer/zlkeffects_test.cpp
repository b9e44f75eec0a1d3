// zlkeffects inside real GStreamer pipelines: the pixels match the library driven directly, a
// property set while playing changes the next frame, refusals reach the bus with the library's
// words, and cycling a pipeline through NULL keeps nothing.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/controller/gstdirectcontrolbinding.h>
#include <gst/controller/gstinterpolationcontrolsource.h>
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
    std::vector<uint8_t> planes[GST_VIDEO_MAX_PLANES];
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
    ASSERT_EQ(inputs.size(), 6U);
    ASSERT_EQ(outputs.size(), inputs.size());
    if (inputs.front().format == GST_VIDEO_FORMAT_NV12) {
        EXPECT_EQ(inputs.front().fullRange, std::string(same.caps).find("colorimetry=1:4:0:0") != std::string::npos)
            << "the caps' range";
    }
    DirectPipeline direct(same.backend, same.backend == zlk::Backend::gpu ? beautifyDenoiseBlur : blurAndSharpen);
    for (size_t i = 0; i < inputs.size(); ++i) {
        const Picture expected = direct.process(inputs[i]);
        EXPECT_NE(outputs[i].planes[0], inputs[i].planes[0]) << "frame " << i << " came through unchanged";
        EXPECT_EQ(outputs[i].planes[0], expected.planes[0]) << same.caps << " frame " << i;
        EXPECT_EQ(outputs[i].planes[1], expected.planes[1]) << same.caps << " frame " << i;
    }
}

// Parsed by the element, and repeated as calls in blurAndSharpen.
constexpr const char* kBlurAndSharpen = "blur=0.6 sharpen=0.4";
constexpr const char* kGpuOnly = "backend=gpu blur=0.5 denoise=0.7 beautify=0.8";

INSTANTIATE_TEST_SUITE_P(
    Formats, SameAsLibrary,
    ::testing::Values(SameCase{"BGRA", "format=BGRA,width=160,height=120", kBlurAndSharpen, zlk::Backend::cpu},
                      SameCase{"RGBA", "format=RGBA,width=160,height=120", kBlurAndSharpen, zlk::Backend::cpu},
                      SameCase{"NV12", "format=NV12,width=160,height=120", kBlurAndSharpen, zlk::Backend::cpu},
                      SameCase{"NV12PaddedRows", "format=NV12,width=162,height=91", kBlurAndSharpen, zlk::Backend::cpu},
                      SameCase{"NV12FullRange", "format=NV12,width=160,height=120,colorimetry=1:4:0:0", kBlurAndSharpen,
                               zlk::Backend::cpu},
                      SameCase{"GpuBGRA", "format=BGRA,width=160,height=120", kGpuOnly, zlk::Backend::gpu},
                      SameCase{"GpuRGBA", "format=RGBA,width=160,height=120", kGpuOnly, zlk::Backend::gpu},
                      SameCase{"GpuNV12", "format=NV12,width=160,height=120", kGpuOnly, zlk::Backend::gpu},
                      SameCase{"GpuNV12FullRange", "format=NV12,width=160,height=120,colorimetry=1:4:0:0", kGpuOnly,
                               zlk::Backend::gpu}),
    [](const ::testing::TestParamInfo<SameCase>& param) { return std::string(param.param.name); });

// Mean absolute difference of two planes of the same size.
double meanDifference(const std::vector<uint8_t>& one, const std::vector<uint8_t>& other) {
    EXPECT_EQ(one.size(), other.size());
    double sum = 0;
    for (size_t i = 0; i < one.size() && i < other.size(); ++i) sum += std::abs(one[i] - other[i]);
    return one.empty() ? 0 : sum / static_cast<double>(one.size());
}

struct ColorimetryCase {
    const char* name;
    const char* caps;
};

void PrintTo(const ColorimetryCase& colorimetry, std::ostream* out) { *out << colorimetry.caps; }

class NV12InAnotherMatrix : public ::testing::TestWithParam<ColorimetryCase> {};

// NV12 in BT.709 (said so, or GStreamer's default from 720 rows up) is converted to the BT.601 the
// library reads before it reaches the element, and back after it: with an effect that changes
// nothing, the colour bars come out as the two conversions alone give them, but for the library's
// own NV12 round trip (0.5 to 1.5 levels on average, at the bars' edges). Read as BT.601 they came
// out shifted by 5.3 levels of luma and 3.2 of chroma on average.
TEST_P(NV12InAnotherMatrix, KeepsItsColours) {
    const std::string convert = "videoconvert dither=none";
    const std::string back =
        " ! " + convert + " ! video/x-raw,format=NV12,colorimetry=bt709 ! appsink sync=false wait-on-eos=false ";
    const Pipeline pipeline =
        launch(std::string("videotestsrc pattern=smpte75 num-buffers=1 ! video/x-raw,") + GetParam().caps +
               " ! tee name=t ! queue ! " + convert + " ! video/x-raw,format=NV12,colorimetry=bt601" + back +
               "name=raw t. ! queue ! " + convert + " ! zlkeffects sharpen=0.0" + back + "name=out");
    ASSERT_TRUE(pipeline);
    GstElement* raw = byName(pipeline, "raw");
    GstElement* out = byName(pipeline, "out");
    const BusLog log = runToEnd(pipeline);
    ASSERT_TRUE(log.errors.empty()) << log.errors.front();
    const std::vector<Picture> inputs = drain(raw);
    const std::vector<Picture> outputs = drain(out);
    ASSERT_EQ(inputs.size(), 1U);
    ASSERT_EQ(outputs.size(), 1U);
    EXPECT_LT(meanDifference(outputs[0].planes[0], inputs[0].planes[0]), 2.0) << "luma";
    EXPECT_LT(meanDifference(outputs[0].planes[1], inputs[0].planes[1]), 1.5) << "chroma";
}

INSTANTIATE_TEST_SUITE_P(
    Caps, NV12InAnotherMatrix,
    ::testing::Values(ColorimetryCase{"SaidBt709", "format=NV12,width=1280,height=720,colorimetry=bt709"},
                      ColorimetryCase{"DefaultAt720p", "format=NV12,width=1280,height=720"}),
    [](const ::testing::TestParamInfo<ColorimetryCase>& param) { return std::string(param.param.name); });

class ConvertedFormat : public ::testing::TestWithParam<const char*> {};

// A raw format the library does not take is converted into BGRA in the element and the result back,
// as videoconvert before and after the element would: the same bytes out, in the format that came
// in. This is what lets a decoder's I420 link straight to the element (plugin_test.sh runs
// `decodebin ! zlkeffects`).
TEST_P(ConvertedFormat, ComesOutAsThroughVideoconvert) {
    const std::string caps = std::string("video/x-raw,format=") + GetParam() + ",width=66,height=50";
    const Pipeline pipeline =
        launch("videotestsrc pattern=smpte75 num-buffers=2 ! " + caps + " ! tee name=t ! queue ! videoconvert ! " +
               "video/x-raw,format=BGRA ! zlkeffects sharpen=0.6 ! videoconvert ! " + caps +
               " ! appsink name=through sync=false wait-on-eos=false t. ! queue ! zlkeffects sharpen=0.6 ! " +
               "appsink name=out sync=false wait-on-eos=false");
    ASSERT_TRUE(pipeline);
    GstElement* through = byName(pipeline, "through");
    GstElement* out = byName(pipeline, "out");
    const BusLog log = runToEnd(pipeline);
    ASSERT_TRUE(log.errors.empty()) << log.errors.front();
    const std::vector<Picture> expected = drain(through);
    const std::vector<Picture> outputs = drain(out);
    ASSERT_EQ(outputs.size(), 2U);
    ASSERT_EQ(expected.size(), 2U);
    for (size_t i = 0; i < outputs.size(); ++i) {
        EXPECT_STREQ(gst_video_format_to_string(outputs[i].format), GetParam());
        for (guint plane = 0; plane < GST_VIDEO_MAX_PLANES; ++plane)
            EXPECT_EQ(outputs[i].planes[plane], expected[i].planes[plane]) << "frame " << i << ", plane " << plane;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, ConvertedFormat, ::testing::Values("I420", "YUY2", "RGB", "BGRx"));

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

    // The warnings (or errors) on the bus so far.
    std::vector<std::string> messages(GstMessageType type) {
        std::vector<std::string> found;
        GstBus* bus = gst_element_get_bus(pipeline_.get());
        while (GstMessage* message = gst_bus_pop_filtered(bus, type)) {
            GError* error = nullptr;
            if (type == GST_MESSAGE_WARNING)
                gst_message_parse_warning(message, &error, nullptr);
            else
                gst_message_parse_error(message, &error, nullptr);
            found.emplace_back(error->message);
            g_error_free(error);
            gst_message_unref(message);
        }
        gst_object_unref(bus);
        return found;
    }
    std::vector<std::string> warnings() { return messages(GST_MESSAGE_WARNING); }
    std::vector<std::string> errors() { return messages(GST_MESSAGE_ERROR); }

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
    g_object_set(effects, "backend", static_cast<gint>(zlk::Backend::gpu), "denoise", 0.6, nullptr);
    EXPECT_NE(next(), pixels_) << "denoised on the gpu engine";
    g_object_set(effects, "backend", static_cast<gint>(zlk::Backend::cpu), "denoise", -1.0, nullptr);
    EXPECT_EQ(next(), pixels_) << "back on the cpu engine with nothing on";
    g_object_set(effects, "backend", static_cast<gint>(zlk::Backend::gpu), "denoise", 0.3, nullptr);
    EXPECT_NE(next(), pixels_) << "denoised on the gpu engine again";
    const std::vector<uint8_t> denoised = next();
    g_object_set(effects, "backend", static_cast<gint>(zlk::Backend::cpu), nullptr);
    EXPECT_EQ(next(), denoised) << "the refused change leaves the gpu engine denoising";
    EXPECT_EQ(warnings(),
              std::vector<std::string>{"zlk: backend=cpu preset=1: the library refused the configuration (denoise or "
                                       "beautify is still on; they run on the gpu engine only): failed (3); the last "
                                       "good settings stay in effect"});
    gint backend = 0;
    g_object_get(effects, "backend", &backend, nullptr);
    EXPECT_EQ(backend, static_cast<gint>(zlk::Backend::gpu)) << "the property shows the engine in effect";
}

// A live change with several settings: what the library refuses is named, each on its own, and the
// rest is applied; the refused settings read back as they were.
TEST_F(OneFrameAtATime, ALiveChangeAppliesWhatTheLibraryTakes) {
    GstElement* effects = byName(pipeline_, "fx");
    EXPECT_EQ(next(), pixels_);
    g_object_set(effects, "denoise", 0.4, "beautify", 0.5, "sharpen", 0.8, "replace", "/nonexistent/beach.jpg",
                 nullptr);
    EXPECT_NE(next(), pixels_) << "sharpening is on although denoise was refused";
    const std::vector<std::string> said = warnings();
    ASSERT_EQ(said.size(), 3U);
    EXPECT_NE(said[0].find("replace=/nonexistent/beach.jpg: the library cannot decode it"), std::string::npos)
        << said[0];
    EXPECT_NE(said[1].find("denoise=0.4: the cpu engine refused it"), std::string::npos) << said[1];
    EXPECT_NE(said[2].find("beautify=0.5: the cpu engine refused it"), std::string::npos) << said[2];
    gdouble denoise = 0;
    gdouble sharpen = 0;
    gchar* replace = nullptr;
    g_object_get(effects, "denoise", &denoise, "sharpen", &sharpen, "replace", &replace, nullptr);
    EXPECT_EQ(denoise, -1.0);
    EXPECT_EQ(sharpen, 0.8);
    EXPECT_EQ(replace, nullptr);
    g_free(replace);
    EXPECT_TRUE(errors().empty());
}

// The levels follow a GstController: a step from off to 0.8 at the second frame's time sharpens
// from that frame on.
TEST_F(OneFrameAtATime, LevelsFollowAController) {
    GstElement* effects = byName(pipeline_, "fx");
    for (const char* level : {"blur", "denoise", "beautify", "color-power", "zoom", "low-light", "sharpen"}) {
        GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(effects), level);
        ASSERT_NE(spec, nullptr) << level;
        EXPECT_TRUE(spec->flags & GST_PARAM_CONTROLLABLE) << level;
    }
    GstControlSource* steps = gst_interpolation_control_source_new();
    g_object_set(steps, "mode", GST_INTERPOLATION_MODE_NONE, nullptr);
    gst_timed_value_control_source_set(GST_TIMED_VALUE_CONTROL_SOURCE(steps), 0, -1.0);
    gst_timed_value_control_source_set(GST_TIMED_VALUE_CONTROL_SOURCE(steps), GST_SECOND / 30, 0.8);
    ASSERT_TRUE(gst_object_add_control_binding(
        GST_OBJECT(effects), gst_direct_control_binding_new_absolute(GST_OBJECT(effects), "sharpen", steps)));
    gst_object_unref(steps);
    EXPECT_EQ(next(), pixels_) << "off at the first frame";
    EXPECT_NE(next(), pixels_) << "sharpened from the second";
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
        Refusal{"MissingBackground", "replace=/nonexistent/beach.jpg",
                "replace=/nonexistent/beach.jpg: the library cannot decode it as an image"}),
    [](const ::testing::TestParamInfo<Refusal>& param) { return std::string(param.param.name); });

// A capsfilter that asks for another format fails when the pipeline is built.
TEST(ZlkEffectsCaps, ACapsfilterWithAFormatItCannotTakeFailsToLink) {
    GError* error = nullptr;
    GstElement* partial =
        gst_parse_launch("videotestsrc ! video/x-raw,format=GRAY8,width=64,height=48 ! zlkeffects ! fakesink", &error);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error->message).find("zlkeffects0 can't handle caps video/x-raw, format=(string)GRAY8"),
              std::string::npos)
        << error->message;
    g_error_free(error);
    if (partial) gst_object_unref(partial);
}

struct OfferedCase {
    const char* name;
    const char* caps;        // what appsrc offers
    const char* properties;  // the element's
    const char* warning;
};

void PrintTo(const OfferedCase& offered, std::ostream* out) { *out << offered.caps << " " << offered.properties; }

class CapsItCannotTake : public ::testing::TestWithParam<OfferedCase> {};

// A source that offers only what the element cannot take (appsrc here, a camera or a decoder in
// practice) fails when it negotiates, and the element then names what was offered and what to
// put before it: other formats, NV12 in another matrix than BT.601, and anything without alpha
// while removal is on.
TEST_P(CapsItCannotTake, AreNamedWithTheWayOut) {
    const Pipeline pipeline = launch(std::string("appsrc name=in caps=\"") + GetParam().caps +
                                     "\" ! zlkeffects blur=0.5 " + GetParam().properties + " ! fakesink");
    ASSERT_TRUE(pipeline);
    ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    GstElement* source = byName(pipeline, "in");
    gst_app_src_push_buffer(GST_APP_SRC(source), gst_buffer_new_allocate(nullptr, 1280 * 720 * 4, nullptr));
    gst_app_src_end_of_stream(GST_APP_SRC(source));
    const BusLog log = runToEnd(pipeline);
    ASSERT_FALSE(log.errors.empty()) << "the caps must not be negotiated";
    ASSERT_EQ(log.warnings.size(), 1U);
    EXPECT_NE(log.warnings.front().find(GetParam().warning), std::string::npos) << log.warnings.front();
}

#define ZLK_TAKES                                                                                                 \
    "zlkeffects takes BGRA, RGBA, NV12 in BT.601 (colorimetry bt601 or 1:4:0:0) and the raw formats it converts " \
    "(I420, YUY2, RGB and others: gst-inspect-1.0 zlkeffects), not "
#define ZLK_SIZE ",width=64,height=48,framerate=30/1"

INSTANTIATE_TEST_SUITE_P(
    Offers, CapsItCannotTake,
    ::testing::Values(
        OfferedCase{"AnotherFormat", "video/x-raw,format=GRAY8" ZLK_SIZE, "",
                    ZLK_TAKES "GRAY8; put videoconvert before it"},
        OfferedCase{"NV12InBt709", "video/x-raw,format=NV12,colorimetry=bt709" ZLK_SIZE, "",
                    ZLK_TAKES "NV12 in bt709; put videoconvert before it"},
        OfferedCase{"NV12At720pWithoutColorimetry", "video/x-raw,format=NV12,width=1280,height=720,framerate=30/1", "",
                    ZLK_TAKES "NV12 without a colorimetry (bt709 from 720 rows up); put videoconvert before it"},
        OfferedCase{"NV12WhileRemoving", "video/x-raw,format=NV12,colorimetry=bt601" ZLK_SIZE, "remove=true",
                    "zlkeffects takes BGRA or RGBA video while remove=true (the background becomes transparent, and "
                    "NV12 has no alpha), not NV12 in bt601; put videoconvert before it"}),
    [](const ::testing::TestParamInfo<OfferedCase>& param) { return std::string(param.param.name); });

// A camera asks which of its formats the element takes before it picks one; when none is, the
// element names them all.
TEST(ZlkEffectsCaps, ACameraWithoutAFormatItTakesIsNamed) {
    const Pipeline pipeline = launch("zlkeffects name=fx ! fakesink");
    ASSERT_TRUE(pipeline);
    ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
    GstCaps* camera = gst_caps_from_string("video/x-raw,format=GRAY8" ZLK_SIZE ";video/x-raw,format=GRAY16_LE" ZLK_SIZE
                                           ";image/jpeg" ZLK_SIZE ";video/x-raw,format=GRAY8,width=320,height=240");
    GstPad* sink = gst_element_get_static_pad(byName(pipeline, "fx"), "sink");
    GstCaps* taken = gst_pad_query_caps(sink, camera);
    EXPECT_TRUE(gst_caps_is_empty(taken));
    gst_caps_unref(taken);
    gst_caps_unref(camera);
    gst_object_unref(sink);
    GstBus* bus = gst_element_get_bus(pipeline.get());
    GstMessage* warning = gst_bus_pop_filtered(bus, GST_MESSAGE_WARNING);
    gst_object_unref(bus);
    ASSERT_NE(warning, nullptr);
    GError* error = nullptr;
    gst_message_parse_warning(warning, &error, nullptr);
    EXPECT_EQ(std::string(error->message), ZLK_TAKES "GRAY8, GRAY16_LE, image/jpeg; put videoconvert before it");
    g_error_free(error);
    gst_message_unref(warning);
}

struct Sample {
    void operator()(GstSample* sample) const { gst_sample_unref(sample); }
};

// The format of the next frame out of `sink`, "" when none came.
std::string nextFormat(GstElement* source, GstElement* sink, GstClockTime& time) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 64 * 48 * 3 / 2, nullptr);
    gst_buffer_memset(buffer, 0, 128, 64 * 48 * 3 / 2);
    GST_BUFFER_PTS(buffer) = time;
    time += GST_SECOND / 30;
    EXPECT_EQ(gst_app_src_push_buffer(GST_APP_SRC(source), buffer), GST_FLOW_OK);
    const std::unique_ptr<GstSample, Sample> sample(gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 30 * GST_SECOND));
    if (!sample) return "";
    GstVideoInfo info;
    EXPECT_TRUE(gst_video_info_from_caps(&info, gst_sample_get_caps(sample.get())));
    return gst_video_format_to_string(GST_VIDEO_INFO_FORMAT(&info));
}

// With removal on, videoconvert before the element is asked for a format with alpha from the
// start; switched on while NV12 flows, the caps are negotiated again and the frames after it
// carry alpha. Nothing stops the stream.
TEST(ZlkEffectsCaps, FollowRemoval) {
    const Pipeline started = launch(
        "videotestsrc num-buffers=1 ! video/x-raw,format=NV12,width=64,height=48 ! videoconvert ! zlkeffects "
        "remove=true ! appsink name=out sync=false wait-on-eos=false");
    ASSERT_TRUE(started);
    const BusLog startLog = runToEnd(started);
    ASSERT_TRUE(startLog.errors.empty()) << startLog.errors.front();
    const std::vector<Picture> removed = drain(byName(started, "out"));
    ASSERT_EQ(removed.size(), 1U);
    EXPECT_TRUE(removed[0].format == GST_VIDEO_FORMAT_BGRA || removed[0].format == GST_VIDEO_FORMAT_RGBA)
        << gst_video_format_to_string(removed[0].format);

    const Pipeline live = launch(
        "appsrc name=in format=time caps=video/x-raw,format=NV12,width=64,height=48,framerate=30/1,"
        "colorimetry=bt601 ! videoconvert ! zlkeffects name=fx sharpen=0.5 ! appsink name=out sync=false");
    ASSERT_TRUE(live);
    ASSERT_NE(gst_element_set_state(live.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    GstElement* source = byName(live, "in");
    GstElement* sink = byName(live, "out");
    GstClockTime time = 0;
    EXPECT_EQ(nextFormat(source, sink, time), "NV12");
    g_object_set(byName(live, "fx"), "remove", TRUE, nullptr);
    std::string format;
    for (int frame = 0; frame < 3 && format != "BGRA" && format != "RGBA"; ++frame)
        format = nextFormat(source, sink, time);
    EXPECT_TRUE(format == "BGRA" || format == "RGBA") << format;
    GstBus* bus = gst_element_get_bus(live.get());
    GstMessage* error = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    EXPECT_EQ(error, nullptr);
    if (error) gst_message_unref(error);
    gst_object_unref(bus);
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
