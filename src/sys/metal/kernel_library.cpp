#include "sys/metal/kernel_library.h"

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
    if (line.size() <= keyword.size() + 1 || line.substr(0, keyword.size()) != keyword || line[keyword.size()] != ' ')
        return std::nullopt;
    return line.substr(keyword.size() + 1);
}

}  // namespace

std::optional<KernelLibraryManifest> parseKernelLibraryManifest(std::string_view text, std::string& error) {
    KernelLibraryManifest manifest;
    enum class Expect { header, version, kernels } expect = Expect::header;
    size_t lineNumber = 0;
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
        if (line.empty() || line.front() == '#') continue;
        switch (expect) {
        case Expect::header:
            if (line != "zlk kernel library") return malformed();
            expect = Expect::version;
            break;
        case Expect::version: {
            const auto number = after(line, "version");
            if (!number) return malformed();
            const auto [ptr, ec] = std::from_chars(number->data(), number->data() + number->size(), manifest.version);
            if (ec != std::errc{} || ptr != number->data() + number->size()) return malformed();
            expect = Expect::kernels;
            break;
        }
        case Expect::kernels: {
            const auto name = after(line, "kernel");
            if (!name || !isName(*name)) return malformed();
            manifest.kernels.emplace_back(*name);
            break;
        }
        }
    }
    if (expect != Expect::kernels) return malformed();
    return manifest;
}

}  // namespace zlk::sys::metal
