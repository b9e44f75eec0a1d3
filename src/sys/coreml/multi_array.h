// Dense tensors handed to and returned by a model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zlk::sys::coreml {

enum class DataType : int32_t {
    unsupported = 0,
    float32 = 1,
    float16 = 2,
    float64 = 3,
    int32 = 4,
    int64 = 5,
    uint8 = 6
};

// Bytes of one element; 0 for unsupported.
size_t elementSize(DataType type);

// A dense, row-major array, zero-filled at creation. Its data pointer stays valid for the array's
// lifetime.
class MultiArray {
public:
    // Throws std::invalid_argument("Invalid shape") for an empty shape or a dimension below 1, and
    // std::invalid_argument("Unsupported data type") for DataType::unsupported.
    MultiArray(std::vector<int64_t> shape, DataType dataType);

    MultiArray(const MultiArray&) = delete;
    MultiArray& operator=(const MultiArray&) = delete;

    const std::vector<int64_t>& shape() const { return shape_; }
    DataType dataType() const { return dataType_; }
    size_t count() const { return count_; }
    size_t byteSize() const { return count_ * elementSize(dataType_); }
    void* dataPointer() { return data_.get(); }
    const void* dataPointer() const { return data_.get(); }

private:
    std::vector<int64_t> shape_;
    DataType dataType_;
    size_t count_ = 0;
    std::unique_ptr<uint8_t[]> data_;
};

}  // namespace zlk::sys::coreml
