/*
 * Turns an 8-bit picture in memory into PNG, JPEG, BMP or PPM bytes on a stream the caller has
 * opened. encodePicture checks the pixel layout, picks a writer by extension and converts to
 * three-channel BGR first for BMP and PPM, while PNG and JPEG take the channels as they come. A
 * writer returns an empty string for success and a reason otherwise. The stream is left open, so
 * an error that shows up only when its buffer is flushed is the caller's to catch.
 */
#include "picture_writer.h"

#include <opencv2/imgproc.hpp>

// jpeglib.h needs FILE and size_t declared before it.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <jpeglib.h>
#include <png.h>

#include <vector>

namespace zlkfx {
namespace {

constexpr int kJpegQuality = 95;

std::string writePng(const cv::Mat& picture, std::FILE* file) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(picture.cols);
    image.height = static_cast<png_uint_32>(picture.rows);
    image.format = picture.channels() == 4   ? PNG_FORMAT_BGRA
                   : picture.channels() == 3 ? PNG_FORMAT_BGR
                                             : PNG_FORMAT_GRAY;
    // Speed over size: a video's frames are written as PNGs one after another.
    image.flags = PNG_IMAGE_FLAG_FAST;
    // The row stride counts components, which are bytes here.
    const auto stride = static_cast<png_int_32>(picture.step[0]);
    // The step can exceed columns times channels, as when the Mat is a view into a wider picture;
    // passing it keeps that gap out of the image.
    const bool written = png_image_write_to_stdio(&image, file, 0, picture.data, stride, nullptr) != 0;
    const std::string why = written ? "" : image.message;
    png_image_free(&image);
    return why;
}

// libjpeg reports errors through a callback that must not return: it jumps back to writeJpeg.
struct JpegErrors {
    // Must stay the first member: jpegFailed casts the jpeg_error_mgr pointer libjpeg holds back
    // to the whole struct.
    jpeg_error_mgr manager;
    std::jmp_buf back;
    char message[JMSG_LENGTH_MAX];
};

void jpegFailed(j_common_ptr common) {
    auto* errors = reinterpret_cast<JpegErrors*>(common->err);
    errors->manager.format_message(common, errors->message);
    std::longjmp(errors->back, 1);
}

// Only plain data lives across setjmp here, so the jump leaves nothing half-destroyed.
std::string writeJpeg(const cv::Mat& picture, std::FILE* file) {
    // Zeroed so that the error branch may destroy it even when jpeg_create_compress itself fails.
    jpeg_compress_struct compress{};
    JpegErrors errors{};
    // Installed before jpeg_create_compress, which can fail too. error_exit is replaced
    // afterwards, as jpeg_std_error fills in libjpeg's own handler, which would end the process.
    compress.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = jpegFailed;
    // setjmp gives 0 on the way in; the longjmp in jpegFailed makes it return 1 here, with the
    // message already formatted.
    if (setjmp(errors.back)) {
        jpeg_destroy_compress(&compress);
        return errors.message;
    }
    jpeg_create_compress(&compress);
    jpeg_stdio_dest(&compress, file);
    compress.image_width = static_cast<JDIMENSION>(picture.cols);
    compress.image_height = static_cast<JDIMENSION>(picture.rows);
    compress.input_components = picture.channels();
    compress.in_color_space = picture.channels() == 4   ? JCS_EXT_BGRA
                              : picture.channels() == 3 ? JCS_EXT_BGR
                                                        : JCS_GRAYSCALE;
    // The order counts: the defaults are derived from in_color_space, and they set a quality of
    // their own that the next call overrides.
    jpeg_set_defaults(&compress);
    jpeg_set_quality(&compress, kJpegQuality, TRUE);
    jpeg_start_compress(&compress, TRUE);
    while (compress.next_scanline < compress.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(picture.ptr(static_cast<int>(compress.next_scanline)));
        jpeg_write_scanlines(&compress, &row, 1);
    }
    jpeg_finish_compress(&compress);
    jpeg_destroy_compress(&compress);
    return "";
}

void put16(std::vector<uint8_t>& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

// 24-bit BMP: a 14-byte file header, a 40-byte BITMAPINFOHEADER, then BGR rows bottom up, each
// padded to a multiple of 4 bytes.
std::string writeBmp(const cv::Mat& bgr, std::FILE* file) {
    const auto width = static_cast<uint32_t>(bgr.cols);
    const auto height = static_cast<uint32_t>(bgr.rows);
    // Rounds up to a multiple of 4: width 5 gives 15 + 3 = 18, cut to 16, and width 4 stays at 12.
    const uint32_t rowBytes = (width * 3 + 3) & ~3U;
    // Computed in 64 bits so the size check sees the true figure: the header's size fields hold 32
    // bits.
    const uint64_t pixelBytes = static_cast<uint64_t>(rowBytes) * height;
    if (pixelBytes + 54 > 0xFFFFFFFFULL) return "too large for a BMP file";
    std::vector<uint8_t> header;
    header.push_back('B');
    header.push_back('M');
    put32(header, static_cast<uint32_t>(54 + pixelBytes));
    put32(header, 0);
    put32(header, 54);
    put32(header, 40);
    put32(header, width);
    put32(header, height);  // positive: bottom-up rows
    put16(header, 1);       // planes
    put16(header, 24);      // bits a pixel
    put32(header, 0);       // no compression
    put32(header, static_cast<uint32_t>(pixelBytes));
    put32(header, 2835);  // 72 dpi, in pixels a metre
    put32(header, 2835);
    put32(header, 0);
    put32(header, 0);
    if (std::fwrite(header.data(), 1, header.size(), file) != header.size()) return "write error";
    // Zeroed once: the copies cover just width * 3 bytes, so the padding stays 0 in row after row.
    std::vector<uint8_t> row(rowBytes, 0);
    for (int y = bgr.rows - 1; y >= 0; --y) {
        std::memcpy(row.data(), bgr.ptr(y), width * 3);
        if (std::fwrite(row.data(), 1, row.size(), file) != row.size()) return "write error";
    }
    return "";
}

// Binary PPM (P6), RGB.
std::string writePpm(const cv::Mat& bgr, std::FILE* file) {
    if (std::fprintf(file, "P6\n%d %d\n255\n", bgr.cols, bgr.rows) < 0) return "write error";
    std::vector<uint8_t> row(static_cast<size_t>(bgr.cols) * 3);
    for (int y = 0; y < bgr.rows; ++y) {
        const uint8_t* in = bgr.ptr(y);
        for (size_t x = 0; x < row.size(); x += 3) {
            row[x] = in[x + 2];
            row[x + 1] = in[x + 1];
            row[x + 2] = in[x];
        }
        if (std::fwrite(row.data(), 1, row.size(), file) != row.size()) return "write error";
    }
    return "";
}

}  // namespace

// Whatever passes here must have a branch in encodePicture, where an accepted extension other than
// PNG, JPEG and BMP falls through to PPM.
bool canWritePicture(const std::string& extension) {
    return extension == ".png" || extension == ".jpg" || extension == ".jpeg" || extension == ".bmp" ||
           extension == ".ppm" || extension == ".pnm";
}

bool writesAlpha(const std::string& extension) { return extension == ".png"; }

std::string writablePictureFormats() { return "png, jpg, jpeg, bmp, ppm, pnm"; }

std::string encodePicture(const cv::Mat& picture, const std::string& extension, std::FILE* file) {
    CV_Assert(picture.depth() == CV_8U &&
              (picture.channels() == 1 || picture.channels() == 3 || picture.channels() == 4));
    if (!canWritePicture(extension)) return "zlkfx writes no " + extension + " pictures";
    if (extension == ".png") return writePng(picture, file);
    if (extension == ".jpg" || extension == ".jpeg") return writeJpeg(picture, file);
    // Shares the caller's pixels; a conversion below gives bgr a buffer of its own, so the input
    // is not changed.
    cv::Mat bgr = picture;
    if (picture.channels() == 4) cv::cvtColor(picture, bgr, cv::COLOR_BGRA2BGR);
    if (picture.channels() == 1) cv::cvtColor(picture, bgr, cv::COLOR_GRAY2BGR);
    if (extension == ".bmp") return writeBmp(bgr, file);
    return writePpm(bgr, file);
}

}  // namespace zlkfx
