/*
 * Finds the video module relative to the running executable, loads it once, checks its version and
 * hands out its table of functions; the outcome, failure included, is kept for later calls.
 */
#include "video_module.h"

#include <dlfcn.h>

#include <filesystem>

namespace zlkfx {
namespace fs = std::filesystem;

Failure videoModule(const VideoModule*& module) {
    static const VideoModule* loaded = nullptr;
    static std::string problem;
    static bool tried = false;
    if (!tried) {
        tried = true;
        // Beside the executable in the build tree; where it is installed, in the library
        // directory's zlkfx/ (ZLKFX_MODULE_DIR, relative to the executable's directory).
        std::error_code error;
        const fs::path here = fs::read_symlink("/proc/self/exe", error).parent_path();
        void* library = nullptr;
        std::string reasons;
        for (const fs::path& candidate : {here / ZLKFX_MODULE_NAME, here / ZLKFX_MODULE_DIR / ZLKFX_MODULE_NAME}) {
            if (!fs::exists(candidate, error)) continue;
            // RTLD_NOW resolves every function at once, so a missing one fails here with a reason,
            // not in the middle of a run. The library is never closed, which keeps the table's
            // pointers valid.
            library = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (library) break;
            reasons += std::string(reasons.empty() ? "" : "; ") + dlerror();
        }
        using Entry = const VideoModule* (*)();
        const auto entry = library ? reinterpret_cast<Entry>(dlsym(library, "zlkfx_video_module")) : nullptr;
        if (!library)
            problem = "zlkfx's video part (" ZLKFX_MODULE_NAME ") is not installed beside it" +
                      (reasons.empty() ? std::string() : " or cannot be loaded: " + reasons);
        else if (!entry || entry()->version != kVideoModuleVersion)
            problem = "zlkfx's video part (" ZLKFX_MODULE_NAME ") is from another build of zlkfx";
        else
            loaded = entry();
    }
    // Null after a failure, so callers must check the result before using it.
    module = loaded;
    return loaded ? Failure{} : Failure{kExitFile, "cannot read or write video: " + problem};
}

}  // namespace zlkfx
