// One OBS frame through an EffectSession. The library reads the frame's own planes (BGRA and RGBA
// as they are, BGRX once its fourth byte is made opaque, BT.601 NV12 with the range the frame is
// labelled with; BT.601 I420 with its luma as it is and its chroma interleaved into a scratch
// plane); NV12 and I420 in another matrix reach it as BGRA drawn with the frame's own matrix
// (yuv_matrix.h). Its result is written back into the frame's planes: OBS frees a filter's
// returned frame with its own allocator, so the frame it handed in is the one returned.
#pragma once

#include <obs.h>

#include <cstdint>
#include <string>
#include <vector>

#include "effect_session.h"
#include "yuv_matrix.h"

namespace zlk::platform::obs {

enum class FrameOutcome {
    processed,          // the frame now holds the library's result
    unchanged,          // no effect is on: the frame is as it came
    unsupportedFormat,  // a format the filter does not take: the frame is as it came
    failed,             // the library refused the frame: the frame is as it came
};

struct FrameResult {
    FrameOutcome outcome = FrameOutcome::unchanged;
    std::string problem;  // for unsupportedFormat and failed: what to tell the user
};

// Memory kept from frame to frame: I420 chroma interleaved as NV12 wants it; a frame in its own
// matrix, drawn as BGRA, and that matrix's tables.
struct FrameScratch {
    std::vector<uint8_t> chroma;
    std::vector<uint8_t> bgra;
    YuvMatrix matrix;
};

// True for the formats whose alpha the library can fill (background removal): BGRA, BGRX, RGBA.
bool carriesAlpha(video_format format);

// Runs `frame` through `session`. `transparent`: background removal is on, so a BGRX frame is
// relabelled BGRA once processed (its fourth byte now being the person's matte).
FrameResult processFrame(platform::EffectSession& session, obs_source_frame& frame, bool transparent,
                         FrameScratch& scratch);

}  // namespace zlk::platform::obs
