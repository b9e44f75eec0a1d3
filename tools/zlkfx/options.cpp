/*
 * Holds the option table and the code that reads it: rows for effect levels are built at compile
 * time from the library's level table, the others are written out by hand. parseCommandLine walks
 * argv once, finds each option's row, settles its value, passes it to checkValue and stores it as
 * text in a CommandLine; rules that involve two options wait until the walk is over. Values stay
 * strings, so CommandLine::value and number look up defaults and convert on each call. helpText
 * prints the same rows between paragraphs of hand-written prose. The table is constant, and a
 * failed parse comes back as an empty result plus a message in `error`.
 */
#include "options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace zlkfx {
namespace {

// Fillers for rows without a range. checkValue reads min and max only for the number and integer
// kinds, so the zeros have no effect elsewhere; a numeric row left with both would accept nothing
// but 0.
constexpr double kNoMin = 0;
constexpr double kNoMax = 0;

using zlk::effects::Effect;

// Text made at compile time, for what the option table says of the library's levels.
struct Text {
    // A fixed array, because a constexpr variable cannot keep heap memory. The appends do not test
    // the bound themselves: while a constant is being evaluated, a write past the 112th character
    // is not a constant expression and stops the build. There is no promise of a terminating zero,
    // so readers go through view(), which uses `size`.
    char chars[112]{};
    size_t size = 0;

    constexpr Text& operator<<(std::string_view part) {
        for (const char c : part) chars[size++] = c;
        return *this;
    }
    // A level with up to six decimals, trailing zeros dropped: 0.5, 1, 0.405405.
    constexpr Text& operator<<(double value) {
        // Works in whole millionths, so the remaining steps are exact integer arithmetic. Adding
        // 0.5 before the cast rounds to nearest for values of zero and above, the only ones this
        // handles: 0.405405 becomes 405405, with a whole part of 0.
        auto millionths = static_cast<long>(value * 1e6 + 0.5);
        const long whole = millionths / 1000000;
        millionths %= 1000000;
        char digits[8]{};
        int count = 0;
        long rest = whole;
        // Digits come out lowest first and are then copied in reverse. A do-while is needed so
        // that a whole part of 0 still yields one digit, giving 0.5 rather than .5.
        do {
            digits[count++] = static_cast<char>('0' + rest % 10);
            rest /= 10;
        } while (rest > 0);
        while (count > 0) chars[size++] = digits[--count];
        if (millionths == 0) return *this;
        chars[size++] = '.';
        // Stopping when nothing remains is what drops trailing zeros, while zeros in between are
        // kept. For 0.05 there are 50000 millionths: the unit 100000 gives 0, the unit 10000 gives
        // 5 and leaves 0, so the text ends as 0.05.
        for (long unit = 100000; millionths > 0; unit /= 10) {
            chars[size++] = static_cast<char>('0' + millionths / unit);
            millionths %= unit;
        }
        return *this;
    }
    constexpr std::string_view view() const { return {chars, size}; }
};

constexpr Text levelDefault(Effect effect) { return Text() << zlk::effects::defaultLevel(effect); }

// The level's name as the help text shows values: POWER, LEVEL.
constexpr Text metavar(Effect effect) {
    Text out;
    // Upper-cases by ASCII arithmetic, since the standard toupper cannot run at compile time here.
    // Characters outside a..z are copied unchanged.
    for (const char c : zlk::effects::levelRow(effect).levelName)
        out.chars[out.size++] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    return out;
}

// "blur the background; POWER 0..1"
constexpr Text levelHelp(Effect effect) {
    // The metavar text is a temporary, but it lives until the end of the whole expression and its
    // characters are copied by the append, so the view of it is good for long enough.
    const zlk::effects::LevelRow& row = zlk::effects::levelRow(effect);
    return Text() << row.help << "; " << metavar(effect).view() << " " << row.min << ".." << row.max;
}

// OptionRow holds string_views, so the text behind them must outlive levelOption. Each
// instantiation of these variable templates is a constant with static lifetime; a view of a Text
// local to the function would dangle.
template <Effect E>
constexpr Text kLevelDefault = levelDefault(E);
template <Effect E>
constexpr Text kMetavar = metavar(E);
template <Effect E>
constexpr Text kLevelHelp = levelHelp(E);

// An effect whose value is one of the library's levels: range, default, help and the engines that
// have it come from the library's table.
template <Effect E>
constexpr OptionRow levelOption(Group group, std::string_view name, std::string_view needs = "") {
    // The group also decides whether the value is optional: an effect such as --blur may stand
    // alone and take its default, while a parameter such as --color-power must be given a value. A
    // non-empty `needs` names the option that parseCommandLine then requires beside it.
    const zlk::effects::LevelRow& row = zlk::effects::levelRow(E);
    return {name,
            0,
            group,
            ValueKind::number,
            group == Group::effect,
            kMetavar<E>.view(),
            row.min,
            row.max,
            kLevelDefault<E>.view(),
            "",
            row.gpuOnly ? kGpu : kBothBackends,
            needs,
            kLevelHelp<E>.view()};
}

// Effect parameters are the library's levels, with its defaults; blur's default is the one its
// table gives, though the library has none (blur's power is an argument of enableBlurBackground).
constexpr OptionRow kOptions[] = {
    // name, short, group, kind, optional value, metavar, min, max, default, choices, backends, needs, help
    levelOption<Effect::blur>(Group::effect, "blur"),
    {"replace", 0, Group::effect, ValueKind::file, false, "IMAGE", kNoMin, kNoMax, "", "", kBothBackends, "",
     "replace the background with IMAGE (scaled to cover the frame)"},
    {"remove", 0, Group::effect, ValueKind::none, false, "", kNoMin, kNoMax, "", "", kBothBackends, "",
     "remove the background: it becomes transparent (alpha = the person's matte)"},
    levelOption<Effect::denoise>(Group::effect, "denoise"),
    {"denoise-with-face", 0, Group::parameter, ValueKind::none, false, "", kNoMin, kNoMax, "", "", kGpu, "denoise",
     "denoise the person too (with --denoise)"},
    levelOption<Effect::beautification>(Group::effect, "beautify"),
    {"color", 0, Group::effect, ValueKind::text, false, "SOURCE", kNoMin, kNoMax, "", "", kBothBackends, "",
     "colour correction: 'auto', a .cube table, or a reference IMAGE whose look is matched"},
    levelOption<Effect::colorCorrection>(Group::parameter, "color-power", "color"),
    levelOption<Effect::smartZoom>(Group::effect, "zoom"),
    levelOption<Effect::lowLight>(Group::effect, "low-light"),
    levelOption<Effect::sharpening>(Group::effect, "sharpen"),

    {"backend", 'b', Group::engine, ValueKind::choice, false, "ENGINE", kNoMin, kNoMax, "cpu", "cpu|gpu", kNoBackend,
     "", "engine that does the pixel work"},
    {"preset", 0, Group::engine, ValueKind::integer, false, "N", 0, 3, "1", "", kNoBackend, "",
     "segmentation quality/speed tier 0..3 (1 is the recommended one)"},
    {"format", 0, Group::engine, ValueKind::choice, false, "PIXELS", kNoMin, kNoMax, "bgra", "bgra|rgba|nv12",
     kNoBackend, "", "pixel format the frames are handed to the library in (rgba as pixel buffers)"},
    {"rotate", 0, Group::engine, ValueKind::choice, false, "DEGREES", kNoMin, kNoMax, "0", "0|90|180|270", kNoBackend,
     "", "turn the input clockwise before processing (the output stays turned)"},

    {"camera", 0, Group::output, ValueKind::text, false, "DEVICE", kNoMin, kNoMax, "", "", kNoBackend, "",
     "read live frames from a camera (e.g. /dev/video0) instead of INPUT, until Ctrl-C or --max-frames; "
     "needs -o or --show"},
    {"show", 0, Group::output, ValueKind::none, false, "", kNoMin, kNoMax, "", "", kNoBackend, "",
     "show each result in a window as it is made (q or Esc stops; needs a display)"},
    {"output", 'o', Group::output, ValueKind::path, false, "PATH", kNoMin, kNoMax, "", "", kNoBackend, "",
     "where to write: an image, a video, or a directory (pictures keep their names, video frames are numbered)"},
    {"matte", 0, Group::output, ValueKind::none, false, "", kNoMin, kNoMax, "", "", kNoBackend, "",
     "write the person's matte instead of the picture, as grey (white: the person; black: the background), "
     "a picture or a video"},
    {"picture-format", 'f', Group::output, ValueKind::choice, false, "FORMAT", kNoMin, kNoMax, "", "png|jpg|bmp|ppm",
     kNoBackend, "",
     "the format of a picture written to standard output (-o -); without it the input's own (png when "
     "zlkfx does not write that)"},
    {"compare", 0, Group::output, ValueKind::path, false, "FILE.png", kNoMin, kNoMax, "", "", kNoBackend, "",
     "also write a side-by-side before/after picture (first frame of a video)"},
    {"contact-sheet", 0, Group::output, ValueKind::path, false, "FILE", kNoMin, kNoMax, "", "", kNoBackend, "",
     "photo only: apply each effect the engine has, one at a time, into one labelled picture"},
    {"overwrite", 'y', Group::output, ValueKind::none, false, "", kNoMin, kNoMax, "", "", kNoBackend, "",
     "replace outputs that exist (without -y or -n zlkfx asks on a terminal, and otherwise refuses)"},
    {"no-overwrite", 'n', Group::output, ValueKind::none, false, "", kNoMin, kNoMax, "", "", kNoBackend, "",
     "never replace an output that exists: refuse instead"},
    {"max-frames", 0, Group::output, ValueKind::integer, false, "N", 1, 1e9, "", "", kNoBackend, "",
     "stop after N frames of a video or image sequence"},
    {"stats", 0, Group::output, ValueKind::none, false, "", kNoMin, kNoMax, "", "", kNoBackend, "",
     "print per-frame processing time percentiles: wall, and CPU of the calling thread and of the process"},

    {"quiet", 'q', Group::general, ValueKind::none, false, "", kNoMin, kNoMax, "", "", kNoBackend, "",
     "print only errors and warnings: no progress, no summary of what was written"},
    {"loglevel", 0, Group::general, ValueKind::choice, false, "LEVEL", kNoMin, kNoMax, "", "error|warning|info|debug",
     kNoBackend, "",
     "also print the library's own messages of LEVEL and above as they come (without it they show only as the "
     "reason for a refusal)"},
    {"help", 'h', Group::general, ValueKind::none, false, "", kNoMin, kNoMax, "", "", kNoBackend, "", "show this help"},
    {"version", 0, Group::general, ValueKind::none, false, "", kNoMin, kNoMax, "", "", kNoBackend, "",
     "show the version (--stats names the gpu engine's compute device)"},
};

// Returns views into `text`, which must therefore outlive the result. There is at least one part:
// text without the separator comes back whole, and empty text gives one empty part. Empty parts
// are kept, so a trailing separator adds one at the end.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        const size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        // When the separator is the last character, start equals the text's size; find then
        // reports nothing and substr still accepts that position, giving the final empty part.
        start = end + 1;
    }
}

// Accepts a number only when it fills the whole text, so "0.7x", "" and " 1" are refused, and so
// is "+1", because from_chars takes no leading plus. The decimal sign is a point whatever the
// locale.
std::optional<double> parseNumber(std::string_view text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars also reads "inf" and "nan". They must go here, because a NaN would pass the range
    // test in checkValue: both of its comparisons are false for it.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Uses the stream's default of six significant digits, for use in messages: 0.7 stays 0.7, while
// 1e9 is shown as 1e+09.
std::string formatNumber(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// Checks one value against its row; returns the problem, or "" when the value is good.
std::string checkValue(const OptionRow& row, const std::string& value) {
    // Messages name the long option even when the short form was typed, so -b with a bad word is
    // reported as --backend.
    const std::string option = "--" + std::string(row.name);
    switch (row.kind) {
        case ValueKind::none: return "";
        case ValueKind::number:
        case ValueKind::integer: {
            const std::optional<double> number = parseNumber(value);
            if (!number) return option + " needs a number, not '" + value + "'";
            // The test is on the value, not the spelling, so "2.0" and "1e2" count as whole
            // numbers. Whoever needs the integer must convert the stored text through the same
            // number parser.
            if (row.kind == ValueKind::integer && std::floor(*number) != *number)
                return option + " needs a whole number, not '" + value + "'";
            // Both ends are allowed. With --max-frames, whose range starts at 1, 1 passes and 0 is
            // refused; with --preset, 3 passes and 4 does not.
            if (*number < row.min || *number > row.max)
                return option + " must be within " + formatNumber(row.min) + ".." + formatNumber(row.max) + ", not " +
                       value;
            return "";
        }
        case ValueKind::choice:
            // Compares with each word separately, so a fragment such as "pu" or the whole list
            // "cpu|gpu" does not match. Case counts: "GPU" is refused.
            for (std::string_view choice : split(row.choices, '|'))
                if (choice == value) return "";
            return option + " must be one of " + std::string(row.choices) + ", not '" + value + "'";
        case ValueKind::file: {
            // The wording is compared below to choose the sentence, so "no such file" has to stay
            // the same here and in unreadableFileReason. A missing file reads "--replace: no such
            // file: beach.jpg", while other reasons follow the path, as in "--replace: photos is a
            // directory, not a file".
            const std::string reason = unreadableFileReason(value);
            if (reason.empty()) return "";
            return option + ": " + (reason == "no such file" ? "no such file: " + value : value + " " + reason);
        }
        // Only emptiness is tested for these two. Whether a path can be written or a text makes
        // sense is left to the caller.
        case ValueKind::path:
        case ValueKind::text: return value.empty() ? option + " needs a value" : "";
    }
    // Each enumerator returns inside the switch, so this is reached only by a value outside the
    // enum.
    return "";
}

}  // namespace

std::string unreadableFileReason(const std::string& path) {
    // The `struct` keyword is required, because the function stat has the same name and hides the
    // type.
    struct stat entry {};
    // stat follows symbolic links, so a link to a regular file is accepted and a dangling one
    // counts as missing. ENOTDIR arises when a file stands where the path needs a directory, as in
    // beach.jpg/x, and is reported as missing too. An empty path also ends here with ENOENT.
    if (::stat(path.c_str(), &entry) != 0)
        return errno == ENOENT || errno == ENOTDIR ? "no such file" : std::strerror(errno);
    if (S_ISDIR(entry.st_mode)) return "is a directory, not a file";
    if (S_ISFIFO(entry.st_mode)) return "is a FIFO (named pipe), not a file";
    if (S_ISSOCK(entry.st_mode)) return "is a socket, not a file";
    if (S_ISCHR(entry.st_mode) || S_ISBLK(entry.st_mode)) return "is a device, not a file";
    if (!S_ISREG(entry.st_mode)) return "is not a regular file";
    // Tested last, so that a directory or device is described as what it is rather than as a
    // permission problem. access judges by the real user id, not the effective one.
    if (::access(path.c_str(), R_OK) != 0) return "cannot be read: " + std::string(std::strerror(errno));
    return "";
}

// The span and the pointers from findOption refer to the constant table, so they stay valid for
// the whole run and need no freeing.
std::span<const OptionRow> optionTable() { return kOptions; }

// Takes the long name exactly as in the table, without dashes and with the spelling "color";
// parseCommandLine turns "colour" into that first. Returns null for an unknown name, which callers
// must check unless the name came from a row.
const OptionRow* findOption(std::string_view name) {
    for (const OptionRow& row : kOptions)
        if (row.name == name) return &row;
    return nullptr;
}

// An empty stored value means "use the default", so --blur alone and no --blur at all give the
// same text here; only has() tells them apart. The result is "" for a row without a default and
// for a name that is not in the table.
std::string CommandLine::value(std::string_view name) const {
    const auto found = given.find(name);
    if (found != given.end() && !found->second.empty()) return found->second;
    const OptionRow* row = findOption(name);
    return row ? std::string(row->defaultValue) : std::string();
}

// Falls back to 0 when there is no text to convert. An absent --max-frames therefore reads as 0, a
// value its range of 1 and up does not let a user give.
double CommandLine::number(std::string_view name) const { return parseNumber(value(name)).value_or(0); }

std::optional<CommandLine> parseCommandLine(int argc, const char* const* argv, std::string& error, bool* fileProblem) {
    // Cleared at once, so the caller can rely on the flag after any outcome, not only after a file
    // error.
    if (fileProblem) *fileProblem = false;
    CommandLine line;
    bool optionsEnded = false;
    // Passing an error code selects the form of exists that reports failure through it instead of
    // throwing. A path that cannot be examined then counts as not existing.
    std::error_code noEntry;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        // A lone "-" is an input or output name, not an option. Testing optionsEnded first means
        // that after "--" everything is positional, including a second "--" or a file named
        // "-x.jpg".
        if (optionsEnded || argument == "-" || !argument.starts_with('-')) {
            line.positional.emplace_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        const OptionRow* row = nullptr;
        std::optional<std::string> value;
        if (argument.starts_with("--")) {
            std::string_view name = argument.substr(2);
            // Splits at the first '=', so the value may contain more of them: --replace=a=b.jpg
            // gives the value a=b.jpg. `value` is now set even when nothing follows the '=', which
            // differs from having no '=' at all.
            if (const size_t equals = name.find('='); equals != std::string_view::npos) {
                value = std::string(name.substr(equals + 1));
                name = name.substr(0, equals);
            }
            // Both spellings of colour are accepted; the table uses the library's.
            std::string spelled(name);
            // Only the start of the name is changed, so both --colour and --colour-power are
            // found. The error message below uses `name`, which still has the user's spelling.
            if (spelled.starts_with("colour")) spelled.replace(0, 6, "color");
            row = findOption(spelled);
            if (!row) {
                error = "unknown option '--" + std::string(name) + "' (see --help)";
                return std::nullopt;
            }
        } else {
            // A short option must be exactly two characters: -hq and -oout.png are refused as
            // unknown rather than taken as a bundle or an attached value. Rows whose shortName is
            // 0 cannot match, since an argument holds no zero byte.
            for (const OptionRow& candidate : kOptions)
                if (argument.size() == 2 && candidate.shortName == argument[1]) row = &candidate;
            if (!row) {
                error = "unknown option '" + std::string(argument) + "' (see --help)";
                return std::nullopt;
            }
        }
        const std::string option = "--" + std::string(row->name);
        if (row->kind == ValueKind::none) {
            // Tests whether a value was attached, not whether it is empty, so --stats= is refused
            // as well as --stats=1.
            if (value) {
                error = option + " takes no value";
                return std::nullopt;
            }
            value = std::string();
        } else if (!value && row->valueOptional && i + 1 < argc && parseNumber(argv[i + 1]) &&
                   !std::filesystem::exists(argv[i + 1], noEntry)) {
            // "--blur 0.7": an optional value comes only after '=', so 0.7 would become a second
            // input and the run would fail far from the cause. A number that names no file is
            // taken for the level that was meant.
            const std::string number = argv[i + 1];
            error = option + " " + number + ": write the " + std::string(row->metavar) + " with '=', as " + option +
                    "=" + number + " (after a space, " + number + " is read as an input)";
            return std::nullopt;
        } else if (!value && !row->valueOptional) {
            if (i + 1 >= argc) {
                error = option + " needs a value (" + std::string(row->metavar) + ")";
                return std::nullopt;
            }
            // Takes the next argument as it is, even when it starts with a dash; this is what lets
            // "-o -" mean standard output. Advancing i keeps the value from being read again as an
            // input.
            value = argv[++i];
        }
        // An optional value left out means the row's default.
        if (!value) value = std::string();
        // An empty number or choice skips the check because value() will replace it with the
        // default: --preset= behaves like 1. Paths, texts and files are checked even when empty,
        // so --output= and --replace= are refused.
        if (!value->empty() || row->kind == ValueKind::path || row->kind == ValueKind::text ||
            row->kind == ValueKind::file) {
            if (std::string problem = checkValue(*row, *value); !problem.empty()) {
                error = problem;
                if (fileProblem) *fileProblem = row->kind == ValueKind::file;
                return std::nullopt;
            }
        }
        // Looks up the row's name, so -o with --output, or --colour with --color, counts as a
        // repeat. Without this test emplace would silently keep the first value and drop the
        // second.
        if (line.has(row->name)) {
            error = option + " is given twice";
            return std::nullopt;
        }
        line.given.emplace(std::string(row->name), std::move(*value));
    }
    // Checked after the loop because the options may come in any order; the same holds for `needs`
    // below.
    if (line.has("overwrite") && line.has("no-overwrite")) {
        error = "-y (--overwrite) and -n (--no-overwrite) contradict each other: choose one";
        return std::nullopt;
    }
    for (const auto& [name, value] : line.given) {
        // Never null: the keys of `given` were copied from row names. The map is sorted, so when
        // several options lack their partner the alphabetically first one is reported, not the
        // first typed.
        const OptionRow* row = findOption(name);
        if (!row->needs.empty() && !line.has(row->needs)) {
            error = "--" + name + " has no effect without --" + std::string(row->needs);
            return std::nullopt;
        }
    }
    // The number of positional arguments, none included, is not judged here; that is left to the
    // caller.
    return line;
}

// `variable` must hold a callable, as it is called once for each known name and may return null
// for an unset one. The text it returns is copied into the warning before the next lookup.
std::vector<std::string> environmentWarnings(const std::function<const char*(const char*)>& variable) {
    // The library reads these two itself and silently ignores a value it does not know; "" counts
    // as unset, as it does there.
    const struct {
        const char* name;
        std::string_view values;  // separated by '|'
        const char* otherwise;
    } known[] = {
        {"ZLK_COMPUTE_DEVICE", "cpu|vulkan", "the compute device is chosen as if it were unset"},
        {"ZLK_CPU_FLAGS", "c|sse2|avx2", "the CPU kernels use every instruction set the processor has"},
    };
    std::vector<std::string> warnings;
    for (const auto& entry : known) {
        const char* value = variable(entry.name);
        if (value == nullptr || *value == '\0') continue;
        bool valid = false;
        // An exact, case-sensitive match against whole words, so "Vulkan" produces a warning
        // although "vulkan" is known.
        for (std::string_view choice : split(entry.values, '|')) valid = valid || choice == value;
        if (!valid)
            warnings.push_back(std::string(entry.name) + "=" + value + " is not a value the library knows (" +
                               std::string(entry.values) + "): " + entry.otherwise);
    }
    return warnings;
}

std::string helpText(std::string_view program) {
    std::ostringstream out;
    // `program` fills the usage and example lines. The prose is plain text that nothing checks
    // against the table, so a change of behaviour has to be carried over by hand.
    out << "Usage: " << program << " [OPTIONS] INPUT [-o OUTPUT]\n"
        << "       " << program << " [OPTIONS] --camera DEVICE [-o OUTPUT] [--show]\n\n"
        << "Applies zlk's real-time video effects to a photo, a recorded video or a directory of\n"
        << "images, frame by frame, as a live application would.\n\n"
        << "INPUT   an image (jpg, png, bmp, webp, pnm; up to 100 megapixels), a video FFmpeg reads (mp4, avi,\n"
        << "        mkv, mov, webm, mpg, flv, y4m...) or a directory of images, processed in name order.\n"
        << "        A file is known by its content, whatever its name; TIFF is not read. '-' reads\n"
        << "        standard input: a picture, or video as YUV4MPEG2.\n"
        << "OUTPUT  the same kind as the input: an image, a video (H.264 in .mp4/.mov/.mkv, MJPEG in\n"
        << "        .avi, VP8 in .webm, MPEG-1 in .mpg) or a directory, where pictures keep their\n"
        << "        names (an image may go into an existing directory too) and a video's frames are\n"
        << "        numbered PNGs.\n"
        << "        Default: INPUT's name with '.zlk' before the extension. With --remove the background\n"
        << "        becomes transparent: a photo is written as PNG, a video as a directory of PNGs\n"
        << "        (the video encoders available drop alpha).\n"
        << "        '-' writes standard output: a picture in the input's format (or -f's), video as\n"
        << "        YUV4MPEG2. /dev/videoN writes to a V4L2 output device (a virtual camera).\n"
        << "Videos  each frame keeps its input time, so a variable frame rate stays variable. The sound\n"
        << "        is copied unchanged when the output's container can hold it; when it cannot (AAC in\n"
        << "        .webm, say) a line says so and the video is written without it. A video that changes\n"
        << "        size mid-stream keeps its first size: later frames are scaled to fit, in proportion,\n"
        << "        between black bars (PNG frames keep their own size).\n"
        << "Pipes   video goes through pipes as YUV4MPEG2, as FFmpeg and GStreamer write and read it\n"
        << "        (ffmpeg -i IN -f yuv4mpegpipe - | zlkfx --blur - -o - | ffplay -): 4:2:0, 4:2:2,\n"
        << "        4:4:4, 4:1:1 or grey in, 8 bits a sample; 4:2:0 out, BT.601, limited range. A\n"
        << "        stream that ends inside a frame is an error, and so is a reader that goes away.\n"
        << "Camera  --camera reads a V4L2 camera. -o /dev/videoN sends the frames to a V4L2 output\n"
        << "        device such as v4l2loopback's, which other programs (a browser, a video call)\n"
        << "        then see as a camera: make one with\n"
        << "          sudo modprobe v4l2loopback video_nr=10 card_label=zlkfx exclusive_caps=1\n"
        << "        then run zlkfx --blur --camera /dev/video0 -o /dev/video10. Frames are sent as\n"
        << "        YUYV, a video file's at its frame rate; a device that is not an output device\n"
        << "        (a camera) is refused.\n";
    // Sets the order and titles of the sections; within a section rows keep the table's order. A
    // row whose group is not listed here would be parsed but never shown, so a new Group needs an
    // entry.
    const struct {
        Group group;
        const char* title;
    } sections[] = {{Group::effect, "Effects (any number at once; the engine applies them in its own order)"},
                    {Group::parameter, "Effect parameters"},
                    {Group::engine, "Engine"},
                    {Group::output, "Output"},
                    {Group::general, "General"}};
    for (const auto& section : sections) {
        out << "\n" << section.title << ":\n";
        for (const OptionRow& row : kOptions) {
            if (row.group != section.group) continue;
            std::string left = "  ";
            // The four spaces stand in for "-b, ", so long names line up whether or not there is a
            // short one.
            left += row.shortName ? std::string("-") + row.shortName + ", " : "    ";
            left += "--" + std::string(row.name);
            if (row.kind != ValueKind::none) {
                // The brackets show that an optional value goes after '=', while a required one is
                // shown after a space, although the parser takes '=' for it too.
                left += row.valueOptional ? "[=" + std::string(row.metavar) + "]" : " " + std::string(row.metavar);
            }
            // Two spaces at least between an option and its help, which the manual page looks for.
            if (left.size() < 29)
                left.resize(30, ' ');
            else
                left += "\n" + std::string(30, ' ');
            out << left << row.help;
            // Collects the bracketed facts in a fixed order: choices, default, engines. For
            // --backend this gives [cpu|gpu, default cpu], and for --replace, which has neither
            // choices nor a default, just [cpu, gpu].
            std::string notes;
            if (row.kind == ValueKind::choice) notes += std::string(row.choices);
            if (!row.defaultValue.empty())
                notes += (notes.empty() ? "" : ", ") + std::string("default ") + std::string(row.defaultValue);
            // Restricted to these groups because the other rows carry kNoBackend, which the chain
            // below would describe as "cpu only".
            if (row.group == Group::effect || row.group == Group::parameter) {
                notes += notes.empty() ? "" : "; ";
                notes += row.backends == kBothBackends ? "cpu, gpu" : row.backends == kGpu ? "gpu only" : "cpu only";
            }
            if (!notes.empty()) out << " [" << notes << "]";
            out << "\n";
        }
    }
    // This list of what each engine has is written by hand, unlike the notes above, which come
    // from the rows' backends. If an effect's engines change in the library's table, these
    // sentences must be changed too.
    out << "\nEngines: both have blur, replacement, removal, smart zoom, colour tables, low light and\n"
        << "sharpening; denoise and beautification run on the gpu engine only (asking the cpu engine\n"
        << "for them fails with the library's result code, and zlkfx exits with status 3).\n"
        << "\nEnvironment: ZLK_COMPUTE_DEVICE chooses where the gpu engine runs: 'vulkan' a Vulkan device,\n"
        << "'cpu' the library's CPU stand-in for a GPU; unset, a Vulkan GPU when the machine has one, else\n"
        << "the CPU stand-in. So -b gpu on a machine without a GPU runs on the CPU stand-in, about 12 times\n"
        << "slower than a GPU would (--stats names the device). ZLK_CPU_FLAGS caps the CPU kernels'\n"
        << "instruction sets: 'c' plain C only, 'sse2' no AVX2; 'avx2' or unset, all the processor has.\n"
        << "zlkfx warns about any other value, which the library ignores.\n"
        << "\nExit status: 0 done; 1 bad input or output file (also when packets of a damaged video\n"
        << "could not be decoded, or frames were decoded with errors: the others are written, and the\n"
        << "count of lost or patched frames is printed);\n"
        << "2 bad command line (also an output that is one of the inputs, or that exists and may not be\n"
        << "replaced); 3 the library refused an effect or a frame; 130 (SIGINT) or 143 (SIGTERM) the run was\n"
        << "interrupted: the frames done are written as a complete file (a second signal stops at once,\n"
        << "leaving no output and every input as it was).\n"
        << "\nOutputs are written under a temporary name beside their place and renamed into it once\n"
        << "complete, so a failed run leaves nothing under the output's name; a run is refused before it\n"
        << "opens anything when an output is one of its inputs (by device and inode: through ./, a link or\n"
        << "a hard link). Pictures are written as png, jpg, jpeg, bmp, ppm or pnm (alpha in png).\n"
        << "\nExamples:\n"
        << "  " << program << " --blur=0.7 portrait.jpg -o blurred.jpg\n"
        << "  " << program << " --replace beach.jpg --sharpen call.mp4 -o beach.mp4\n"
        << "  " << program << " --remove portrait.jpg -o cutout.png\n"
        << "  " << program << " --blur --format nv12 --stats frames/ -o blurred_frames/\n"
        << "  " << program << " --color film.cube --color-power 0.7 --compare before_after.png clip.avi\n"
        << "  " << program << " --blur=0.6 --camera /dev/video0 --show   # a window; q, Esc or Ctrl-C stops\n"
        << "  " << program << " --contact-sheet sheet.jpg --replace beach.jpg --color film.cube portrait.jpg\n"
        << "  " << program << " --matte portrait.jpg -o matte.png\n"
        << "  ffmpeg -i talk.mp4 -f yuv4mpegpipe - | " << program << " --blur - -o - | ffplay -\n"
        << "  " << program << " --blur --camera /dev/video0 -o /dev/video10   # a virtual camera (v4l2loopback)\n";
    return out.str();
}

}  // namespace zlkfx
