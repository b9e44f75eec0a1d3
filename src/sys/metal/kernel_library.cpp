/*
 * Turns a manifest's text into a version, a list of kernel names and optional shader words. The
 * parser takes one line at a time through three states, header, version and kernels, moving on
 * when a state's line is accepted and then staying on kernels until the text ends. Small helpers
 * check names, split off keywords and decode hex; each reports bad input through its return value,
 * which the parser turns into an error message.
 */
#include "sys/metal/kernel_library.h"

#include <algorithm>
#include <charconv>

namespace zlk::sys::metal {
namespace {

bool isName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// The rest of `line` after `keyword` and one space, or nullopt.
std::optional<std::string_view> after(std::string_view line, std::string_view keyword) {
    // A line with nothing after the space fails too, so the returned rest is never empty: "version
    // " has 8 characters, and 8 <= 7 + 1.
    if (line.size() <= keyword.size() + 1 || line.substr(0, keyword.size()) != keyword || line[keyword.size()] != ' ')
        return std::nullopt;
    return line.substr(keyword.size() + 1);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Words of a hex dump of little-endian 32-bit words; nullopt for an odd or empty dump or a non-hex digit.
std::optional<std::vector<uint32_t>> words(std::string_view hex) {
    if (hex.empty() || hex.size() % 8 != 0) return std::nullopt;
    std::vector<uint32_t> out(hex.size() / 8);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = hexDigit(hex[i]);
        const int low = hexDigit(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // Digits i and i + 1 form byte i / 2, placed by that number modulo 4, lowest byte first:
        // "03022307" becomes 0x07230203.
        out[i / 8] |= static_cast<uint32_t>(high * 16 + low) << (8 * ((i / 2) % 4));
    }
    return out;
}

}  // namespace

std::optional<KernelLibraryManifest> parseKernelLibraryManifest(std::string_view text, std::string& error) {
    KernelLibraryManifest manifest;
    enum class Expect { header, version, kernels } expect = Expect::header;
    size_t lineNumber = 0;
    // The message depends on the state at the time of the call, so a failing line must be reported
    // before expect moves on.
    auto malformed = [&] {
        error = expect == Expect::header ? "Not a kernel library manifest"
                                         : "Malformed kernel library manifest at line " + std::to_string(lineNumber);
        return std::nullopt;
    };
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Skipped lines have already been counted, so the number in an error matches the file.
        if (line.empty() || line.front() == '#') continue;
        switch (expect) {
            case Expect::header:
                if (line != "zlk kernel library") return malformed();
                expect = Expect::version;
                break;
            case Expect::version: {
                const auto number = after(line, "version");
                if (!number) return malformed();
                const auto [ptr, ec] =
                    std::from_chars(number->data(), number->data() + number->size(), manifest.version);
                // from_chars stops at the first non-digit without an error, so "2x" is caught by
                // the end pointer, and a number too large for 32 bits by ec.
                if (ec != std::errc{} || ptr != number->data() + number->size()) return malformed();
                expect = Expect::kernels;
                break;
            }
            case Expect::kernels: {
                if (const auto rest = after(line, "spirv")) {
                    const size_t space = rest->find(' ');
                    if (space == std::string_view::npos) return malformed();
                    const std::string_view name = rest->substr(0, space);
                    const auto code = words(rest->substr(space + 1));
                    // The name must match a kernel line already read, which also spares it the
                    // isName check; emplace refuses a second module for the same kernel.
                    if (!code ||
                        std::find(manifest.kernels.begin(), manifest.kernels.end(), name) == manifest.kernels.end() ||
                        !manifest.spirv.emplace(std::string(name), std::move(*code)).second)
                        return malformed();
                    break;
                }
                if (!manifest.spirv.empty()) return malformed();  // kernel lines come first
                const auto name = after(line, "kernel");
                if (!name || !isName(*name)) return malformed();
                manifest.kernels.emplace_back(*name);
                break;
            }
        }
    }
    // Text that ends before a version line is refused here; a manifest with no kernel lines
    // passes.
    if (expect != Expect::kernels) return malformed();
    return manifest;
}

}  // namespace zlk::sys::metal
