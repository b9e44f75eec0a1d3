// The filter's settings as OBS stores them, and what they ask of the library. Each levelled effect
// is a checkable group holding its level, so a switched-off effect keeps the level it had; the
// keys follow the GStreamer element's property names.
#pragma once

#include <obs-module.h>

#include "effect_session.h"

namespace zlk::platform::obs {

// Defaults of the levels: the library's own, and 0.5 for blur, whose power has none there.
void setDefaults(obs_data_t* settings);

// The properties dialog.
obs_properties_t* makeProperties();

// What the stored settings ask for: an effect switched off (or replacement with no picture, colour
// from a file with no file) has its level at kOff or its text empty.
platform::EffectSettings effectSettingsFrom(obs_data_t* settings);

}  // namespace zlk::platform::obs
