// PNG through libpng. Errors jump back with longjmp (libpng's own mechanism), so the function
// that calls into libpng holds no object with a destructor between setjmp and the calls.
#include <csetjmp>
#include <cstring>

#include <png.h>

#include "sys/coreimage/picture_codecs.h"

namespace zlk::sys::coreimage {

namespace {

struct Source {
    const uint8_t* data;
    size_t size;
    size_t at;
};

void readFromMemory(png_structp png, png_bytep out, size_t count) {
    auto* source = static_cast<Source*>(png_get_io_ptr(png));
    if (count > source->size - source->at) png_error(png, "read past the end");
    std::memcpy(out, source->data + source->at, count);
    source->at += count;
}

// Errors return to the setjmp of the function that called libpng; neither says anything.
[[noreturn]] void onError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void ignoreWarning(png_structp, png_const_charp) {}

uint32_t bigEndian32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Whether the IDAT chunks present can hold the pixels the header declares: deflate expands at
// most about 1032 times, so fewer compressed bytes than that bound are a damaged (or hostile)
// file, refused before the picture's memory is taken.
bool enoughImageData(const uint8_t* data, size_t size, uint32_t width, uint32_t height, int bitsPerPixel) {
    uint64_t compressed = 0;
    for (size_t at = 8; at + 8 <= size;) {
        const uint64_t length = bigEndian32(data + at);
        if (std::memcmp(data + at + 4, "IDAT", 4) == 0) compressed += std::min<uint64_t>(length, size - at - 8);
        if (std::memcmp(data + at + 4, "IEND", 4) == 0) break;
        at += 12 + length;
    }
    const uint64_t rawBytes = uint64_t{width} * height * bitsPerPixel / 8;
    return rawBytes <= compressed * 1100 + 4096;
}

struct Reader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    Reader() {
        png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, ignoreWarning);
        if (png != nullptr) info = png_create_info_struct(png);
    }
    ~Reader() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
};

// Reads the header and sets the transformations to 8-bit BGRA: palettes and low bit depths
// expanded, transparency as alpha, grey as colour, 16 bits scaled to 8 with rounding, an opaque
// alpha added where there is none. No gamma or colour-space handling: the values as stored.
bool readHeader(Reader& r, Source& source, uint32_t& width, uint32_t& height) {
    if (setjmp(png_jmpbuf(r.png)) != 0) return false;
    png_set_read_fn(r.png, &source, readFromMemory);
    png_read_info(r.png, r.info);
    int depth = 0, colour = 0;
    png_get_IHDR(r.png, r.info, &width, &height, &depth, &colour, nullptr, nullptr, nullptr);
    const int bitsPerPixel = depth * png_get_channels(r.png, r.info);
    if (!enoughImageData(source.data, source.size, width, height, bitsPerPixel)) return false;
    const bool alpha = (colour & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(r.png, r.info, PNG_INFO_tRNS) != 0;
    png_set_expand(r.png);
    png_set_scale_16(r.png);
    if ((colour & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(r.png);
    png_set_bgr(r.png);
    if (!alpha) png_set_filler(r.png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(r.png);
    png_read_update_info(r.png, r.info);
    return png_get_rowbytes(r.png, r.info) == uint64_t{width} * 4;
}

// Every pass of every row; an interlaced picture's later passes fill in the rows already read.
bool readRows(Reader& r, uint8_t* pixels, int64_t stride, uint32_t height, int passes) {
    if (setjmp(png_jmpbuf(r.png)) != 0) return false;
    for (int pass = 0; pass < passes; ++pass)
        for (uint32_t y = 0; y < height; ++y) png_read_row(r.png, pixels + stride * y, nullptr);
    return true;
}

}  // namespace

image::Image decodePng(const uint8_t* data, size_t size) {
    Reader r;
    if (r.info == nullptr) return {};
    Source source{data, size, 0};
    uint32_t width = 0, height = 0;
    if (!readHeader(r, source, width, height)) return {};
    const int passes = png_get_interlace_type(r.png, r.info) == PNG_INTERLACE_ADAM7 ? 7 : 1;
    image::Image picture(width, height, image::ImageFormat::bgra8);
    if (picture.empty() || !readRows(r, picture.data(), picture.stride(), height, passes)) return {};
    return picture;
}

}  // namespace zlk::sys::coreimage
