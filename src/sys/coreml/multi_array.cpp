/*
 * Allocates the zero-filled buffers behind tensors, after checking that the shape and element type
 * give a size that fits in memory arithmetic.
 */
#include "sys/coreml/multi_array.h"

#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

namespace zlk::sys::coreml {

size_t elementSize(DataType type) {
    switch (type) {
        case DataType::float32:
        case DataType::int32: return 4;
        case DataType::float16: return 2;
        case DataType::float64:
        case DataType::int64: return 8;
        case DataType::uint8: return 1;
        case DataType::unsupported: break;
    }
    return 0;
}

MultiArray::MultiArray(std::vector<int64_t> shape, DataType dataType) : shape_(std::move(shape)), dataType_(dataType) {
    if (elementSize(dataType_) == 0) throw std::invalid_argument("Unsupported data type");
    if (shape_.empty()) throw std::invalid_argument("Invalid shape");
    count_ = 1;
    for (const int64_t dim : shape_) {
        if (dim < 1) throw std::invalid_argument("Invalid shape");
        // Dividing by 8, the widest element, keeps byteSize() from overflowing as well as the
        // count. count_ is at least 1 here because dimensions below 1 have already thrown.
        if (static_cast<uint64_t>(dim) > std::numeric_limits<size_t>::max() / 8 / count_) throw std::bad_alloc();
        count_ *= static_cast<size_t>(dim);
    }
    data_ = std::make_unique<uint8_t[]>(byteSize());
}

}  // namespace zlk::sys::coreml
