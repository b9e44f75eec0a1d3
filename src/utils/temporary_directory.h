// A uniquely named directory under the system temporary directory, removed with its contents when
// the holder is destroyed.
#pragma once

#include <filesystem>

namespace zlk::utils {

class TemporaryDirectory {
public:
    // Creates "<temp>/(<random UUID>)" with permissions 0700. On failure get() is empty.
    TemporaryDirectory();
    // Removes the directory and everything in it; errors are ignored.
    ~TemporaryDirectory();

    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    // Moving transfers the directory; the source is left empty and removes nothing.
    TemporaryDirectory(TemporaryDirectory&& other) noexcept;
    TemporaryDirectory& operator=(TemporaryDirectory&& other) noexcept;

    // The directory's location, or an empty path if it could not be created.
    const std::filesystem::path& get() const { return location_; }

private:
    void remove() noexcept;

    std::filesystem::path location_;
};

}  // namespace zlk::utils
