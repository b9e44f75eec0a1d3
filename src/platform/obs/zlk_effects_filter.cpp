// OBS calls update() from the interface thread and filter_video() from its video thread. The
// settings are kept under a lock; the video thread copies them when they changed since the last
// frame and the EffectSession brings the library's pipeline to them, so the pipeline is only ever
// used from the video thread (after create()).
#include "zlk_effects_filter.h"

#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "filter_settings.h"
#include "frame_io.h"

namespace {

using zlk::platform::EffectSession;
using zlk::platform::EffectSettings;
using zlk::platform::obs::FrameOutcome;

struct Filter {
    obs_source_t* context = nullptr;

    std::mutex mutex;
    EffectSettings settings;  // guarded by mutex
    uint64_t version = 1;     // bumped by every update; guarded by mutex

    // Video thread only.
    std::unique_ptr<EffectSession> session;
    uint64_t appliedVersion = 0;
    bool transparent = false;  // background removal is on (and replacement off)
    zlk::platform::obs::FrameScratch scratch;
    std::set<std::string> said;  // problems logged since the settings last changed

    // Logs a problem once until the settings change, naming the filter and its source.
    void say(int level, const std::string& problem) {
        if (problem.empty() || !said.insert(problem).second) return;
        const char* filterName = context ? obs_source_get_name(context) : nullptr;
        obs_source_t* parent = context ? obs_filter_get_parent(context) : nullptr;
        const char* sourceName = parent ? obs_source_get_name(parent) : nullptr;
        blog(level, "[zlk effects] '%s' on '%s': %s", filterName ? filterName : "zlk effects",
             sourceName ? sourceName : "no source", problem.c_str());
    }
};

const char* name(void*) { return "zlk effects"; }

void update(void* data, obs_data_t* settings) {
    auto* filter = static_cast<Filter*>(data);
    EffectSettings wanted = zlk::platform::obs::effectSettingsFrom(settings);
    const std::lock_guard<std::mutex> lock(filter->mutex);
    filter->settings = std::move(wanted);
    ++filter->version;
}

// The pipeline (and the models it loads) is made with the filter; a library that cannot start
// leaves the filter passing frames through, with the reason in the log.
void* create(obs_data_t* settings, obs_source_t* context) {
    auto* filter = new (std::nothrow) Filter();
    if (!filter) return nullptr;
    filter->context = context;
    try {
        filter->session = std::make_unique<EffectSession>();
    } catch (const std::bad_alloc&) {
        blog(LOG_ERROR, "[zlk effects] out of memory making the pipeline");
    }
    if (filter->session && !filter->session->started()) {
        blog(LOG_ERROR, "[zlk effects] %s", filter->session->startError().c_str());
        filter->session.reset();
    }
    update(filter, settings);
    return filter;
}

void destroy(void* data) { delete static_cast<Filter*>(data); }

void defaults(obs_data_t* settings) { zlk::platform::obs::setDefaults(settings); }

obs_properties_t* properties(void*) { return zlk::platform::obs::makeProperties(); }

// The frame is processed in place and handed back; whatever goes wrong, OBS still gets the frame
// (unchanged) and the log says why once.
obs_source_frame* filterVideo(void* data, obs_source_frame* frame) {
    auto* filter = static_cast<Filter*>(data);
    if (!filter->session || !frame) return frame;
    std::unique_lock<std::mutex> lock(filter->mutex);
    if (filter->version != filter->appliedVersion) {
        const EffectSettings wanted = filter->settings;
        filter->appliedVersion = filter->version;
        lock.unlock();
        filter->said.clear();
        for (const std::string& refused : filter->session->apply(wanted)) filter->say(LOG_WARNING, refused);
        const EffectSettings& applied = filter->session->applied();
        filter->transparent = applied.remove && applied.replace.empty();
    } else {
        lock.unlock();
    }
    if (filter->transparent && !zlk::platform::obs::carriesAlpha(frame->format))
        filter->say(LOG_WARNING, std::string("background removal needs BGRA, BGRX or RGBA frames, and this source "
                                             "sends ") +
                                     get_video_format_name(frame->format) +
                                     ": the background stays (choose an RGB format in the source's properties)");
    const zlk::platform::obs::FrameResult result =
        zlk::platform::obs::processFrame(*filter->session, *frame, filter->transparent, filter->scratch);
    if (result.outcome == FrameOutcome::failed) filter->say(LOG_WARNING, result.problem);
    if (result.outcome == FrameOutcome::unsupportedFormat) filter->say(LOG_WARNING, result.problem);
    return frame;
}

}  // namespace

void zlk_effects_filter_register() {
    obs_source_info info = {};
    info.id = "zlk_effects_filter";
    info.type = OBS_SOURCE_TYPE_FILTER;
    info.output_flags = OBS_SOURCE_ASYNC_VIDEO;
    info.get_name = name;
    info.create = create;
    info.destroy = destroy;
    info.update = update;
    info.get_defaults = defaults;
    info.get_properties = properties;
    info.filter_video = filterVideo;
    obs_register_source(&info);
}
