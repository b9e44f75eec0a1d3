// "zlk effects": the library's effects as an OBS filter on a video source (an asynchronous one,
// such as a camera or a media source, whose frames reach the filter in memory).
#pragma once

#include <obs-module.h>

// Registers the filter with OBS (from obs_module_load).
void zlk_effects_filter_register();
