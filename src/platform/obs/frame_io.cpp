/*
 * Carries one OBS frame to the library and back. processFrame describes the frame's planes to the
 * session, first converting chroma or the whole picture into scratch memory where the library
 * cannot read it directly, then checks the result and writes it into the frame's planes. The way
 * out has to mirror the way in, so the choice made before the run also decides which copy follows
 * it.
 */
#include "frame_io.h"

#include <cstring>

namespace zlk::platform::obs {
namespace {

using platform::EffectSession;
using platform::Owned;
using platform::Planes;

std::string sizeText(uint32_t width, uint32_t height) { return std::to_string(width) + "x" + std::to_string(height); }

// I420's two chroma planes into one plane of U, V pairs.
void interleaveChroma(const obs_source_frame& frame, std::vector<uint8_t>& chroma, size_t& chromaStride) {
    // Rounded up so that an odd last column or row keeps its chroma: a width of 1279 gives 640
    // pairs and a stride of 1280 bytes.
    const size_t pairs = (frame.width + 1) / 2;
    const size_t rows = (frame.height + 1) / 2;
    chromaStride = pairs * 2;
    // Frames of an unchanged size reuse the memory, since resizing to the same size allocates
    // nothing.
    chroma.resize(chromaStride * rows);
    for (size_t y = 0; y < rows; ++y) {
        const uint8_t* u = frame.data[1] + y * frame.linesize[1];
        const uint8_t* v = frame.data[2] + y * frame.linesize[2];
        uint8_t* out = chroma.data() + y * chromaStride;
        for (size_t x = 0; x < pairs; ++x) {
            out[2 * x] = u[x];
            out[2 * x + 1] = v[x];
        }
    }
}

// An NV12 result into the frame's I420 planes.
bool copyOutToI420(IFrame& result, obs_source_frame& frame) {
    // The plane pointers below come from this lock, so it stays in scope until the last row is
    // copied.
    Owned<ILockedFrameData> locked(result.lock(LockAccess::read));
    if (!locked) return false;
    const uint8_t* luma = locked->dataPointerOfPlanar(0);
    const uint8_t* chroma = locked->dataPointerOfPlanar(1);
    const auto lumaStride = static_cast<size_t>(locked->bytesPerLineOfPlanar(0));
    const auto chromaStride = static_cast<size_t>(locked->bytesPerLineOfPlanar(1));
    // Checked before the first write, so a false return leaves the frame's planes untouched.
    if (!luma || !chroma) return false;
    // Copied row by row because the result and the frame may pad their rows differently. The
    // heights and widths used are the frame's, which processFrame has already matched against the
    // result's.
    for (size_t y = 0; y < frame.height; ++y)
        std::memcpy(frame.data[0] + y * frame.linesize[0], luma + y * lumaStride, frame.width);
    const size_t pairs = (frame.width + 1) / 2;
    for (size_t y = 0; y < (frame.height + 1) / 2; ++y) {
        const uint8_t* in = chroma + y * chromaStride;
        uint8_t* u = frame.data[1] + y * frame.linesize[1];
        uint8_t* v = frame.data[2] + y * frame.linesize[2];
        for (size_t x = 0; x < pairs; ++x) {
            u[x] = in[2 * x];
            v[x] = in[2 * x + 1];
        }
    }
    return true;
}

// A BGRA result into the frame's NV12 or I420 planes, in the frame's own matrix.
bool copyOutInMatrix(IFrame& result, const YuvMatrix& matrix, obs_source_frame& frame) {
    // The matrix must still hold the tables that take() built for this same frame.
    Owned<ILockedFrameData> locked(result.lock(LockAccess::read));
    if (!locked || !locked->dataPointerOfPlanar(0)) return false;
    matrix.fromBgra(locked->dataPointerOfPlanar(0), static_cast<size_t>(locked->bytesPerLineOfPlanar(0)), frame);
    return true;
}

// BGRX leaves the fourth byte undefined (often 0), and the library composites with it as alpha:
// the frame is made opaque first.
void makeOpaque(obs_source_frame& frame) {
    for (size_t y = 0; y < frame.height; ++y) {
        uint8_t* row = frame.data[0] + y * frame.linesize[0];
        for (size_t x = 0; x < frame.width; ++x) row[4 * x + 3] = 255;
    }
}

}  // namespace

// BGRX counts although its fourth byte is unused, because processFrame relabels such a frame as
// BGRA when it is to be transparent.
bool carriesAlpha(video_format format) {
    return format == VIDEO_FORMAT_BGRA || format == VIDEO_FORMAT_BGRX || format == VIDEO_FORMAT_RGBA;
}

FrameResult processFrame(EffectSession& session, obs_source_frame& frame, bool transparent, FrameScratch& scratch) {
    MediaFormat format = MediaFormat::bgra;
    Planes planes;
    planes.data[0] = frame.data[0];
    planes.stride[0] = static_cast<int32_t>(frame.linesize[0]);
    // NV12 and I420 in a matrix the library does not read reach it as BGRA drawn with their own.
    const bool inOwnMatrix =
        (frame.format == VIDEO_FORMAT_NV12 || frame.format == VIDEO_FORMAT_I420) && scratch.matrix.take(frame);
    // take() runs only for NV12 and I420, and when it returns true it has also filled the tables
    // used here and again by copyOutInMatrix.
    if (inOwnMatrix) {
        const size_t stride = size_t{frame.width} * 4;
        scratch.bgra.resize(stride * frame.height);
        scratch.matrix.toBgra(frame, scratch.bgra.data(), stride);
        planes.data[0] = scratch.bgra.data();
        planes.stride[0] = static_cast<int32_t>(stride);
    }
    // A frame already drawn as BGRA takes the BGRA case whatever its own format is, so the planes
    // set above stay and no chroma plane is added.
    switch (inOwnMatrix ? VIDEO_FORMAT_BGRA : frame.format) {
        case VIDEO_FORMAT_BGRA: break;
        case VIDEO_FORMAT_BGRX: makeOpaque(frame); break;
        case VIDEO_FORMAT_RGBA: format = MediaFormat::rgba; break;
        case VIDEO_FORMAT_NV12:
            format = MediaFormat::nv12;
            planes.data[1] = frame.data[1];
            planes.stride[1] = static_cast<int32_t>(frame.linesize[1]);
            break;
        // Only the chroma goes through scratch memory; plane 0 still points at the frame's own
        // luma.
        case VIDEO_FORMAT_I420: {
            format = MediaFormat::nv12;
            size_t chromaStride = 0;
            interleaveChroma(frame, scratch.chroma, chromaStride);
            planes.data[1] = scratch.chroma.data();
            planes.stride[1] = static_cast<int32_t>(chromaStride);
            break;
        }
        default:
            return {FrameOutcome::unsupportedFormat,
                    std::string("this source sends ") + get_video_format_name(frame.format) +
                        " frames; the filter takes NV12, I420, BGRA, BGRX and RGBA, so they pass through unchanged"};
    }

    Owned<IFrame> result;
    const ResultCode code = session.run(format, frame.full_range, frame.width, frame.height, planes, result);
    // Not an error: nothing is copied back and no message is given.
    if (code == ResultCode::nothingToProcess) return {FrameOutcome::unchanged, ""};
    const std::string what =
        std::string("a ") + sizeText(frame.width, frame.height) + " " + get_video_format_name(frame.format) + " frame";
    if (code != ResultCode::ok)
        return {FrameOutcome::failed, "the library refused " + what + ": " + platform::describe(code)};
    // The copies below size their loops by the frame, so a smaller result would be read past its
    // end. The layout is compared with the one sent, which for I420 is NV12.
    if (result->width() != frame.width || result->height() != frame.height || result->format() != format)
        return {FrameOutcome::failed, "the library's result for " + what + " is " +
                                          sizeText(result->width(), result->height()) + " in another layout"};

    // The own-matrix case is tested first because an I420 frame drawn as BGRA also comes back as
    // BGRA, which copyOutToI420 would misread. In the last case planes points at the frame's own
    // memory, so copyOut writes straight into it.
    const bool copied = inOwnMatrix                         ? copyOutInMatrix(*result, scratch.matrix, frame)
                        : frame.format == VIDEO_FORMAT_I420 ? copyOutToI420(*result, frame)
                                                            : EffectSession::copyOut(*result, planes) == ResultCode::ok;
    if (!copied) return {FrameOutcome::failed, "the library's result for " + what + " could not be read"};
    // Done only after the copy has succeeded; under the BGRX label OBS would ignore the alpha just
    // written.
    if (transparent && frame.format == VIDEO_FORMAT_BGRX) frame.format = VIDEO_FORMAT_BGRA;
    return {FrameOutcome::processed, ""};
}

}  // namespace zlk::platform::obs
