// zlkfx's command line: every option is one row of a table that drives parsing, validation and
// the help text, so the three cannot disagree.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zlk/effect_levels.h"

namespace zlkfx {

enum class ValueKind {
    none,     // a switch: --remove
    number,   // a number within [min, max]: --sharpen=0.4
    integer,  // a whole number within [min, max]: --preset 2
    choice,   // one word of `choices`: --backend gpu
    file,     // an existing, readable file: --replace beach.jpg
    path,     // a path to write: --output out.mp4
    text,     // free text checked by the caller: --color auto|FILE.cube|IMAGE
};

enum class Group { effect, parameter, engine, output, general };

// Which engines have an effect; bits of Backend values (1 cpu, 2 gpu).
enum BackendMask : int { kNoBackend = 0, kCpu = 1, kGpu = 2, kBothBackends = 3 };

struct OptionRow {
    std::string_view name;  // long name without the dashes
    char shortName;         // 0 when there is none
    Group group;
    ValueKind kind;
    bool valueOptional;        // the value may be left out (then only --name=VALUE gives one)
    std::string_view metavar;  // how the help text names the value
    double min;                // numbers: inclusive range
    double max;
    std::string_view defaultValue;  // used when the option is absent or given without a value
    std::string_view choices;       // choice: words separated by '|'
    int backends;                   // effects: the engines that have it
    std::string_view needs;         // parameters: the effect option they belong to
    std::string_view help;
};

// The table itself, in the order the help text lists it.
std::span<const OptionRow> optionTable();
const OptionRow* findOption(std::string_view name);

// A parsed command line: the options that were given (name → value, "" for switches) and the
// positional arguments, after every value passed its row's checks.
struct CommandLine {
    std::map<std::string, std::string, std::less<>> given;
    std::vector<std::string> positional;

    bool has(std::string_view name) const { return given.find(name) != given.end(); }
    // The given value, the row's default when the option was given without a value or not at all.
    std::string value(std::string_view name) const;
    double number(std::string_view name) const;
};

// Parses argv; on a bad argument returns nothing and writes one line saying what is wrong.
// `fileProblem` is set when that is a file an option names (missing, a directory, a FIFO...),
// which the tool reports like any other file it cannot read, not as a bad command line.
std::optional<CommandLine> parseCommandLine(int argc, const char* const* argv, std::string& error,
                                            bool* fileProblem = nullptr);

std::string helpText(std::string_view program);

// One line for each ZLK_* variable the library reads whose value it does not know (it ignores
// those without a word), from `variable` (getenv, or a stand-in).
std::vector<std::string> environmentWarnings(const std::function<const char*(const char*)>& variable);

// Why `path` cannot be read as a file ("no such file", "is a directory, not a file", "is a FIFO
// (named pipe), not a file", ...), or "" when it is a regular file this process may read. Looks
// at the file system entry only: nothing is opened, so a FIFO cannot block the check.
std::string unreadableFileReason(const std::string& path);

}  // namespace zlkfx
