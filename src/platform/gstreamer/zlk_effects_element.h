// zlkeffects: a GStreamer video filter that runs zlk's effects on BGRA, RGBA and NV12 frames.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

// Registers the element with a plugin (the plugin module), or with nullptr for an application
// or test that links the element in and registers it itself.
gboolean zlk_effects_element_register(GstPlugin* plugin);

G_END_DECLS
