// The kernel-library manifest: what the asset "library.metallib" holds here. The build writes it
// (cmake/ZlkKernelLibrary.cmake) from the list of kernels the shader code provides:
//
//   # comment lines start with '#'
//   zlk kernel library
//   version <unsigned integer>
//   kernel <name>            one line per kernel, names of letters, digits and '_'
//   spirv <name> <hex>       optional, after the kernel lines: the kernel's SPIR-V module for the
//                            Vulkan device, its bytes as lowercase or uppercase hex in file order
//                            (little-endian words); at most one per kernel, naming a listed kernel
//
// Loading a library reads the manifest and binds every name to the code of the same name in the
// KernelTable passed with it (Device::newLibraryWithData).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zlk::sys::metal {

struct KernelLibraryManifest {
    uint32_t version = 0;
    std::vector<std::string> kernels;                                 // in the file's order
    std::map<std::string, std::vector<uint32_t>, std::less<>> spirv;  // kernels that have a shader
};

// Nullopt, with `error` set to "Malformed kernel library manifest at line <n>" (or "Not a kernel
// library manifest" when the first line is wrong), for anything else.
std::optional<KernelLibraryManifest> parseKernelLibraryManifest(std::string_view text, std::string& error);

}  // namespace zlk::sys::metal
