// Whole-file reading.
#pragma once

#include <filesystem>
#include <string>

namespace zlk::utils {

// The bytes of the regular file at `path`. Returns an empty string when the file is empty, cannot be
// opened or read, or is not a regular file (directory, FIFO, device).
std::string readFile(const std::filesystem::path& path);

}  // namespace zlk::utils
