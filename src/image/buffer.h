// A byte block that owns its memory through a deleter, or views memory owned elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace zlk::image {

class Buffer {
public:
    using Deleter = std::function<void(uint8_t*)>;

    Buffer() = default;
    ~Buffer() { reset(); }
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(Buffer&& other) noexcept;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    // A new uninitialised block of `size` bytes, released with delete[]. Throws std::bad_alloc.
    static Buffer allocateBlock(uint64_t size);
    // Adopts `data`; without a deleter the buffer is a non-owning view.
    static Buffer wrapBlock(uint8_t* data, uint64_t size, Deleter deleter = {});

    // Releases the block (calls the deleter when there is one) and leaves the buffer empty.
    void reset();

    uint8_t* data() const { return data_; }
    uint64_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    bool owning() const { return static_cast<bool>(deleter_); }

private:
    uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
    Deleter deleter_;
};

}  // namespace zlk::image
