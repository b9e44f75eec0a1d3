// The zlk GStreamer plugin: one element, zlkeffects.
#include "zlk_effects_element.h"

#ifndef PACKAGE
// GST_PLUGIN_DEFINE needs PACKAGE; the guard lets a value from the build win.
#define PACKAGE "zlk"
#endif

// Passes a failed registration on as FALSE, so GStreamer does not load the plugin.
static gboolean plugin_init(GstPlugin* plugin) { return zlk_effects_element_register(plugin); }

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, zlk,
                  "Real-time video effects: background blur, replacement, removal and denoise, "
                  "beautification, colour correction, smart zoom, low-light adjustment and sharpening",
                  plugin_init, ZLK_PLUGIN_VERSION, "Apache 2.0", "zlk", "zlk")
