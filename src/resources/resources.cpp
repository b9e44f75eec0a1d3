/*
 * Finds a path in the asset tree and wraps its byte range in a File that holds just a pointer and
 * a length.
 */
#include "resources/resources.h"

#include "resources/embedded_tree.h"

namespace zlk::resources {
namespace {

class File final : public IFile {
public:
    File(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    const uint8_t* data() const override { return data_; }
    size_t size() const override { return size_; }
    // The explicit length keeps zero bytes inside the file.
    std::string text() const override { return std::string(reinterpret_cast<const char*>(data_), size_); }

private:
    const uint8_t* data_;
    size_t size_;
};

}  // namespace

std::shared_ptr<IFile> open(const std::string& path) {
    try {
        const auto [begin, end] = assetTree().find(path);
        return std::make_shared<File>(begin, static_cast<size_t>(end - begin));
    } catch (...) {
        // A failed File allocation ends here too.
        return nullptr;
    }
}

}  // namespace zlk::resources
