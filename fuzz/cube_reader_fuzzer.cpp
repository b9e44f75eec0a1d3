// The .cube reader on any text: construction reads the header, produce() the values. Either may
// refuse the text with an exception; nothing else may happen.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "lut/color_filter_lut_producer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        zlk::image::ColorFilterLutProducer producer(std::string(reinterpret_cast<const char*>(data), size));
        zlk::image::ColorLUT table(producer.lutSize(), zlk::image::ImageFormat::rgba8);
        producer.produce(table.data());
        producer.produce(table.data());  // the second call uses the values kept from the first
    } catch (const std::exception&) {
    }
    return 0;
}
