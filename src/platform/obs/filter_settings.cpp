/*
 * Turns one set of OBS settings keys into defaults, a dialog and the EffectSettings the library is
 * asked for. The levelled effects are rows of one table, which setDefaults and effectSettingsFrom
 * loop over and makeProperties picks from by key. The remaining settings (replacement, removal,
 * colour correction, engine and preset) are written out by hand in these functions, so a key
 * changed in one place has to be changed in the others. Slider ranges and default levels are
 * looked up in the library's level table rather than repeated here.
 */
#include "filter_settings.h"

#include <string>

namespace zlk::platform::obs {
namespace {

using platform::EffectSettings;
using platform::kOff;

// What the library's picture decoder reads: JPEG, PNG, BMP, WebP and PNM (not TIFF, GIF or the
// like, which it refuses).
constexpr const char* kPictureFiles =
    "Pictures (*.jpg *.jpeg *.png *.bmp *.webp *.pnm *.ppm *.pgm *.pbm);;All files (*)";
constexpr const char* kTableFiles = "Colour tables (*.cube);;All files (*)";

using effects::Effect;

// A levelled effect: the group's switch, the level inside it and what they are called. Range,
// default and whether only the GPU engine has it come from the library's level table.
struct Level {
    Effect effect;
    // Both the settings key of the switch and the name of the checkable group: OBS stores a
    // checkable group's tick as a bool under the group's own name.
    const char* on;
    const char* level;
    const char* title;
    const char* levelTitle;
    // The member that receives the level, so that effectSettingsFrom can fill all the rows' fields
    // in one loop.
    double EffectSettings::*field;
};

// The on and level texts are keys in users' saved settings; renaming one makes OBS fall back to
// the default for it. The row order does not set the dialog's order, but the first row is also
// what level() returns for an unknown key.
constexpr Level kLevels[] = {
    {Effect::blur, "blur", "blur_power", "Background blur", "Power", &EffectSettings::blur},
    {Effect::denoise, "denoise", "denoise_power", "Background denoise", "Power", &EffectSettings::denoise},
    {Effect::beautification, "beautify", "beautify_level", "Skin smoothing", "Level", &EffectSettings::beautify},
    {Effect::lowLight, "low_light", "low_light_power", "Low-light adjustment", "Power", &EffectSettings::lowLight},
    {Effect::smartZoom, "zoom", "zoom_level", "Smart zoom (keeps the face framed)", "Level (1 = tightest)",
     &EffectSettings::zoom},
    {Effect::sharpening, "sharpen", "sharpen_power", "Sharpening", "Power", &EffectSettings::sharpen},
};

// Finds a row by its switch key, comparing the text and not the pointers. It returns a reference,
// so an unknown key has to yield some row: it gets blur's, with no error.
const Level& level(const char* on) {
    for (const Level& entry : kLevels)
        if (std::string(entry.on) == on) return entry;
    return kLevels[0];
}

// The group's title, naming the engine when only the GPU one has the effect.
std::string title(const Level& entry) {
    return std::string(entry.title) + (effects::levelRow(entry.effect).gpuOnly ? " (GPU engine)" : "");
}

// Attaches the group while it is still empty and returns it to be filled. The parent keeps the
// pointer, so controls added later still show up inside, and it frees the group with itself.
obs_properties_t* addGroup(obs_properties_t* properties, const char* name, const char* title) {
    obs_properties_t* group = obs_properties_create();
    obs_properties_add_group(properties, name, title, OBS_GROUP_CHECKABLE, group);
    return group;
}

// Takes an Effect instead of a Level so that colour correction, which has a strength but no row in
// kLevels, can use it too.
void addSlider(obs_properties_t* group, const char* name, const char* description, Effect effect) {
    const effects::LevelRow& row = effects::levelRow(effect);
    obs_properties_add_float_slider(group, name, description, row.min, row.max, 0.01);
}

void addLevel(obs_properties_t* group, const Level& entry) {
    addSlider(group, entry.level, entry.levelTitle, entry.effect);
}

// Returns the group so that a caller can put more controls beside the level, as makeProperties
// does for denoise.
obs_properties_t* addLevelGroup(obs_properties_t* properties, const Level& entry) {
    obs_properties_t* group = addGroup(properties, entry.on, title(entry).c_str());
    addLevel(group, entry);
    return group;
}

// Only the file field the chosen colour source uses is shown.
bool colorSourceChanged(obs_properties_t* properties, obs_property_t*, obs_data_t* settings) {
    const std::string source = obs_data_get_string(settings, "color_source");
    // The file fields sit inside the colour group, and obs_properties_get searches groups as well.
    // With "auto" neither comparison holds, so both fields are hidden.
    if (obs_property_t* table = obs_properties_get(properties, "color_table"))
        obs_property_set_visible(table, source == "table");
    if (obs_property_t* reference = obs_properties_get(properties, "color_reference"))
        obs_property_set_visible(reference, source == "reference");
    // True tells OBS to redraw the dialog, without which the changed visibility would not show.
    return true;
}

}  // namespace

// A default is used only where the user has stored no value, so calling this never overwrites a
// choice. The file paths get no default and read as empty text until one is picked.
void setDefaults(obs_data_t* settings) {
    for (const Level& entry : kLevels) {
        obs_data_set_default_bool(settings, entry.on, false);
        obs_data_set_default_double(settings, entry.level, effects::defaultLevel(entry.effect));
    }
    obs_data_set_default_bool(settings, "replace", false);
    obs_data_set_default_bool(settings, "remove", false);
    obs_data_set_default_bool(settings, "denoise_with_face", false);
    obs_data_set_default_bool(settings, "color", false);
    obs_data_set_default_string(settings, "color_source", "auto");
    obs_data_set_default_double(settings, "color_power", effects::defaultLevel(Effect::colorCorrection));
    obs_data_set_default_string(settings, "backend", "cpu");
    obs_data_set_default_int(settings, "preset", 1);
}

obs_properties_t* makeProperties() {
    obs_properties_t* properties = obs_properties_create();

    // In each list entry the first text is the label shown and the second the value stored.
    // effectSettingsFrom compares the stored value, so labels can be reworded freely but values
    // cannot.
    obs_property_t* backend =
        obs_properties_add_list(properties, "backend", "Engine", OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
    obs_property_list_add_string(backend, "CPU (real time at 720p; no denoise or skin smoothing)", "cpu");
    obs_property_list_add_string(backend, "GPU (every effect; several times slower)", "gpu");
    obs_property_t* preset = obs_properties_add_int_slider(properties, "preset", "Segmentation preset", 0, 3, 1);
    obs_property_set_long_description(preset,
                                      "Quality/speed tier of the person's outline: 0 fastest, 3 finest; "
                                      "1 is the recommended one");

    addLevelGroup(properties, level("blur"));

    obs_properties_t* replace = addGroup(properties, "replace", "Background replacement");
    obs_properties_add_path(replace, "replace_file", "Picture", OBS_PATH_FILE, kPictureFiles, nullptr);
    obs_property_t* remove = obs_properties_add_bool(properties, "remove", "Background removal (transparent)");
    obs_property_set_long_description(remove,
                                      "The background becomes transparent (BGRA and RGBA sources; "
                                      "replacement wins when both are on)");

    obs_properties_t* denoise = addLevelGroup(properties, level("denoise"));
    obs_properties_add_bool(denoise, "denoise_with_face", "Denoise the person too");
    addLevelGroup(properties, level("beautify"));

    obs_properties_t* color = addGroup(properties, "color", "Colour correction");
    obs_property_t* source =
        obs_properties_add_list(color, "color_source", "From", OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
    obs_property_list_add_string(source, "Automatic", "auto");
    obs_property_list_add_string(source, "A .cube colour table", "table");
    obs_property_list_add_string(source, "A reference picture whose look is matched", "reference");
    obs_property_set_modified_callback(source, colorSourceChanged);
    obs_properties_add_path(color, "color_table", "Colour table", OBS_PATH_FILE, kTableFiles, nullptr);
    obs_properties_add_path(color, "color_reference", "Reference picture", OBS_PATH_FILE, kPictureFiles, nullptr);
    addSlider(color, "color_power", "Strength", Effect::colorCorrection);

    // These come after colour correction, which has no row in the table, so the dialog names its
    // rows one by one instead of looping over kLevels.
    for (const char* name : {"low_light", "zoom", "sharpen"}) addLevelGroup(properties, level(name));
    return properties;
}

EffectSettings effectSettingsFrom(obs_data_t* settings) {
    EffectSettings wanted;
    // With blur unticked and blur_power at 0.7, blur becomes kOff while 0.7 stays stored; ticking
    // the group again brings 0.7 back.
    for (const Level& entry : kLevels)
        wanted.*entry.field = obs_data_get_bool(settings, entry.on) ? obs_data_get_double(settings, entry.level) : kOff;
    if (obs_data_get_bool(settings, "replace")) wanted.replace = obs_data_get_string(settings, "replace_file");
    // Passed on even when a replacement picture is set too; the filter treats the frame as
    // transparent only when the applied replacement is empty.
    wanted.remove = obs_data_get_bool(settings, "remove");
    wanted.denoiseWithFace = obs_data_get_bool(settings, "denoise_with_face");
    if (obs_data_get_bool(settings, "color")) {
        // One text carries either a file path or the word "auto". A file source with no file
        // chosen gives empty text, not "auto", so it does not turn into automatic correction; an
        // unknown source does.
        const std::string source = obs_data_get_string(settings, "color_source");
        wanted.color = source == "table"       ? obs_data_get_string(settings, "color_table")
                       : source == "reference" ? obs_data_get_string(settings, "color_reference")
                                               : "auto";
    }
    // Read whether or not colour correction is on, because the empty text above, not the power, is
    // what marks it as off.
    wanted.colorPower = obs_data_get_double(settings, "color_power");
    // Only the exact text "gpu" selects the GPU engine; anything else, a missing value included,
    // means the CPU.
    wanted.backend = static_cast<int32_t>(
        std::string(obs_data_get_string(settings, "backend")) == "gpu" ? Backend::gpu : Backend::cpu);
    wanted.preset = static_cast<int32_t>(obs_data_get_int(settings, "preset"));
    return wanted;
}

}  // namespace zlk::platform::obs
