// The element keeps its properties in an EffectSettings guarded by the object lock; the streaming
// thread copies them before each frame (when GStreamer asks for the frame's output buffer) and the
// EffectSession brings the library's pipeline to them, so a property set while playing takes
// effect on the next frame and the pipeline is only ever used from the streaming thread.
//
// What the element offers follows what the library can do: BGRA, RGBA and NV12 in the BT.601 matrix
// the library reads and writes it in go to the library as they are; the raw formats decoders and
// cameras give (I420, YUY2, ...) are converted into BGRA in the element, with their own matrix, and
// the result back, so that `decodebin ! zlkeffects` links (the link is made before the decoder
// exists, from the caps alone: no converter can be put in between then). NV12 in another matrix is
// left to videoconvert. While background removal is on only formats with alpha are offered.
#include "zlk_effects_element.h"

#include <gst/video/gstvideofilter.h>
#include <gst/video/video.h>

#include <deque>
#include <memory>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "effect_session.h"

GST_DEBUG_CATEGORY_STATIC(zlk_effects_debug);
#define GST_CAT_DEFAULT zlk_effects_debug

namespace {

using zlk::platform::EffectSession;
using zlk::platform::EffectSettings;

// Instance state that C++ constructs and destroys (GObject only zeroes the instance struct).
struct ElementState {
    EffectSettings settings;                 // the properties; guarded by the object lock
    uint64_t settingsVersion = 1;            // bumped by every property set; guarded by the object lock
    uint64_t appliedVersion = 0;             // the version the session was last brought to; streaming thread
    std::unique_ptr<EffectSession> session;  // streaming thread only; made in start()
    bool started = false;                    // the first frame's settings were applied
    std::set<std::string> refusalsSaid;      // refusals of live changes posted since they last changed
    zlk::MediaFormat format = zlk::MediaFormat::bgra;
    bool fullRange = false;          // NV12 samples span 0..255 (the caps' colorimetry)
    bool passThroughSaid = false;    // the pass-through reason was logged since the last processed frame
    bool formatRefusalSaid = false;  // caps the element cannot take were named on the bus
    // Set while the negotiated format is one the library does not take: frames are converted into
    // `bgra` (in `scratch`) on the way in and the result back into the caps' format on the way out.
    struct Conversion {
        GstVideoConverter* in = nullptr;
        GstVideoConverter* out = nullptr;
        GstVideoInfo bgra;
        GstBuffer* scratch = nullptr;
        void reset() {
            if (in) gst_video_converter_free(in);
            if (out) gst_video_converter_free(out);
            if (scratch) gst_buffer_unref(scratch);
            in = out = nullptr;
            scratch = nullptr;
        }
        ~Conversion() { reset(); }
    } conversion;
};

// Background removal is asked for: the frames must have alpha. Replacement wins over it.
bool wantsAlpha(const EffectSettings& settings) { return settings.remove && settings.replace.empty(); }

}  // namespace

struct GstZlkEffects {
    GstVideoFilter parent;
    ElementState* state;
};

struct GstZlkEffectsClass {
    GstVideoFilterClass parent_class;
};

G_DEFINE_TYPE(GstZlkEffects, gst_zlk_effects, GST_TYPE_VIDEO_FILTER)

namespace {

enum Property {
    PROP_0,
    PROP_BLUR,
    PROP_REPLACE,
    PROP_REMOVE,
    PROP_DENOISE,
    PROP_DENOISE_WITH_FACE,
    PROP_BEAUTIFY,
    PROP_COLOR,
    PROP_COLOR_POWER,
    PROP_ZOOM,
    PROP_LOW_LIGHT,
    PROP_SHARPEN,
    PROP_BACKEND,
    PROP_PRESET,
};

// The library reads and writes NV12 in the BT.601 matrix, limited range ("bt601") or full range
// ("1:4:0:0"); NV12 in another matrix (bt709, GStreamer's default from 720 rows up) is left to
// videoconvert to convert, as it would otherwise come out with its colours shifted.
// After them, the formats the element converts (ZLK_CONVERTED), offered last so that a converter
// before the element hands over one of the library's own when it can.
#define ZLK_CONVERTED "{ I420, YV12, NV21, Y42B, Y444, YUY2, UYVY, YVYU, BGRx, RGBx, xRGB, xBGR, ARGB, ABGR, RGB, BGR }"
#define ZLK_CAPS                          \
    GST_VIDEO_CAPS_MAKE("{ BGRA, RGBA }") \
    "; " GST_VIDEO_CAPS_MAKE("NV12") ", colorimetry=(string){ bt601, 1:4:0:0 }" \
    "; " GST_VIDEO_CAPS_MAKE(ZLK_CONVERTED)
GstStaticPadTemplate sinkTemplate =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(ZLK_CAPS));
GstStaticPadTemplate sourceTemplate =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(ZLK_CAPS));
constexpr const char* kAlphaCaps = "video/x-raw, format=(string){ BGRA, RGBA }";

GType backendEnumType() {
    static GType type = 0;
    static const GEnumValue values[] = {
        {static_cast<gint>(zlk::Backend::cpu), "The CPU engine: real time at 720p, no denoise or beautify", "cpu"},
        {static_cast<gint>(zlk::Backend::gpu), "The GPU engine: every effect, several times slower", "gpu"},
        {0, nullptr, nullptr},
    };
    if (g_once_init_enter(&type)) g_once_init_leave(&type, g_enum_register_static("GstZlkEffectsBackend", values));
    return type;
}

ElementState& stateOf(GObject* object) { return *reinterpret_cast<GstZlkEffects*>(object)->state; }

double* levelOf(EffectSettings& settings, guint id) {
    switch (id) {
        case PROP_BLUR: return &settings.blur;
        case PROP_DENOISE: return &settings.denoise;
        case PROP_BEAUTIFY: return &settings.beautify;
        case PROP_COLOR_POWER: return &settings.colorPower;
        case PROP_ZOOM: return &settings.zoom;
        case PROP_LOW_LIGHT: return &settings.lowLight;
        case PROP_SHARPEN: return &settings.sharpen;
        default: return nullptr;
    }
}

void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* parameter) {
    ElementState& state = stateOf(object);
    GST_OBJECT_LOCK(object);
    EffectSettings& settings = state.settings;
    const bool alphaBefore = wantsAlpha(settings);
    if (double* level = levelOf(settings, id)) {
        *level = g_value_get_double(value);
    } else {
        switch (id) {
            case PROP_REPLACE: settings.replace = g_value_get_string(value) ? g_value_get_string(value) : ""; break;
            case PROP_REMOVE: settings.remove = g_value_get_boolean(value); break;
            case PROP_DENOISE_WITH_FACE: settings.denoiseWithFace = g_value_get_boolean(value); break;
            case PROP_COLOR: settings.color = g_value_get_string(value) ? g_value_get_string(value) : ""; break;
            case PROP_BACKEND: settings.backend = g_value_get_enum(value); break;
            case PROP_PRESET: settings.preset = g_value_get_int(value); break;
            default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, parameter); break;
        }
    }
    ++state.settingsVersion;
    const bool alphaChanged = wantsAlpha(settings) != alphaBefore;
    GST_OBJECT_UNLOCK(object);
    // The formats offered change with removal: upstream is asked to negotiate again (videoconvert
    // then hands over BGRA instead of NV12); the new caps then reach downstream.
    if (alphaChanged) gst_base_transform_reconfigure_sink(GST_BASE_TRANSFORM(object));
}

void getProperty(GObject* object, guint id, GValue* value, GParamSpec* parameter) {
    ElementState& state = stateOf(object);
    GST_OBJECT_LOCK(object);
    EffectSettings& settings = state.settings;
    if (double* level = levelOf(settings, id)) {
        g_value_set_double(value, *level);
    } else {
        switch (id) {
            case PROP_REPLACE:
                g_value_set_string(value, settings.replace.empty() ? nullptr : settings.replace.c_str());
                break;
            case PROP_REMOVE: g_value_set_boolean(value, settings.remove); break;
            case PROP_DENOISE_WITH_FACE: g_value_set_boolean(value, settings.denoiseWithFace); break;
            case PROP_COLOR:
                g_value_set_string(value, settings.color.empty() ? nullptr : settings.color.c_str());
                break;
            case PROP_BACKEND: g_value_set_enum(value, settings.backend); break;
            case PROP_PRESET: g_value_set_int(value, settings.preset); break;
            default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, parameter); break;
        }
    }
    GST_OBJECT_UNLOCK(object);
}

void finalize(GObject* object) {
    delete reinterpret_cast<GstZlkEffects*>(object)->state;
    G_OBJECT_CLASS(gst_zlk_effects_parent_class)->finalize(object);
}

// The pipeline (and the models it loads) is made when the element starts and released when it
// stops, so a pipeline cycled through NULL keeps nothing behind.
gboolean start(GstBaseTransform* transform) {
    ElementState& state = stateOf(G_OBJECT(transform));
    try {
        state.session = std::make_unique<EffectSession>();
    } catch (const std::bad_alloc&) {
        GST_ELEMENT_ERROR(transform, RESOURCE, NO_SPACE_LEFT, ("zlk: out of memory making the pipeline"), (nullptr));
        return FALSE;
    }
    if (!state.session->started()) {
        GST_ELEMENT_ERROR(transform, LIBRARY, INIT, ("zlk: %s", state.session->startError().c_str()), (nullptr));
        state.session.reset();
        return FALSE;
    }
    state.passThroughSaid = false;
    state.formatRefusalSaid = false;
    state.started = false;
    state.refusalsSaid.clear();
    state.appliedVersion = 0;
    return TRUE;
}

gboolean stop(GstBaseTransform* transform) {
    stateOf(G_OBJECT(transform)).session.reset();
    stateOf(G_OBJECT(transform)).conversion.reset();
    return TRUE;
}

// Converters between the negotiated format and BGRA, each in the caps' own matrix and range.
bool startConversion(ElementState::Conversion& conversion, const GstVideoInfo* in, const GstVideoInfo* out) {
    conversion.reset();
    gst_video_info_set_format(&conversion.bgra, GST_VIDEO_FORMAT_BGRA, GST_VIDEO_INFO_WIDTH(in),
                              GST_VIDEO_INFO_HEIGHT(in));
    // A converter changes formats only: the rest of the picture's description is the input's.
    GST_VIDEO_INFO_FPS_N(&conversion.bgra) = GST_VIDEO_INFO_FPS_N(in);
    GST_VIDEO_INFO_FPS_D(&conversion.bgra) = GST_VIDEO_INFO_FPS_D(in);
    GST_VIDEO_INFO_PAR_N(&conversion.bgra) = GST_VIDEO_INFO_PAR_N(in);
    GST_VIDEO_INFO_PAR_D(&conversion.bgra) = GST_VIDEO_INFO_PAR_D(in);
    GST_VIDEO_INFO_INTERLACE_MODE(&conversion.bgra) = GST_VIDEO_INFO_INTERLACE_MODE(in);
    conversion.in = gst_video_converter_new(const_cast<GstVideoInfo*>(in), &conversion.bgra, nullptr);
    conversion.out = gst_video_converter_new(&conversion.bgra, const_cast<GstVideoInfo*>(out), nullptr);
    conversion.scratch = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&conversion.bgra), nullptr);
    if (conversion.in && conversion.out && conversion.scratch) return true;
    conversion.reset();
    return false;
}

gboolean setInfo(GstVideoFilter* filter, GstCaps*, GstVideoInfo* in, GstCaps*, GstVideoInfo* out) {
    ElementState& state = stateOf(G_OBJECT(filter));
    state.conversion.reset();
    switch (GST_VIDEO_INFO_FORMAT(in)) {
        case GST_VIDEO_FORMAT_BGRA: state.format = zlk::MediaFormat::bgra; break;
        case GST_VIDEO_FORMAT_RGBA: state.format = zlk::MediaFormat::rgba; break;
        case GST_VIDEO_FORMAT_NV12: state.format = zlk::MediaFormat::nv12; break;
        default:
            // One of ZLK_CONVERTED (the pad templates allow nothing else), the same on both pads.
            if (!startConversion(state.conversion, in, out)) {
                GST_ELEMENT_ERROR(
                    filter, CORE, NEGOTIATION,
                    ("zlkeffects cannot convert %s video; put videoconvert before it", GST_VIDEO_INFO_NAME(in)),
                    (nullptr));
                return FALSE;
            }
            state.format = zlk::MediaFormat::bgra;
            return TRUE;
    }
    if (state.format == zlk::MediaFormat::nv12 && in->colorimetry.matrix != GST_VIDEO_COLOR_MATRIX_BT601) {
        // acceptCaps refuses these; caps forced past it would come out with their colours shifted.
        GST_ELEMENT_ERROR(filter, CORE, NEGOTIATION,
                          ("zlkeffects reads NV12 in BT.601 only (colorimetry bt601 or 1:4:0:0); put videoconvert "
                           "before it"),
                          (nullptr));
        return FALSE;
    }
    state.fullRange = in->colorimetry.range == GST_VIDEO_COLOR_RANGE_0_255;
    return TRUE;
}

bool alphaWanted(GstBaseTransform* transform) {
    GST_OBJECT_LOCK(transform);
    const bool alpha = wantsAlpha(stateOf(G_OBJECT(transform)).settings);
    GST_OBJECT_UNLOCK(transform);
    return alpha;
}

// Fixed NV12 caps in another matrix than BT.601. Caps without a colorimetry count as the default
// GStreamer gives their size: bt709 from 720 rows up.
bool nv12OutsideBt601(GstCaps* caps) {
    GstVideoInfo info;
    if (!gst_caps_is_fixed(caps) || !gst_video_info_from_caps(&info, caps)) return false;
    return GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_NV12 &&
           info.colorimetry.matrix != GST_VIDEO_COLOR_MATRIX_BT601;
}

// Each kind of video in `offered`, as a user would name it: "I420", "NV12 in bt709", "image/jpeg".
std::vector<std::string> kindsOf(GstCaps* offered) {
    std::vector<std::string> kinds;
    for (guint i = 0; i < gst_caps_get_size(offered); ++i) {
        const GstStructure* structure = gst_caps_get_structure(offered, i);
        std::string kind = gst_structure_get_name(structure);
        if (gst_structure_has_name(structure, "video/x-raw")) {
            const gchar* format = gst_structure_get_string(structure, "format");
            if (!format) continue;  // a list of formats: nothing one can name
            kind = format;
            if (kind == "NV12") {
                const gchar* colorimetry = gst_structure_get_string(structure, "colorimetry");
                kind +=
                    colorimetry ? std::string(" in ") + colorimetry : " without a colorimetry (bt709 from 720 rows up)";
            }
        }
        bool seen = false;
        for (const std::string& known : kinds) seen = seen || known == kind;
        if (!seen) kinds.push_back(std::move(kind));
    }
    return kinds;
}

// Caps the element cannot take fail with a bare "not-negotiated"; the warning says what was offered
// and what to do about it. Caps arrive either as a caps query's filter (a source that asks first,
// such as a camera with the formats it has) or in an accept-caps check (one that just sends them).
void sayIfFormatRefused(GstBaseTransform* transform, GstCaps* offered) {
    ElementState& state = stateOf(G_OBJECT(transform));
    if (!offered || state.formatRefusalSaid) return;
    const std::vector<std::string> kinds = kindsOf(offered);
    if (kinds.empty()) return;
    std::string named;
    constexpr size_t kNamed = 6;
    for (size_t i = 0; i < kinds.size() && i < kNamed; ++i) named += (i ? ", " : "") + kinds[i];
    if (kinds.size() > kNamed) named += ", ...";
    state.formatRefusalSaid = true;
    if (alphaWanted(transform))
        GST_ELEMENT_WARNING(transform, CORE, NEGOTIATION,
                            ("zlkeffects takes BGRA or RGBA video while remove=true (the background becomes "
                             "transparent, and NV12 has no alpha), not %s; put videoconvert before it",
                             named.c_str()),
                            (nullptr));
    else
        GST_ELEMENT_WARNING(transform, CORE, NEGOTIATION,
                            ("zlkeffects takes BGRA, RGBA, NV12 in BT.601 (colorimetry bt601 or 1:4:0:0) and the "
                             "raw formats it converts (I420, YUY2, RGB and others: gst-inspect-1.0 zlkeffects), not "
                             "%s; put videoconvert before it",
                             named.c_str()),
                            (nullptr));
}

// While removal is on only the formats with alpha are offered, either way through the element.
GstCaps* transformCaps(GstBaseTransform* transform, GstPadDirection direction, GstCaps* caps, GstCaps* filter) {
    GstCaps* result =
        GST_BASE_TRANSFORM_CLASS(gst_zlk_effects_parent_class)->transform_caps(transform, direction, caps, filter);
    if (!result || !alphaWanted(transform)) return result;
    GstCaps* alpha = gst_caps_from_string(kAlphaCaps);
    GstCaps* withAlpha = gst_caps_intersect_full(result, alpha, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(alpha);
    gst_caps_unref(result);
    return withAlpha;
}

gboolean query(GstBaseTransform* transform, GstPadDirection direction, GstQuery* query) {
    const gboolean answered =
        GST_BASE_TRANSFORM_CLASS(gst_zlk_effects_parent_class)->query(transform, direction, query);
    if (direction == GST_PAD_SINK && GST_QUERY_TYPE(query) == GST_QUERY_CAPS && answered) {
        GstCaps* filter = nullptr;
        GstCaps* result = nullptr;
        gst_query_parse_caps(query, &filter);
        gst_query_parse_caps_result(query, &result);
        if (result && gst_caps_is_empty(result)) sayIfFormatRefused(transform, filter);
    }
    return answered;
}

gboolean acceptCaps(GstBaseTransform* transform, GstPadDirection direction, GstCaps* caps) {
    const gboolean accepted =
        GST_BASE_TRANSFORM_CLASS(gst_zlk_effects_parent_class)->accept_caps(transform, direction, caps) &&
        !nv12OutsideBt601(caps);
    if (!accepted && direction == GST_PAD_SINK) sayIfFormatRefused(transform, caps);
    return accepted;
}

zlk::platform::Planes planesOf(GstVideoFrame* frame) {
    zlk::platform::Planes planes;
    for (guint plane = 0; plane < GST_VIDEO_FRAME_N_PLANES(frame) && plane < 2; ++plane) {
        planes.data[plane] = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(frame, plane));
        planes.stride[plane] = GST_VIDEO_FRAME_PLANE_STRIDE(frame, plane);
    }
    return planes;
}

// A result laid out as the negotiated caps say (each plane's stride, and its offset from the first
// plane) becomes the output buffer itself: the buffer keeps the library's frame (locked) and
// releases it when GStreamer is done with it. The library's frames are one block with packed rows,
// so this holds for BGRA and RGBA, and for NV12 of even height whose rows GStreamer does not pad.
GstBuffer* wrapResult(zlk::platform::Owned<zlk::IFrame>& result, const GstVideoInfo& info) {
    zlk::platform::Owned<zlk::ILockedFrameData> locked(result->lock(zlk::LockAccess::readWrite));
    if (!locked || GST_VIDEO_INFO_PLANE_OFFSET(&info, 0) != 0) return nullptr;
    uint8_t* pixels = locked->dataPointerOfPlanar(0);
    const gsize size = GST_VIDEO_INFO_SIZE(&info);
    gsize end = 0;  // bytes the library's planes span from the first
    for (guint plane = 0; plane < GST_VIDEO_INFO_N_PLANES(&info); ++plane) {
        const uint8_t* data = locked->dataPointerOfPlanar(static_cast<int32_t>(plane));
        const int32_t stride = locked->bytesPerLineOfPlanar(static_cast<int32_t>(plane));
        if (!data || data < pixels || stride != GST_VIDEO_INFO_PLANE_STRIDE(&info, plane) ||
            static_cast<gsize>(data - pixels) != GST_VIDEO_INFO_PLANE_OFFSET(&info, plane))
            return nullptr;
        const gsize rows = GST_VIDEO_INFO_COMP_HEIGHT(&info, plane);
        end = static_cast<gsize>(data - pixels) + static_cast<gsize>(stride) * rows;
    }
    if (end < size) return nullptr;
    struct Held {
        zlk::platform::Owned<zlk::ILockedFrameData> locked;
        zlk::platform::Owned<zlk::IFrame> frame;
    };
    auto* held = new Held{std::move(locked), std::move(result)};
    return gst_buffer_new_wrapped_full(static_cast<GstMemoryFlags>(0), pixels, size, 0, size, held, [](gpointer data) {
        auto* kept = static_cast<Held*>(data);
        kept->locked.reset();  // unlocked before the frame goes
        delete kept;
    });
}

// Properties that name their effects' settings, for telling which ones a refusal kept as they were.
std::vector<guint> propertiesDiffering(const EffectSettings& one, const EffectSettings& other) {
    std::vector<guint> ids;
    const auto differ = [&](bool different, guint id) {
        if (different) ids.push_back(id);
    };
    differ(one.blur != other.blur, PROP_BLUR);
    differ(one.replace != other.replace, PROP_REPLACE);
    differ(one.remove != other.remove, PROP_REMOVE);
    differ(one.denoise != other.denoise, PROP_DENOISE);
    differ(one.denoiseWithFace != other.denoiseWithFace, PROP_DENOISE_WITH_FACE);
    differ(one.beautify != other.beautify, PROP_BEAUTIFY);
    differ(one.color != other.color, PROP_COLOR);
    differ(one.colorPower != other.colorPower, PROP_COLOR_POWER);
    differ(one.zoom != other.zoom, PROP_ZOOM);
    differ(one.lowLight != other.lowLight, PROP_LOW_LIGHT);
    differ(one.sharpen != other.sharpen, PROP_SHARPEN);
    differ(one.backend != other.backend, PROP_BACKEND);
    differ(one.preset != other.preset, PROP_PRESET);
    return ids;
}

GParamSpec* propertySpecs[PROP_PRESET + 1];

// Brings the library to the properties copied at `version`. What the library refuses of the
// settings the stream starts with stops it with an error: the pipeline as written cannot run. A
// change made while playing that it refuses is a warning: frames go on with the last good
// settings, which the properties then show again (so a later change does not try it anew).
bool applySettings(GstBaseTransform* transform, const EffectSettings& wanted, uint64_t version) {
    ElementState& state = stateOf(G_OBJECT(transform));
    const std::vector<std::string> refused = state.session->apply(wanted);
    if (!state.started) {
        state.started = true;
        if (!refused.empty()) {
            std::string words;
            for (const std::string& refusal : refused) words += (words.empty() ? "" : "; ") + refusal;
            GST_ELEMENT_ERROR(transform, LIBRARY, SETTINGS, ("zlk: %s", words.c_str()), (nullptr));
            return false;
        }
        return true;
    }
    if (refused.empty()) {
        state.refusalsSaid.clear();
        return true;
    }
    for (const std::string& refusal : refused)
        if (state.refusalsSaid.insert(refusal).second)
            GST_ELEMENT_WARNING(transform, LIBRARY, SETTINGS,
                                ("zlk: %s; the last good settings stay in effect", refusal.c_str()), (nullptr));
    const EffectSettings& applied = state.session->applied();
    std::vector<guint> kept;
    GST_OBJECT_LOCK(transform);
    if (state.settingsVersion == version) {  // not set again meanwhile
        kept = propertiesDiffering(state.settings, applied);
        state.settings = applied;
    }
    GST_OBJECT_UNLOCK(transform);
    for (const guint id : kept) g_object_notify_by_pspec(G_OBJECT(transform), propertySpecs[id]);
    return true;
}

// Controlled properties (GstController) take their values for the frame's stream time.
void beforeTransform(GstBaseTransform* transform, GstBuffer* buffer) {
    if (transform->segment.format != GST_FORMAT_TIME) return;
    const GstClockTime time =
        gst_segment_to_stream_time(&transform->segment, GST_FORMAT_TIME, GST_BUFFER_TIMESTAMP(buffer));
    if (GST_CLOCK_TIME_IS_VALID(time)) gst_object_sync_values(GST_OBJECT(transform), time);
}

// The frame is processed when its output buffer is asked for, so that the result can be the output
// buffer (no copy of the picture); a result laid out otherwise is copied into a buffer from the pool.
GstFlowReturn prepareOutputBuffer(GstBaseTransform* transform, GstBuffer* input, GstBuffer** output) {
    ElementState& state = stateOf(G_OBJECT(transform));
    GstVideoFilter* filter = GST_VIDEO_FILTER(transform);
    if (!state.session) return GST_FLOW_FLUSHING;
    // The settings are copied only when a property was set since the last frame.
    GST_OBJECT_LOCK(transform);
    const bool changed = state.settingsVersion != state.appliedVersion;
    const EffectSettings wanted = changed ? state.settings : EffectSettings{};
    const uint64_t version = state.settingsVersion;
    state.appliedVersion = version;
    GST_OBJECT_UNLOCK(transform);
    if (changed && !applySettings(transform, wanted, version)) return GST_FLOW_ERROR;
    // Removal switched on while playing: until upstream hands over the formats with alpha it was
    // asked for, NV12 frames keep their background.
    if (const std::string refused = state.session->refusalFor(state.format); !refused.empty())
        GST_LOG_OBJECT(transform, "%s", refused.c_str());

    // `source` is the input as it came; `in` what the library reads: the same frame, or its BGRA
    // conversion.
    ElementState::Conversion& conversion = state.conversion;
    GstVideoFrame source;
    if (!gst_video_frame_map(&source, &filter->in_info, input, GST_MAP_READ)) {
        GST_ELEMENT_ERROR(transform, STREAM, FAILED, ("zlk: an input buffer could not be mapped"), (nullptr));
        return GST_FLOW_ERROR;
    }
    GstVideoFrame in = source;
    if (conversion.in) {
        if (!gst_video_frame_map(&in, &conversion.bgra, conversion.scratch, GST_MAP_READWRITE)) {
            gst_video_frame_unmap(&source);
            GST_ELEMENT_ERROR(transform, STREAM, FAILED, ("zlk: a conversion buffer could not be mapped"), (nullptr));
            return GST_FLOW_ERROR;
        }
        gst_video_converter_frame(conversion.in, &source, &in);
    }
    const auto unmapInputs = [&] {
        if (conversion.in) gst_video_frame_unmap(&in);
        gst_video_frame_unmap(&source);
    };
    zlk::platform::Owned<zlk::IFrame> result;
    const zlk::ResultCode code = state.session->run(state.format, state.fullRange, GST_VIDEO_FRAME_WIDTH(&in),
                                                    GST_VIDEO_FRAME_HEIGHT(&in), planesOf(&in), result);
    if (code != zlk::ResultCode::ok && code != zlk::ResultCode::nothingToProcess) {
        const std::string why = state.session->reason();
        GST_ELEMENT_ERROR(transform, LIBRARY, FAILED,
                          ("zlk: processing a %dx%d %s frame failed: %s%s%s", GST_VIDEO_FRAME_WIDTH(&in),
                           GST_VIDEO_FRAME_HEIGHT(&in), gst_video_format_to_string(GST_VIDEO_FRAME_FORMAT(&in)),
                           zlk::platform::describe(code).c_str(), why.empty() ? "" : ": ", why.c_str()),
                          (nullptr));
        unmapInputs();
        return GST_FLOW_ERROR;
    }
    if (code == zlk::ResultCode::ok) {
        state.passThroughSaid = false;
    } else if (!state.passThroughSaid) {
        GST_INFO_OBJECT(transform, "no effect is enabled: frames pass through unchanged");
        state.passThroughSaid = true;
    }
    if (code == zlk::ResultCode::ok && !conversion.in) {
        if (GstBuffer* wrapped = wrapResult(result, filter->out_info)) {
            unmapInputs();
            *output = wrapped;
            return GST_BASE_TRANSFORM_GET_CLASS(transform)->copy_metadata(transform, input, wrapped) ? GST_FLOW_OK
                                                                                                     : GST_FLOW_ERROR;
        }
    }

    GstFlowReturn flow =
        GST_BASE_TRANSFORM_CLASS(gst_zlk_effects_parent_class)->prepare_output_buffer(transform, input, output);
    GstVideoFrame out;
    if (flow == GST_FLOW_OK && !gst_video_frame_map(&out, &filter->out_info, *output, GST_MAP_WRITE)) {
        GST_ELEMENT_ERROR(transform, STREAM, FAILED, ("zlk: an output buffer could not be mapped"), (nullptr));
        flow = GST_FLOW_ERROR;
    } else if (flow == GST_FLOW_OK) {
        bool copied = false;
        if (code != zlk::ResultCode::ok) {
            copied = gst_video_frame_copy(&out, &source) != FALSE;
        } else if (conversion.in) {
            // The result into the BGRA picture the input was converted into, and from there back.
            copied = zlk::platform::EffectSession::copyOut(*result, planesOf(&in)) == zlk::ResultCode::ok;
            if (copied) gst_video_converter_frame(conversion.out, &in, &out);
        } else {
            copied = zlk::platform::EffectSession::copyOut(*result, planesOf(&out)) == zlk::ResultCode::ok;
        }
        gst_video_frame_unmap(&out);
        if (!copied) {
            GST_ELEMENT_ERROR(transform, LIBRARY, FAILED, ("zlk: the library's result could not be read"), (nullptr));
            flow = GST_FLOW_ERROR;
        }
    }
    unmapInputs();
    return flow;
}

// The picture is already in the output buffer (prepareOutputBuffer).
GstFlowReturn transformFrame(GstVideoFilter*, GstVideoFrame*, GstVideoFrame*) { return GST_FLOW_OK; }

// Every property can be changed while playing; the next frame picks it up. Levels can also be
// driven by a GstController (ramps, keyframes), taking their value for each frame's time.
constexpr auto kPropertyFlags =
    static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING);
constexpr auto kLevelFlags = static_cast<GParamFlags>(kPropertyFlags | GST_PARAM_CONTROLLABLE);

void install(GObjectClass* klass, guint id, GParamSpec* spec) {
    propertySpecs[id] = spec;
    g_object_class_install_property(klass, id, spec);
}

// A level property with the range, default and help text of the library's level table. An effect
// switch starts at -1 (off) and takes -1 to turn the effect off; a parameter starts at its default.
// The blurb is kept for the life of the process, as G_PARAM_STATIC_STRINGS asks.
void installLevel(GObjectClass* klass, guint id, const char* name, zlk::effects::Effect effect, bool isSwitch) {
    static std::deque<std::string> blurbs;
    const zlk::effects::LevelRow& row = zlk::effects::levelRow(effect);
    std::ostringstream blurb;
    blurb << row.help << "; " << row.levelName << " " << row.min << ".." << row.max;
    if (row.gpuOnly) blurb << " (backend=gpu)";
    if (isSwitch) blurb << "; -1 turns it off";
    const char* text = blurbs.emplace_back(blurb.str()).c_str();
    const double minimum = isSwitch ? zlk::platform::kOff : row.min;
    const double fallback = isSwitch ? zlk::platform::kOff : row.defaultLevel;
    install(klass, id, g_param_spec_double(name, name, text, minimum, row.max, fallback, kLevelFlags));
}

void installString(GObjectClass* klass, guint id, const char* name, const char* blurb) {
    install(klass, id, g_param_spec_string(name, name, blurb, nullptr, kPropertyFlags));
}

void installSwitch(GObjectClass* klass, guint id, const char* name, const char* blurb) {
    install(klass, id, g_param_spec_boolean(name, name, blurb, FALSE, kPropertyFlags));
}

}  // namespace

static void gst_zlk_effects_class_init(GstZlkEffectsClass* klass) {
    GObjectClass* object = G_OBJECT_CLASS(klass);
    object->set_property = setProperty;
    object->get_property = getProperty;
    object->finalize = finalize;

    using zlk::effects::Effect;
    installLevel(object, PROP_BLUR, "blur", Effect::blur, true);
    installString(object, PROP_REPLACE, "replace", "Image file shown behind the person; unset turns replacement off");
    installSwitch(object, PROP_REMOVE, "remove",
                  "Make the background transparent (alpha = the person's matte; BGRA and RGBA only); "
                  "replace wins when both are set");
    installLevel(object, PROP_DENOISE, "denoise", Effect::denoise, true);
    installSwitch(object, PROP_DENOISE_WITH_FACE, "denoise-with-face", "Denoise the person too");
    installLevel(object, PROP_BEAUTIFY, "beautify", Effect::beautification, true);
    installString(object, PROP_COLOR, "color",
                  "Colour correction: 'auto', a .cube table or a reference image; unset turns it off");
    installLevel(object, PROP_COLOR_POWER, "color-power", Effect::colorCorrection, false);
    installLevel(object, PROP_ZOOM, "zoom", Effect::smartZoom, true);
    installLevel(object, PROP_LOW_LIGHT, "low-light", Effect::lowLight, true);
    installLevel(object, PROP_SHARPEN, "sharpen", Effect::sharpening, true);
    install(object, PROP_BACKEND,
            g_param_spec_enum("backend", "backend", "Engine that does the pixel work", backendEnumType(),
                              static_cast<gint>(zlk::Backend::cpu), kPropertyFlags));
    install(object, PROP_PRESET,
            g_param_spec_int("preset", "preset", "Segmentation quality/speed tier 0..3 (1 is the recommended one)", 0,
                             3, 1, kPropertyFlags));

    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    gst_element_class_set_static_metadata(element, "zlk video effects", "Filter/Effect/Video",
                                          "Background blur, replacement, removal and denoise, beautification, colour "
                                          "correction, smart zoom, low-light adjustment and sharpening on live video",
                                          "zlk developers");
    gst_element_class_add_static_pad_template(element, &sinkTemplate);
    gst_element_class_add_static_pad_template(element, &sourceTemplate);
    gst_type_mark_as_plugin_api(backendEnumType(), static_cast<GstPluginAPIFlags>(0));

    GstBaseTransformClass* transform = GST_BASE_TRANSFORM_CLASS(klass);
    transform->start = start;
    transform->stop = stop;
    transform->query = query;
    transform->accept_caps = acceptCaps;
    transform->transform_caps = transformCaps;
    transform->before_transform = beforeTransform;
    transform->prepare_output_buffer = prepareOutputBuffer;
    GstVideoFilterClass* filter = GST_VIDEO_FILTER_CLASS(klass);
    filter->set_info = setInfo;
    filter->transform_frame = transformFrame;
}

static void gst_zlk_effects_init(GstZlkEffects* self) { self->state = new ElementState(); }

gboolean zlk_effects_element_register(GstPlugin* plugin) {
    GST_DEBUG_CATEGORY_INIT(zlk_effects_debug, "zlkeffects", 0, "zlk video effects");
    return gst_element_register(plugin, "zlkeffects", GST_RANK_NONE, gst_zlk_effects_get_type());
}
