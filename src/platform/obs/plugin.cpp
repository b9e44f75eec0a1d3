// The OBS module: zlk-obs.so, which OBS loads from its plugin folders.
#include <obs-module.h>

#include "zlk_effects_filter.h"

OBS_DECLARE_MODULE()

MODULE_EXPORT const char* obs_module_name(void) { return "zlk"; }

MODULE_EXPORT const char* obs_module_description(void) {
    return "zlk video effects: background blur, replacement, removal and denoise, skin smoothing, colour "
           "correction, low-light adjustment, smart zoom and sharpening on camera and media sources";
}

bool obs_module_load(void) {
    zlk_effects_filter_register();
    return true;
}
