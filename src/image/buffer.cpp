/*
 * Holds the moves and the release of byte blocks. The deleter travels with the pointer, so a move
 * hands over the duty to release, and a view, having no deleter, releases nothing.
 */
#include "image/buffer.h"

#include <limits>
#include <new>
#include <utility>

namespace zlk::image {

Buffer::Buffer(Buffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      deleter_(std::exchange(other.deleter_, {})) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
    if (this != &other) {
        // The old block goes first, because the next lines overwrite the pointer and deleter
        // needed to release it.
        reset();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        deleter_ = std::exchange(other.deleter_, {});
    }
    return *this;
}

Buffer Buffer::allocateBlock(uint64_t size) {
    // Where size_t has 32 bits, a larger size would be cut short in new[].
    if (size > std::numeric_limits<size_t>::max()) throw std::bad_alloc();
    return wrapBlock(new uint8_t[size], size, [](uint8_t* p) { delete[] p; });
}

Buffer Buffer::wrapBlock(uint8_t* data, uint64_t size, Deleter deleter) {
    Buffer buffer;
    buffer.data_ = data;
    buffer.size_ = size;
    buffer.deleter_ = std::move(deleter);
    return buffer;
}

void Buffer::reset() {
    if (deleter_ && data_ != nullptr) deleter_(data_);
    data_ = nullptr;
    size_ = 0;
    deleter_ = {};
}

}  // namespace zlk::image
