// The behaviour every engine owes the pipeline, written once and run per engine: each effect alone
// and together, every frame format and both NV12 ranges, rotation, result codes, early exits, output
// size and format. An engine's test suite instantiates it with its EngineProfile (what the engine is
// expected to do where engines differ) and the frame sources its frames may come from:
//
//   INSTANTIATE_TEST_SUITE_P(Cpu, EngineConformance,
//                            ::testing::Combine(::testing::Values(cpuEngineProfile()),
//                                               ::testing::ValuesIn(memoryFrameSources())),
//                            conformanceCaseName);
//
// The matte producer is a fixed ellipse and the face detector a fixed face, so the expectations
// hold for the engine's own pixel work.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "engine/pipeline_engine.h"
#include "image/image.h"
#include "media/frame.h"
#include "support/manual_background.h"

namespace zlk::conformance {

struct EngineProfile {
    std::string name;
    // The engine, timing what it throttles (face detection) by the given clock.
    std::function<std::unique_ptr<IPipelineEngine>(const utils::IClock& clock)> make;
    // When set and it returns a reason, the machine cannot make the engine (no such device): the
    // cases are skipped with that reason.
    std::function<std::string()> unavailable;
    // When set, runs after each case once its engine is gone (checks of the device it ran on).
    std::function<void()> afterCase;
    // Beautification and background denoise can be switched on (otherwise enabling them fails).
    bool hasBeautification = false;
    // The output frame carries the input's rotation (otherwise it has rotation 0).
    bool keepsRotation = false;
    // Largest difference per channel allowed between an NV12 input's result and the BGRA path's
    // through the limited-range conversions (0: byte for byte).
    int nv12Tolerance = 0;
    // Largest change per channel of pixels well inside the person under a full-strength blur.
    int blurPersonTolerance = 0;
};

// Bytes an engine's output buffers can be filled with before each frame (the GPU engine's pool has
// a test hook for it): every result is checked for runs of them, output the engine never wrote.
inline constexpr std::array<uint8_t, 4> kOutputCanary{0x13, 0x57, 0x9B, 0xDF};

// A frame of the given format holding a BGRA picture (NV12: encoded with the BT.601 conversion of
// the format's range), and whatever must outlive the frame (caller memory, a platform buffer).
struct SourcedFrame {
    std::shared_ptr<media::Frame> frame;
    std::shared_ptr<void> storage;
};

struct FrameSource {
    std::string name;
    std::function<SourcedFrame(const image::Image& bgraPicture, media::FrameFormat format)> make;
};

// Frames allocated by the library, and frames over caller memory with padded rows.
std::vector<FrameSource> memoryFrameSources();

// Frames over pixel buffers of the frame's type: the buffer's own memory (rows aligned to 64 bytes),
// caller bytes with padded rows (BGRA and RGBA), and a pool's buffer marked Metal-compatible.
std::vector<FrameSource> pixelBufferFrameSources();

void PrintTo(const EngineProfile& profile, std::ostream* out);
void PrintTo(const FrameSource& source, std::ostream* out);

using ConformanceCase = std::tuple<EngineProfile, FrameSource>;

std::string conformanceCaseName(const ::testing::TestParamInfo<ConformanceCase>& info);

class EngineConformance : public ::testing::TestWithParam<ConformanceCase> {
protected:
    void SetUp() override;
    void TearDown() override;

    const EngineProfile& profile() const { return std::get<0>(GetParam()); }
    const FrameSource& source() const { return std::get<1>(GetParam()); }

    // Processes the picture given as a frame of `format` from this case's source; expects ok and
    // a frame of the input's size and media format, and returns its pixels as BGRA.
    image::Image run(const image::Image& picture, media::FrameFormat format = MediaFormat::bgra);

    testing_support::ManualClock clock;
    std::unique_ptr<IPipelineEngine> engine;
    image::Image picture;
};

}  // namespace zlk::conformance
