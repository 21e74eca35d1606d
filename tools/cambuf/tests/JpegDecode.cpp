/*
 * Turns JPEG bytes into tightly packed RGB rows with libjpeg, whose fatal errors arrive as a jump
 * back to setjmp. DecodeJpeg keeps the decompressor on the heap, outside the function that is
 * jumped into, so its error text and its cleanup outlive a failed decode. After a failure the
 * image may be partly filled.
 */
#include "JpegDecode.h"

#include <csetjmp>
#include <cstdio>
#include <memory>

#include <jpeglib.h>

#include "JpegErrors.h"

namespace cambuf_test {

namespace {

struct Decompression {
    cambuf::JpegErrorManager errors{};
    jpeg_decompress_struct info{};
    // Stays false until jpeg_create_decompress returns, so the destructor skips a struct that was
    // never set up.
    bool created = false;
    ~Decompression() {
        if (created) {
            jpeg_destroy_decompress(&info);
        }
    }
};

bool Decompress(Decompression& d, const std::vector<uint8_t>& jpeg, DecodedImage& image) {
    d.info.err = jpeg_std_error(&d.errors.manager);
    d.errors.manager.error_exit = &cambuf::JpegErrorExit;
    // A jump back here skips destructors, so Decompress keeps no local that owns anything.
    if (setjmp(d.errors.jump) != 0) {
        return false;
    }
    jpeg_create_decompress(&d.info);
    d.created = true;
    jpeg_mem_src(&d.info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&d.info, TRUE);
    d.info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d.info);
    image.width = d.info.output_width;
    image.height = d.info.output_height;
    image.rgb.resize(size_t{image.width} * image.height * 3);
    while (d.info.output_scanline < d.info.output_height) {
        JSAMPROW row = image.rgb.data() + size_t{d.info.output_scanline} * image.width * 3;
        jpeg_read_scanlines(&d.info, &row, 1);
    }
    jpeg_finish_decompress(&d.info);
    return true;
}

}  // namespace

bool DecodeJpeg(const std::vector<uint8_t>& jpeg, DecodedImage& image, std::string& error) {
    auto decompression = std::make_unique<Decompression>();
    if (!Decompress(*decompression, jpeg, image)) {
        error = decompression->errors.message;
        return false;
    }
    return true;
}

}  // namespace cambuf_test
