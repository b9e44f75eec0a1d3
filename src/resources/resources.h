// Files of the embedded asset tree (resources/assets): the GPU kernel-library manifest and the
// colour-grading palette.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zlk::resources {

// A view of one embedded file. The bytes belong to the library and stay valid while it is loaded.
class IFile {
public:
    virtual ~IFile() = default;
    virtual const uint8_t* data() const = 0;
    virtual size_t size() const = 0;
    // A copy of the bytes as a string.
    virtual std::string text() const = 0;
};

// The asset at `path` ('/'-separated; leading, trailing and doubled '/' are ignored). Returns an
// empty pointer for an unknown path, a directory, or any failure while building the tree.
std::shared_ptr<IFile> open(const std::string& path);

}  // namespace zlk::resources
