// The OBS module as OBS uses it, without OBS running: libobs cannot start here (it opens an X display
// for its hotkeys and refuses to start without one; asked for Wayland instead it crashes without a
// compositor), so the test loads the built module, calls its entry point, keeps the filter the
// module registers and drives the filter's callbacks as libobs does: defaults and properties,
// create with stored settings, update, and frames in each format OBS hands filters, allocated by
// libobs. The picture is a real portrait: the person has to stay and the background has to change.
#include <dlfcn.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <obs-module.h>
#include <obs.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zlk/zlk.h"

namespace {

// The filter's registration, seen on its way from the module to libobs.
obs_source_info registered = {};

}  // namespace

// libobs is not started, so the registration stops here.
extern "C" void obs_register_source_s(const obs_source_info* info, size_t size) {
    if (info && info->id && std::string(info->id) == "zlk_effects_filter")
        std::memcpy(&registered, info, std::min(size, sizeof registered));
}

namespace {

namespace fs = std::filesystem;

// What libobs logs, kept for the tests to read.
std::mutex logMutex;
std::vector<std::string> logLines;

void keepLog(int, const char* format, va_list arguments, void*) {
    char line[4096];
    std::vsnprintf(line, sizeof line, format, arguments);
    const std::lock_guard<std::mutex> lock(logMutex);
    logLines.emplace_back(line);
}

std::vector<std::string> linesMentioning(const std::string& words) {
    const std::lock_guard<std::mutex> lock(logMutex);
    std::vector<std::string> found;
    for (const std::string& line : logLines)
        if (line.find(words) != std::string::npos) found.push_back(line);
    return found;
}

// The module loaded as libobs loads it, and its entry point called.
struct ObsEnvironment : ::testing::Environment {
    void SetUp() override {
        base_set_log_handler(keepLog, nullptr);
        void* module = dlopen(ZLK_OBS_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module, nullptr) << dlerror();
        const auto load = reinterpret_cast<bool (*)()>(dlsym(module, "obs_module_load"));
        ASSERT_NE(load, nullptr) << "the module has no obs_module_load";
        ASSERT_TRUE(load());
        ASSERT_NE(registered.filter_video, nullptr) << "the module registered no zlk_effects_filter";
    }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ObsEnvironment);

struct DataRelease {
    void operator()(obs_data_t* data) const { obs_data_release(data); }
};
using Settings = std::unique_ptr<obs_data_t, DataRelease>;

struct FrameDestroy {
    void operator()(obs_source_frame* frame) const { obs_source_frame_destroy(frame); }
};
using Frame = std::unique_ptr<obs_source_frame, FrameDestroy>;

template <class T>
struct Releaser {
    void operator()(T* object) const {
        if (object) object->release();
    }
};

// The portrait as BGRA rows, cropped to an even width as camera frames have.
struct Bgra {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;
    const uint8_t* at(uint32_t x, uint32_t y) const { return pixels.data() + (static_cast<size_t>(y) * width + x) * 4; }
};

const Bgra& portrait() {
    static const Bgra picture = [] {
        Bgra bgra;
        std::unique_ptr<zlk::ISDKFactory, Releaser<zlk::ISDKFactory>> sdk(zlk::createSDKFactory());
        std::unique_ptr<zlk::IFrameFactory, Releaser<zlk::IFrameFactory>> frames(sdk->newFrameFactory());
        std::unique_ptr<zlk::IFrame, Releaser<zlk::IFrame>> image(
            frames->imageWithContentOfFile(ZLK_TEST_DATA_DIR "/images/grace_hopper_517x606.jpg"));
        if (!image) return bgra;
        std::unique_ptr<zlk::ILockedFrameData, Releaser<zlk::ILockedFrameData>> locked(
            image->lock(zlk::LockAccess::read));
        bgra.width = image->width() & ~1U;
        bgra.height = image->height() & ~1U;
        for (uint32_t y = 0; y < bgra.height; ++y) {
            const uint8_t* row =
                locked->dataPointerOfPlanar(0) + static_cast<size_t>(y) * locked->bytesPerLineOfPlanar(0);
            bgra.pixels.insert(bgra.pixels.end(), row, row + bgra.width * 4);
        }
        return bgra;
    }();
    return picture;
}

// Regions of the portrait found by eye: her face, and the blue backdrop above her right shoulder.
struct Box {
    uint32_t left, top, right, bottom;
};
constexpr Box kFace{220, 200, 310, 290};
constexpr Box kBackdrop{430, 20, 510, 120};

// YUV in the range a frame is labelled with, by the weights of red and blue in luma: BT.601's
// (0.299, 0.114, as the library reads and writes YUV) unless told, BT.709's 0.2126 and 0.0722.
struct Yuv {
    double y, u, v;
};

Yuv toYuv(const uint8_t* bgra, bool fullRange, double kr = 0.299, double kb = 0.114) {
    const double b = bgra[0], g = bgra[1], r = bgra[2];
    const double luma = kr * r + (1 - kr - kb) * g + kb * b;
    const double u = (b - luma) / (2 * (1 - kb));
    const double v = (r - luma) / (2 * (1 - kr));
    if (fullRange) return {luma, u + 128, v + 128};
    return {16 + luma * 219 / 255, 128 + u * 224 / 255, 128 + v * 224 / 255};
}

void toBgra(double luma, double u, double v, bool fullRange, uint8_t* bgra) {
    if (!fullRange) {
        luma = (luma - 16) * 255 / 219;
        u = (u - 128) * 255 / 224;
        v = (v - 128) * 255 / 224;
    } else {
        u -= 128;
        v -= 128;
    }
    const auto clamp = [](double value) { return static_cast<uint8_t>(std::clamp(std::lround(value), 0L, 255L)); };
    bgra[0] = clamp(luma + 1.772 * u);
    bgra[1] = clamp(luma - 0.344136 * u - 0.714136 * v);
    bgra[2] = clamp(luma + 1.402 * v);
    bgra[3] = 255;
}

uint8_t byteOf(double value) { return static_cast<uint8_t>(std::clamp(std::lround(value), 0L, 255L)); }

// An OBS frame of the portrait in `format` (BGRA, BGRX, RGBA, NV12 or I420), allocated as libobs allocates the frames
// it caches.
Frame frameOf(const Bgra& picture, video_format format, bool fullRange = false) {
    Frame frame(obs_source_frame_create(format, picture.width, picture.height));
    frame->full_range = fullRange;
    for (uint32_t y = 0; y < picture.height; ++y)
        for (uint32_t x = 0; x < picture.width; ++x) {
            const uint8_t* in = picture.at(x, y);
            switch (format) {
                case VIDEO_FORMAT_BGRA:
                case VIDEO_FORMAT_BGRX:
                case VIDEO_FORMAT_RGBA: {
                    uint8_t* out = frame->data[0] + static_cast<size_t>(y) * frame->linesize[0] + x * 4;
                    const bool rgba = format == VIDEO_FORMAT_RGBA;
                    out[0] = in[rgba ? 2 : 0];
                    out[1] = in[1];
                    out[2] = in[rgba ? 0 : 2];
                    out[3] = format == VIDEO_FORMAT_BGRX ? 0 : 255;  // what a BGRX source leaves there varies
                    break;
                }
                default: {
                    const Yuv yuv = toYuv(in, fullRange);
                    frame->data[0][static_cast<size_t>(y) * frame->linesize[0] + x] = byteOf(yuv.y);
                    if (x % 2 || y % 2) break;
                    if (format == VIDEO_FORMAT_NV12) {
                        uint8_t* chroma = frame->data[1] + static_cast<size_t>(y / 2) * frame->linesize[1] + x;
                        chroma[0] = byteOf(yuv.u);
                        chroma[1] = byteOf(yuv.v);
                    } else {  // I420
                        frame->data[1][static_cast<size_t>(y / 2) * frame->linesize[1] + x / 2] = byteOf(yuv.u);
                        frame->data[2][static_cast<size_t>(y / 2) * frame->linesize[2] + x / 2] = byteOf(yuv.v);
                    }
                    break;
                }
            }
        }
    return frame;
}

// One pixel of a frame as BGRA (alpha 255 where the format has none).
void pixelOf(const obs_source_frame& frame, uint32_t x, uint32_t y, uint8_t* bgra) {
    const uint8_t* row = frame.data[0] + static_cast<size_t>(y) * frame.linesize[0];
    switch (frame.format) {
        case VIDEO_FORMAT_BGRA:
        case VIDEO_FORMAT_BGRX: std::memcpy(bgra, row + x * 4, 4); break;
        case VIDEO_FORMAT_RGBA:
            bgra[0] = row[x * 4 + 2];
            bgra[1] = row[x * 4 + 1];
            bgra[2] = row[x * 4];
            bgra[3] = row[x * 4 + 3];
            break;
        case VIDEO_FORMAT_NV12: {
            const uint8_t* chroma = frame.data[1] + static_cast<size_t>(y / 2) * frame.linesize[1] + (x & ~1U);
            toBgra(row[x], chroma[0], chroma[1], frame.full_range, bgra);
            break;
        }
        case VIDEO_FORMAT_I420:
            toBgra(row[x], frame.data[1][static_cast<size_t>(y / 2) * frame.linesize[1] + x / 2],
                   frame.data[2][static_cast<size_t>(y / 2) * frame.linesize[2] + x / 2], frame.full_range, bgra);
            break;
        default: ADD_FAILURE() << "no reader for " << get_video_format_name(frame.format);
    }
    if (frame.format == VIDEO_FORMAT_BGRX) bgra[3] = 255;
}

// Mean of each channel (B, G, R, A) over a box.
struct Mean {
    double b = 0, g = 0, r = 0, a = 0;
};

Mean meanOver(const obs_source_frame& frame, Box box) {
    Mean mean;
    double count = 0;
    for (uint32_t y = box.top; y < box.bottom; ++y)
        for (uint32_t x = box.left; x < box.right; ++x) {
            uint8_t bgra[4];
            pixelOf(frame, x, y, bgra);
            mean.b += bgra[0];
            mean.g += bgra[1];
            mean.r += bgra[2];
            mean.a += bgra[3];
            ++count;
        }
    return {mean.b / count, mean.g / count, mean.r / count, mean.a / count};
}

// Mean absolute difference of the colour channels over a box.
double differenceOver(const obs_source_frame& one, const obs_source_frame& other, Box box) {
    double sum = 0;
    double count = 0;
    for (uint32_t y = box.top; y < box.bottom; ++y)
        for (uint32_t x = box.left; x < box.right; ++x) {
            uint8_t a[4], b[4];
            pixelOf(one, x, y, a);
            pixelOf(other, x, y, b);
            for (int c = 0; c < 3; ++c) sum += std::abs(a[c] - b[c]);
            count += 3;
        }
    return sum / count;
}

std::vector<uint8_t> bytesOf(const obs_source_frame& frame) {
    std::vector<uint8_t> bytes;
    for (int plane = 0; plane < MAX_AV_PLANES && frame.data[plane]; ++plane) {
        const size_t rows = plane == 0 ? frame.height : frame.height / 2;
        bytes.insert(bytes.end(), frame.data[plane], frame.data[plane] + rows * frame.linesize[plane]);
    }
    return bytes;
}

// A solid green picture in a temporary folder (PPM, which the library decodes).
class GreenPicture {
public:
    GreenPicture() : folder_(fs::temp_directory_path() / ("zlk_obs_test_" + std::to_string(::getpid()))) {
        fs::create_directories(folder_);
        std::ofstream out(path(), std::ios::binary);
        out << "P6\n64 48\n255\n";
        for (int i = 0; i < 64 * 48; ++i) out.put(0).put(static_cast<char>(200)).put(0);
    }
    ~GreenPicture() { fs::remove_all(folder_); }
    std::string path() const { return (folder_ / "green.ppm").string(); }

private:
    fs::path folder_;
};

// The filter as libobs makes it from stored settings (which carry the filter's defaults beneath
// them); frames go through its frame callback as libobs hands them over while rendering.
class Filter {
public:
    explicit Filter(obs_data_t* settings) : settings_(settings) {
        registered.get_defaults(settings_);
        data_ = registered.create(settings_, nullptr);
    }
    ~Filter() {
        if (data_) registered.destroy(data_);
    }
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;
    bool made() const { return data_ != nullptr; }
    // What libobs does with changed settings on the video thread's next tick.
    void update() { registered.update(data_, settings_); }
    obs_source_frame* filter(obs_source_frame* frame) { return registered.filter_video(data_, frame); }

private:
    obs_data_t* settings_;
    void* data_ = nullptr;
};

Settings settingsFromJson(const char* json) { return Settings(obs_data_create_from_json(json)); }

// Each test reads only what was logged while it ran.
class ObsFilter : public ::testing::Test {
protected:
    void SetUp() override {
        const std::lock_guard<std::mutex> lock(logMutex);
        logLines.clear();
    }
};

TEST(ObsModule, RegistersAnAsynchronousVideoFilterWithTheEffectTablesDefaults) {
    EXPECT_STREQ(registered.get_name(registered.type_data), "zlk effects");
    EXPECT_EQ(registered.output_flags, static_cast<uint32_t>(OBS_SOURCE_ASYNC_VIDEO));
    EXPECT_EQ(registered.type, OBS_SOURCE_TYPE_FILTER);

    const Settings defaults(obs_data_create());
    registered.get_defaults(defaults.get());
    struct LevelDefault {
        const char* on;
        const char* level;
        double value;
    };
    const LevelDefault levels[] = {{"blur", "blur_power", 0.5},
                                   {"denoise", "denoise_power", 0.5},
                                   {"beautify", "beautify_level", 15.0 / 37.0},
                                   {"low_light", "low_light_power", 0.6},
                                   {"zoom", "zoom_level", 0.8},
                                   {"sharpen", "sharpen_power", 0.3},
                                   {"color", "color_power", 1.0}};
    for (const LevelDefault& level : levels) {
        EXPECT_FALSE(obs_data_get_bool(defaults.get(), level.on)) << level.on << " is off until switched on";
        EXPECT_DOUBLE_EQ(obs_data_get_double(defaults.get(), level.level), level.value) << level.level;
    }
    EXPECT_STREQ(obs_data_get_string(defaults.get(), "backend"), "cpu");
    EXPECT_EQ(obs_data_get_int(defaults.get(), "preset"), 1);

    obs_properties_t* properties = registered.get_properties(nullptr);
    ASSERT_NE(properties, nullptr);
    for (const char* level : {"blur_power", "denoise_power", "beautify_level", "low_light_power", "zoom_level",
                              "sharpen_power", "color_power"}) {
        obs_property_t* slider = obs_properties_get(properties, level);
        ASSERT_NE(slider, nullptr) << level;
        EXPECT_EQ(obs_property_float_min(slider), 0.0) << level;
        EXPECT_EQ(obs_property_float_max(slider), 1.0) << level;
    }
    obs_property_t* preset = obs_properties_get(properties, "preset");
    ASSERT_NE(preset, nullptr);
    EXPECT_EQ(obs_property_int_min(preset), 0);
    EXPECT_EQ(obs_property_int_max(preset), 3);
    for (const char* other :
         {"replace_file", "remove", "denoise_with_face", "color_source", "color_table", "color_reference", "backend"})
        EXPECT_NE(obs_properties_get(properties, other), nullptr) << other;
    obs_properties_destroy(properties);
}

// A small picture of each kind the file picker names, and a TIFF, written by the test.
class PictureFiles {
public:
    PictureFiles() : folder_(fs::temp_directory_path() / ("zlk_obs_pictures_" + std::to_string(::getpid()))) {
        fs::create_directories(folder_);
    }
    ~PictureFiles() { fs::remove_all(folder_); }
    PictureFiles(const PictureFiles&) = delete;
    PictureFiles& operator=(const PictureFiles&) = delete;

    // A 2 x 2 picture called picture.<extension>; "" when the test has no way to make one.
    std::string make(const std::string& extension) const {
        const fs::path path = folder_ / ("picture." + extension);
        std::ofstream out(path, std::ios::binary);
        if (extension == "jpg" || extension == "jpeg") {
            out << std::ifstream(ZLK_TEST_DATA_DIR "/images/grace_hopper_517x606.jpg", std::ios::binary).rdbuf();
        } else if (extension == "png") {
            out << std::ifstream(ZLK_TEST_DATA_DIR "/images/skimage_coffee_600x400.png", std::ios::binary).rdbuf();
        } else if (extension == "ppm" || extension == "pnm") {
            out << "P6\n2 2\n255\n" << std::string(12, '\x50');
        } else if (extension == "pgm") {
            out << "P5\n2 2\n255\n" << std::string(4, '\x50');
        } else if (extension == "pbm") {
            out << "P1\n2 2\n0 1\n1 0\n";
        } else if (extension == "bmp") {
            // BITMAPFILEHEADER + BITMAPINFOHEADER, 24 bits, bottom-up, rows padded to 4 bytes.
            const uint8_t header[54] = {'B', 'M', 70, 0, 0, 0, 0,  0, 0, 0, 54, 0, 0,  0, 40, 0, 0, 0, 2, 0, 0, 0,
                                        2,   0,   0,  0, 1, 0, 24, 0, 0, 0, 0,  0, 16, 0, 0,  0, 0, 0, 0, 0, 0, 0};
            out.write(reinterpret_cast<const char*>(header), sizeof header);
            out << std::string(16, '\x50');
        } else if (extension == "webp") {
            // Lossless (VP8L), grey, as ffmpeg -f lavfi -i color=gray:s=2x2 -lossless 1 writes it.
            const uint8_t webp[38] = {'R',  'I',  'F',  'F',  0x1e, 0,    0,    0,    'W',  'E',  'B', 'P', 'V',
                                      'P',  '8',  'L',  0x11, 0,    0,    0,    0x2f, 0x01, 0x40, 0,   0,   0x07,
                                      0x50, 0xc0, 0x02, 0x16, 0xb0, 0xff, 0x81, 0x88, 0xe8, 0x7f, 0,   0};
            out.write(reinterpret_cast<const char*>(webp), sizeof webp);
        } else if (extension == "tif") {
            // Baseline TIFF, 8-bit grey, one strip: the header, an IFD of 8 entries, the 4 pixels at 110.
            const uint8_t tiff[] = {'I',  'I',  42, 0, 8,    0,    0,    0,   8,   0,        //
                                    0x00, 0x01, 3,  0, 1,    0,    0,    0,   2,   0, 0, 0,  // width 2
                                    0x01, 0x01, 3,  0, 1,    0,    0,    0,   2,   0, 0, 0,  // height 2
                                    0x02, 0x01, 3,  0, 1,    0,    0,    0,   8,   0, 0, 0,  // 8 bits a sample
                                    0x03, 0x01, 3,  0, 1,    0,    0,    0,   1,   0, 0, 0,  // not compressed
                                    0x06, 0x01, 3,  0, 1,    0,    0,    0,   1,   0, 0, 0,  // black is zero
                                    0x11, 0x01, 4,  0, 1,    0,    0,    0,   110, 0, 0, 0,  // strip at 110
                                    0x16, 0x01, 3,  0, 1,    0,    0,    0,   2,   0, 0, 0,  // 2 rows a strip
                                    0x17, 0x01, 4,  0, 1,    0,    0,    0,   4,   0, 0, 0,  // of 4 bytes
                                    0,    0,    0,  0, 0x50, 0x50, 0x50, 0x50};
            out.write(reinterpret_cast<const char*>(tiff), sizeof tiff);
        } else {
            return "";
        }
        return path.string();
    }

private:
    fs::path folder_;
};

// The picker offers the pictures the library reads, and no other kind: each extension it names is
// decoded (a picture made with that extension), and TIFF, which the library refuses, is not named.
TEST(ObsModule, ThePictureFilterNamesWhatTheLibraryReads) {
    obs_properties_t* properties = registered.get_properties(nullptr);
    ASSERT_NE(properties, nullptr);
    const std::string filter = obs_property_path_filter(obs_properties_get(properties, "replace_file"));
    EXPECT_EQ(filter, obs_property_path_filter(obs_properties_get(properties, "color_reference")));
    obs_properties_destroy(properties);
    const std::string pictures = filter.substr(0, filter.find(";;"));
    std::vector<std::string> extensions;
    for (size_t at = pictures.find("*."); at != std::string::npos; at = pictures.find("*.", at + 2))
        extensions.push_back(pictures.substr(at + 2, pictures.find_first_of(" )", at) - at - 2));
    ASSERT_FALSE(extensions.empty()) << filter;

    std::unique_ptr<zlk::ISDKFactory, Releaser<zlk::ISDKFactory>> sdk(zlk::createSDKFactory());
    std::unique_ptr<zlk::IFrameFactory, Releaser<zlk::IFrameFactory>> frames(sdk->newFrameFactory());
    const PictureFiles files;
    const auto decodes = [&](const std::string& path) {
        std::unique_ptr<zlk::IFrame, Releaser<zlk::IFrame>> picture(frames->imageWithContentOfFile(path.c_str()));
        return picture != nullptr;
    };
    for (const std::string& extension : extensions) {
        const std::string path = files.make(extension);
        ASSERT_FALSE(path.empty()) << "no picture of kind " << extension << " to try";
        EXPECT_TRUE(decodes(path)) << "the picker offers ." << extension << ", which the library does not read";
    }
    const std::string tiff = files.make("tif");
    ASSERT_FALSE(tiff.empty());
    EXPECT_FALSE(decodes(tiff)) << "the library reads TIFF now: the picker may offer it";
    for (const char* refused : {"tif", "tiff"})
        EXPECT_EQ(std::find(extensions.begin(), extensions.end(), refused), extensions.end()) << refused;
}

struct FormatCase {
    const char* name;
    video_format format;
    bool fullRange;
};

void PrintTo(const FormatCase& format, std::ostream* out) { *out << format.name; }

class EachFormat : public ObsFilter, public ::testing::WithParamInterface<FormatCase> {};

// The backdrop behind her becomes the green picture; her face stays as it was. The frame OBS
// handed in is the one handed back.
TEST_P(EachFormat, ReplacementKeepsThePersonAndChangesTheBackground) {
    const Bgra& picture = portrait();
    ASSERT_FALSE(picture.pixels.empty());
    const GreenPicture green;
    const Settings settings(obs_data_create());
    obs_data_set_bool(settings.get(), "replace", true);
    obs_data_set_string(settings.get(), "replace_file", green.path().c_str());
    Filter filter(settings.get());
    ASSERT_TRUE(filter.made());

    const Frame before = frameOf(picture, GetParam().format, GetParam().fullRange);
    Frame frame = frameOf(picture, GetParam().format, GetParam().fullRange);
    ASSERT_EQ(filter.filter(frame.get()), frame.get());
    EXPECT_EQ(frame->format, GetParam().format);

    EXPECT_LT(differenceOver(*frame, *before, kFace), 6.0) << "her face changed";
    const Mean backdrop = meanOver(*frame, kBackdrop);
    EXPECT_GT(backdrop.g, 150) << "the backdrop is not green";
    EXPECT_LT(backdrop.b, 60) << "the backdrop is still blue";
    EXPECT_LT(backdrop.r, 60);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, EachFormat,
    ::testing::Values(FormatCase{"BGRA", VIDEO_FORMAT_BGRA, false}, FormatCase{"BGRX", VIDEO_FORMAT_BGRX, false},
                      FormatCase{"RGBA", VIDEO_FORMAT_RGBA, false}, FormatCase{"NV12", VIDEO_FORMAT_NV12, false},
                      FormatCase{"NV12FullRange", VIDEO_FORMAT_NV12, true},
                      FormatCase{"I420", VIDEO_FORMAT_I420, false},
                      FormatCase{"I420FullRange", VIDEO_FORMAT_I420, true}),
    [](const ::testing::TestParamInfo<FormatCase>& param) { return std::string(param.param.name); });

// Removal makes the backdrop transparent and keeps her opaque; a BGRX frame, whose fourth byte
// OBS otherwise ignores, comes back labelled BGRA.
TEST_F(ObsFilter, RemovalFillsAlphaWhereTheFormatHasIt) {
    const Settings settings = settingsFromJson(R"({"remove": true})");
    Filter filter(settings.get());
    for (const video_format format : {VIDEO_FORMAT_BGRA, VIDEO_FORMAT_RGBA, VIDEO_FORMAT_BGRX}) {
        Frame frame = frameOf(portrait(), format);
        ASSERT_EQ(filter.filter(frame.get()), frame.get());
        EXPECT_EQ(frame->format, format == VIDEO_FORMAT_BGRX ? VIDEO_FORMAT_BGRA : format);
        EXPECT_LT(meanOver(*frame, kBackdrop).a, 20) << get_video_format_name(format);
        EXPECT_GT(meanOver(*frame, kFace).a, 235) << get_video_format_name(format);
    }
}

// NV12 has no alpha to make transparent: the backdrop stays and the log says why, once.
TEST_F(ObsFilter, RemovalOnAFormatWithoutAlphaIsExplainedOnce) {
    const Settings settings = settingsFromJson(R"({"remove": true})");
    Filter filter(settings.get());
    const Frame before = frameOf(portrait(), VIDEO_FORMAT_NV12);
    for (int i = 0; i < 2; ++i) {
        Frame frame = frameOf(portrait(), VIDEO_FORMAT_NV12);
        ASSERT_EQ(filter.filter(frame.get()), frame.get());
        EXPECT_LT(differenceOver(*frame, *before, kBackdrop), 3.0);
    }
    EXPECT_EQ(linesMentioning("background removal needs BGRA, BGRX or RGBA frames, and this source sends NV12").size(),
              1U);
}

struct Bt709Case {
    const char* name;
    video_format format;  // NV12 or I420
    bool fullRange;
    uint32_t width = 64;  // 4 blocks a row, 2 rows; odd sizes cut the last ones short
    uint32_t height = 32;
};

void PrintTo(const Bt709Case& matrix, std::ostream* out) { *out << matrix.name; }

class EachBt709Format : public ObsFilter, public ::testing::WithParamInterface<Bt709Case> {};

// Flat blocks, each 16x16: 75% colour bars, grey and a skin tone, as B, G, R.
constexpr uint8_t kBlocks[][3] = {{128, 128, 128}, {140, 172, 224}, {0, 0, 191},   {0, 191, 0},
                                  {191, 0, 0},     {0, 191, 191},   {191, 191, 0}, {191, 0, 191}};

// A pixel of a YUV frame as OBS draws it with the frame's own matrix: the bytes scaled to 0..1 and
// clamped to color_range_min..max, then rows R, G, B of color_matrix over (Y, U, V, 1).
void drawnPixel(const obs_source_frame& frame, uint32_t x, uint32_t y, double* rgb) {
    const size_t row = y / 2;
    double yuv[3] = {static_cast<double>(frame.data[0][static_cast<size_t>(y) * frame.linesize[0] + x]), 0, 0};
    if (frame.format == VIDEO_FORMAT_NV12) {
        const uint8_t* chroma = frame.data[1] + row * frame.linesize[1] + (x & ~1U);
        yuv[1] = chroma[0];
        yuv[2] = chroma[1];
    } else {
        yuv[1] = frame.data[1][row * frame.linesize[1] + x / 2];
        yuv[2] = frame.data[2][row * frame.linesize[2] + x / 2];
    }
    for (int c = 0; c < 3; ++c)
        yuv[c] = std::clamp(yuv[c] / 255, double{frame.color_range_min[c]}, double{frame.color_range_max[c]});
    for (int c = 0; c < 3; ++c) {
        const float* m = frame.color_matrix + 4 * c;
        rgb[c] = 255 * std::clamp(m[0] * yuv[0] + m[1] * yuv[1] + m[2] * yuv[2] + m[3], 0.0, 1.0);
    }
}

// A source encodes flat colours in BT.709 (by the standard's weights) and labels the frame with
// libobs's BT.709 matrix, which OBS draws the frame with. Sharpening, which leaves the inside of a
// flat block as it is, is on: away from where blocks meet the filter's frame draws as the colours
// it was made of. Read as BT.601, the bars came back up to 28 levels off (magenta's green).
TEST_P(EachBt709Format, TheFrameKeepsTheColoursItsMatrixGives) {
    const Bt709Case& matrix = GetParam();
    constexpr uint32_t kSide = 16;
    constexpr uint32_t kColumns = 4;
    Frame frame(obs_source_frame_create(matrix.format, matrix.width, matrix.height));
    frame->full_range = matrix.fullRange;
    ASSERT_TRUE(video_format_get_parameters(VIDEO_CS_709, matrix.fullRange ? VIDEO_RANGE_FULL : VIDEO_RANGE_PARTIAL,
                                            frame->color_matrix, frame->color_range_min, frame->color_range_max));
    const auto blockAt = [&](uint32_t x, uint32_t y) { return kBlocks[y / kSide * kColumns + x / kSide]; };
    for (uint32_t y = 0; y < frame->height; ++y)
        for (uint32_t x = 0; x < frame->width; ++x) {
            const Yuv yuv = toYuv(blockAt(x, y), matrix.fullRange, 0.2126, 0.0722);
            frame->data[0][static_cast<size_t>(y) * frame->linesize[0] + x] = byteOf(yuv.y);
            if (x % 2 || y % 2) continue;
            if (matrix.format == VIDEO_FORMAT_NV12) {
                uint8_t* chroma = frame->data[1] + static_cast<size_t>(y / 2) * frame->linesize[1] + x;
                chroma[0] = byteOf(yuv.u);
                chroma[1] = byteOf(yuv.v);
            } else {
                frame->data[1][static_cast<size_t>(y / 2) * frame->linesize[1] + x / 2] = byteOf(yuv.u);
                frame->data[2][static_cast<size_t>(y / 2) * frame->linesize[2] + x / 2] = byteOf(yuv.v);
            }
        }

    const Settings settings = settingsFromJson(R"({"sharpen": true})");
    Filter filter(settings.get());
    ASSERT_EQ(filter.filter(frame.get()), frame.get());
    ASSERT_EQ(frame->format, matrix.format);
    constexpr uint32_t kMargin = 4;  // from another block: beyond the sharpening's reach and the chroma's pairs
    const auto nearAnotherBlock = [](uint32_t at, uint32_t size) {
        return (at % kSide < kMargin && at >= kSide) ||
               (at % kSide >= kSide - kMargin && (at / kSide + 1) * kSide < size);
    };
    double worst = 0;
    std::string where;
    for (uint32_t y = 0; y < frame->height; ++y)
        for (uint32_t x = 0; x < frame->width; ++x) {
            if (nearAnotherBlock(x, frame->width) || nearAnotherBlock(y, frame->height)) continue;
            double rgb[3];
            drawnPixel(*frame, x, y, rgb);
            const uint8_t* bgr = blockAt(x, y);
            for (int c = 0; c < 3; ++c)
                if (const double error = std::abs(rgb[c] - bgr[2 - c]); error > worst) {
                    worst = error;
                    where = "channel " + std::string(1, "RGB"[c]) + " of colour (B, G, R) " + std::to_string(bgr[0]) +
                            ", " + std::to_string(bgr[1]) + ", " + std::to_string(bgr[2]);
                }
        }
    EXPECT_LE(worst, 2.0) << where;
}

INSTANTIATE_TEST_SUITE_P(
    Matrices, EachBt709Format,
    ::testing::Values(Bt709Case{"NV12", VIDEO_FORMAT_NV12, false}, Bt709Case{"NV12FullRange", VIDEO_FORMAT_NV12, true},
                      Bt709Case{"I420", VIDEO_FORMAT_I420, false}, Bt709Case{"I420FullRange", VIDEO_FORMAT_I420, true},
                      Bt709Case{"NV12OddSize", VIDEO_FORMAT_NV12, false, 61, 29},
                      Bt709Case{"I420OddSize", VIDEO_FORMAT_I420, true, 61, 29}),
    [](const ::testing::TestParamInfo<Bt709Case>& param) { return std::string(param.param.name); });

// A frame labelled with libobs's BT.601 matrix takes the library's own NV12 path: its bytes come
// out as those of the same frame without a matrix, which the filter reads as BT.601 in the range
// the frame is labelled with.
TEST_F(ObsFilter, ABt601FrameTakesTheLibrarysOwnPath) {
    const Settings settings = settingsFromJson(R"({"sharpen": true})");
    Filter filter(settings.get());
    for (const bool fullRange : {false, true}) {
        Frame plain = frameOf(portrait(), VIDEO_FORMAT_NV12, fullRange);
        Frame labelled = frameOf(portrait(), VIDEO_FORMAT_NV12, fullRange);
        ASSERT_TRUE(video_format_get_parameters(VIDEO_CS_601, fullRange ? VIDEO_RANGE_FULL : VIDEO_RANGE_PARTIAL,
                                                labelled->color_matrix, labelled->color_range_min,
                                                labelled->color_range_max));
        filter.filter(plain.get());
        filter.filter(labelled.get());
        EXPECT_EQ(bytesOf(*labelled), bytesOf(*plain)) << (fullRange ? "full range" : "limited range");
    }
}

// A format the filter does not take passes through unchanged, named once in the log.
TEST_F(ObsFilter, AnotherFormatPassesThroughAndIsNamed) {
    const Settings settings = settingsFromJson(R"({"blur": true})");
    Filter filter(settings.get());
    for (int i = 0; i < 2; ++i) {
        Frame frame(obs_source_frame_create(VIDEO_FORMAT_YUY2, 64, 48));
        for (uint32_t byte = 0; byte < frame->linesize[0] * frame->height; ++byte)
            frame->data[0][byte] = static_cast<uint8_t>(byte * 7);
        const std::vector<uint8_t> before = bytesOf(*frame);
        ASSERT_EQ(filter.filter(frame.get()), frame.get());
        EXPECT_EQ(bytesOf(*frame), before);
    }
    EXPECT_EQ(linesMentioning("this source sends YUY2 frames; the filter takes NV12, I420, BGRA, BGRX and RGBA").size(),
              1U);
}

// Settings changed in OBS reach the next frame: an effect switched on changes the picture, its
// level changes it differently, and switched off the frame passes through untouched.
TEST_F(ObsFilter, SettingsChangesTakeEffectOnTheNextFrame) {
    const Settings settings(obs_data_create());
    Filter filter(settings.get());
    const auto next = [&] {
        Frame frame = frameOf(portrait(), VIDEO_FORMAT_NV12);
        filter.filter(frame.get());
        return bytesOf(*frame);
    };
    const std::vector<uint8_t> original = bytesOf(*frameOf(portrait(), VIDEO_FORMAT_NV12));
    EXPECT_EQ(next(), original) << "nothing switched on";
    obs_data_set_bool(settings.get(), "sharpen", true);
    filter.update();
    const std::vector<uint8_t> sharpened = next();
    EXPECT_NE(sharpened, original);
    obs_data_set_double(settings.get(), "sharpen_power", 0.9);
    filter.update();
    const std::vector<uint8_t> sharper = next();
    EXPECT_NE(sharper, original);
    EXPECT_NE(sharper, sharpened);
    obs_data_set_bool(settings.get(), "sharpen", false);
    filter.update();
    EXPECT_EQ(next(), original) << "sharpening switched off";
}

// Settings the library refuses in part: each refusal is logged, and what it takes is applied.
TEST_F(ObsFilter, EveryRefusalIsLoggedAndTheRestApplied) {
    const Settings settings = settingsFromJson(
        R"({"denoise": true, "beautify": true, "sharpen": true, "sharpen_power": 1.0, "replace": true,
            "replace_file": "/nonexistent/beach.jpg"})");
    Filter filter(settings.get());
    const std::vector<uint8_t> original = bytesOf(*frameOf(portrait(), VIDEO_FORMAT_BGRA));
    Frame frame = frameOf(portrait(), VIDEO_FORMAT_BGRA);
    ASSERT_EQ(filter.filter(frame.get()), frame.get());
    EXPECT_NE(bytesOf(*frame), original) << "sharpening was not applied";
    EXPECT_GT(meanOver(*frame, kBackdrop).a, 250) << "the background became transparent";
    for (const char* refusal : {"denoise=0.5: the cpu engine refused it", "beautify=0.405: the cpu engine refused it",
                                "replace=/nonexistent/beach.jpg: the library cannot decode it as an image"})
        EXPECT_EQ(linesMentioning(refusal).size(), 1U) << refusal;
}

struct SettingsCase {
    const char* name;
    const char* json;     // the settings as OBS stores them
    const char* refusal;  // what the log says, or "" when the picture changes and nothing is said
};

void PrintTo(const SettingsCase& settings, std::ostream* out) { *out << settings.json; }

class EachSetting : public ObsFilter, public ::testing::WithParamInterface<SettingsCase> {};

// Each setting reaches the library: accepted ones change the picture (colour tables and the
// low-light fit are made in the background, so within a few frames); refused ones are logged once
// in the library's words while frames keep flowing.
TEST_P(EachSetting, ReachesTheLibrary) {
    const SettingsCase& setting = GetParam();
    const Settings settings = settingsFromJson(setting.json);
    Filter filter(settings.get());
    const std::vector<uint8_t> original = bytesOf(*frameOf(portrait(), VIDEO_FORMAT_BGRA));
    std::vector<uint8_t> last;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const bool refused = *setting.refusal != '\0';
    for (int i = 0; i < 2 || (!refused && last == original && std::chrono::steady_clock::now() < deadline); ++i) {
        Frame frame = frameOf(portrait(), VIDEO_FORMAT_BGRA);
        ASSERT_EQ(filter.filter(frame.get()), frame.get());
        last = bytesOf(*frame);
        if (!refused && last == original) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::vector<std::string> said = linesMentioning("[zlk effects]");
    if (refused) {
        ASSERT_EQ(said.size(), 1U) << "said " << said.size() << " times";
        EXPECT_NE(said.front().find(setting.refusal), std::string::npos) << said.front();
    } else {
        EXPECT_TRUE(said.empty()) << said.front();
        EXPECT_NE(last, original) << "the picture did not change";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EachSetting,
    ::testing::Values(
        SettingsCase{"Blur", R"({"blur": true, "blur_power": 1.0})", ""},
        SettingsCase{"LowLight", R"({"low_light": true})", ""},
        SettingsCase{"ColourAutomatic", R"({"color": true, "color_source": "auto"})", ""},
        SettingsCase{"ColourTable",
                     R"({"color": true, "color_source": "table", "color_table": ")" ZLK_TEST_DATA_DIR
                     R"(/luts/bold_red_cinema.cube"})",
                     ""},
        SettingsCase{"ColourReference",
                     R"({"color": true, "color_source": "reference", "color_reference": ")" ZLK_TEST_DATA_DIR
                     R"(/images/skimage_coffee_600x400.png"})",
                     ""},
        SettingsCase{"GpuEngineEffects", R"({"backend": "gpu", "denoise": true, "beautify": true, "preset": 0})", ""},
        SettingsCase{
            "EffectTheEngineLacks", R"({"denoise": true})",
            "denoise=0.5: the cpu engine refused it (it runs on the gpu engine only: backend=gpu): failed (3)"},
        SettingsCase{"MissingColourTable",
                     R"({"color": true, "color_source": "table", "color_table": "/nonexistent/film.cube"})",
                     "color=/nonexistent/film.cube: the cpu engine refused it"},
        SettingsCase{"MissingBackground", R"({"replace": true, "replace_file": "/nonexistent/beach.jpg"})",
                     "replace=/nonexistent/beach.jpg: the library cannot decode it as an image"}),
    [](const ::testing::TestParamInfo<SettingsCase>& param) { return std::string(param.param.name); });

}  // namespace
