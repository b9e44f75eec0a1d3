// JPEG through libjpeg-turbo's decompressor. libjpeg reports errors through a callback that must
// not return; it jumps back here with longjmp, so the functions that call into libjpeg hold no
// object with a destructor between setjmp and the calls.
#include <csetjmp>
#include <cstdio>
#include <stdexcept>

#include <jpeglib.h>
// The message codes (after jpeglib.h, which it needs).
#include <jerror.h>

#include "sys/coreimage/picture_codecs.h"

namespace zlk::sys::coreimage {

namespace {

struct ErrorManager {
    jpeg_error_mgr base;
    jmp_buf jump;
    bool dataEnded = false;  // a warning said the entropy-coded data stopped early
};

[[noreturn]] void onError(j_common_ptr info) { std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1); }

// Warnings (level -1) are counted and otherwise ignored, as a viewer does, except the two that
// mean the rest of the picture is missing and would come out grey.
void onMessage(j_common_ptr info, int level) {
    if (level >= 0) return;
    auto* errors = reinterpret_cast<ErrorManager*>(info->err);
    const int code = errors->base.msg_code;
    if (code == JWRN_HIT_MARKER || code == JWRN_JPEG_EOF) errors->dataEnded = true;
    ++errors->base.num_warnings;
}

// The decompressor and its error manager; destroyed whatever happened.
struct Decompressor {
    jpeg_decompress_struct info{};
    ErrorManager errors{};
    Decompressor() {
        info.err = jpeg_std_error(&errors.base);
        errors.base.error_exit = onError;
        errors.base.emit_message = onMessage;
    }
    ~Decompressor() { jpeg_destroy_decompress(&info); }
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;
};

// Reads the header and chooses the output colour space: grey stays one channel (expanded to BGRA
// afterwards), colour comes out as BGRA, CMYK and YCCK as CMYK (converted afterwards).
bool readHeader(Decompressor& d, const uint8_t* data, size_t size) {
    if (setjmp(d.errors.jump) != 0) return false;
    jpeg_create_decompress(&d.info);
    jpeg_mem_src(&d.info, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(&d.info, TRUE) != JPEG_HEADER_OK) return false;
    switch (d.info.num_components) {
        case 1: d.info.out_color_space = JCS_GRAYSCALE; break;
        case 3: d.info.out_color_space = JCS_EXT_BGRA; break;
        case 4: d.info.out_color_space = JCS_CMYK; break;
        default: return false;
    }
    jpeg_calc_output_dimensions(&d.info);
    return true;
}

// Decodes every row into `pixels` (bgra8 rows `stride` apart); grey and CMYK rows are decoded to
// the start of their BGRA row and widened in place from the right end.
bool readRows(Decompressor& d, uint8_t* pixels, int64_t stride) {
    if (setjmp(d.errors.jump) != 0) return false;
    jpeg_start_decompress(&d.info);
    const JDIMENSION width = d.info.output_width;
    while (d.info.output_scanline < d.info.output_height) {
        uint8_t* row = pixels + stride * d.info.output_scanline;
        JSAMPROW rows[1] = {row};
        if (jpeg_read_scanlines(&d.info, rows, 1) != 1) return false;
        if (d.errors.dataEnded) return true;
        if (d.info.out_color_space == JCS_GRAYSCALE) {
            for (JDIMENSION x = width; x-- > 0;) {
                const uint8_t value = row[x];
                row[4 * x] = row[4 * x + 1] = row[4 * x + 2] = value;
                row[4 * x + 3] = 255;
            }
        } else if (d.info.out_color_space == JCS_CMYK) {
            // Inverted CMYK, as Adobe's writers store it (every CMYK JPEG in practice): each stored
            // ink value is 255 - ink, so red = k - (255 - c) * k / 256 and so on.
            for (JDIMENSION x = 0; x < width; ++x) {
                uint8_t* p = row + 4 * x;
                const int c = p[0], m = p[1], y = p[2], k = p[3];
                p[0] = static_cast<uint8_t>(k - ((255 - y) * k >> 8));
                p[1] = static_cast<uint8_t>(k - ((255 - m) * k >> 8));
                p[2] = static_cast<uint8_t>(k - ((255 - c) * k >> 8));
                p[3] = 255;
            }
        }
    }
    jpeg_finish_decompress(&d.info);
    return true;
}

// Whether a Huffman-coded JPEG has bytes enough for the picture it declares: every block of every
// component codes at least its DC coefficient, with a code of at least one bit, and each component
// has at least as many blocks as the frame has MCUs. Fewer bytes cannot be a whole picture (libjpeg
// would fill it with grey), and are refused before the picture's memory is taken. Arithmetic
// coding has no such floor.
bool holdsEveryBlock(const jpeg_decompress_struct& info, size_t size) {
    if (info.arith_code) return true;
    const uint64_t mcuWidth = 8 * uint64_t(info.max_h_samp_factor), mcuHeight = 8 * uint64_t(info.max_v_samp_factor);
    const uint64_t mcus =
        (info.image_width + mcuWidth - 1) / mcuWidth * ((info.image_height + mcuHeight - 1) / mcuHeight);
    return uint64_t{size} * 8 >= mcus * uint64_t(info.num_components);
}

}  // namespace

image::Image decodeJpeg(const uint8_t* data, size_t size) {
    Decompressor d;
    if (!readHeader(d, data, size)) return {};
    if (!holdsEveryBlock(d.info, size)) throw std::invalid_argument("JPEG data ends before the picture does");
    image::Image picture(d.info.output_width, d.info.output_height, image::ImageFormat::bgra8);
    if (picture.empty() || !readRows(d, picture.data(), picture.stride())) return {};
    if (d.errors.dataEnded) throw std::invalid_argument("JPEG data ends before the picture does");
    return picture;
}

}  // namespace zlk::sys::coreimage
