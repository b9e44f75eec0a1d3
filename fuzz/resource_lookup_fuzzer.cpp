// Any path looked up in the embedded trees (assets and models): a file or nothing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "resources/model_data.h"
#include "resources/resources.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path(reinterpret_cast<const char*>(data), size);
    if (const auto file = zlk::resources::open(path)) {
        volatile uint8_t last = file->size() > 0 ? file->data()[file->size() - 1] : 0;
        (void)last;
    }
    const zlk::image::Buffer model = zlk::resources::loadResourceData(path);
    if (model.size() > 0) {
        volatile uint8_t last = model.data()[model.size() - 1];
        (void)last;
    }
    return 0;
}
