#include "JpegEncoder.h"

#include <csetjmp>
#include <cstdio>
#include <memory>
#include <utility>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
// After jpeglib.h: the codes of libjpeg's own messages.
#include <jerror.h>

#include "JpegErrors.h"

namespace cambuf {

namespace {

// JPEG's own limit on either dimension.
constexpr uint32_t kMaxJpegDimension = 65500;
constexpr size_t kMaxApp1Payload = 65533;

// Everything libjpeg may touch between setjmp and longjmp lives here, on the heap, so it reads
// back intact after the jump; its destructor gives back what libjpeg holds. The compressed
// bytes go into a vector of this object through a destination of our own: libjpeg's memory
// destination grows a malloc'd buffer without always telling its caller where the buffer went,
// so after an error nobody could free it safely.
struct Compression {
    JpegErrorManager errors{};
    jpeg_compress_struct info{};
    jpeg_destination_mgr destination{};
    bool created = false;
    std::vector<uint8_t> output;
    std::vector<JSAMPLE> row;

    ~Compression() {
        if (created) {
            jpeg_destroy_compress(&info);
        }
    }
};

constexpr size_t kFirstOutputBytes = 16384;

Compression& CompressionOf(j_compress_ptr info) {
    return *static_cast<Compression*>(info->client_data);
}

// Makes the output `size` bytes long and points libjpeg past the first `used`. Growing the
// vector may throw, which must not cross libjpeg's C frames: it becomes libjpeg's own error,
// raised once no C++ object of this frame is alive.
void GiveSpace(j_compress_ptr info, size_t used, size_t size) {
    Compression& c = CompressionOf(info);
    bool grown = false;
    try {
        c.output.resize(size);
        grown = true;
    } catch (...) {
    }
    if (!grown) {
        info->err->msg_code = JERR_OUT_OF_MEMORY;
        info->err->msg_parm.i[0] = 0;
        (*info->err->error_exit)(reinterpret_cast<j_common_ptr>(info));
    }
    c.destination.next_output_byte = c.output.data() + used;
    c.destination.free_in_buffer = size - used;
}

void InitDestination(j_compress_ptr info) {
    GiveSpace(info, 0, kFirstOutputBytes);
}

// libjpeg filled the whole space it was given: twice as much, the bytes so far kept.
boolean EmptyOutputBuffer(j_compress_ptr info) {
    const size_t used = CompressionOf(info).output.size();
    GiveSpace(info, used, used * 2);
    return TRUE;
}

// The bytes libjpeg wrote are those before the space it has left.
void TermDestination(j_compress_ptr info) {
    Compression& c = CompressionOf(info);
    c.output.resize(c.output.size() - c.destination.free_in_buffer);
}

// One row of interleaved Y, Cb, Cr from the two NV21 planes; each VU pair serves two columns
// and two rows.
void ConvertRow(const uint8_t* data, const Nv21Layout& layout, uint32_t y, JSAMPLE* row) {
    const uint8_t* luma = data + layout.yOffset + uint64_t{y} * layout.yStride;
    const uint8_t* vu = data + layout.vuOffset + uint64_t{y / 2} * layout.vuStride;
    for (uint32_t x = 0; x < layout.width; ++x) {
        const uint32_t pair = x & ~1U;
        row[3 * x] = luma[x];
        row[3 * x + 1] = vu[pair + 1];  // U is Cb
        row[3 * x + 2] = vu[pair];      // V is Cr
    }
}

// Runs libjpeg; false with the library's message when it gave up. Only plain data and the heap
// object live in this frame, which setjmp returns to.
bool Compress(Compression& c, const uint8_t* data, const Nv21Layout& layout, int quality,
              const std::vector<uint8_t>& exifApp1) {
    c.info.err = jpeg_std_error(&c.errors.manager);
    c.errors.manager.error_exit = &JpegErrorExit;
    if (setjmp(c.errors.jump) != 0) {
        return false;
    }
    jpeg_create_compress(&c.info);
    c.created = true;
    c.info.client_data = &c;
    c.destination.init_destination = &InitDestination;
    c.destination.empty_output_buffer = &EmptyOutputBuffer;
    c.destination.term_destination = &TermDestination;
    c.info.dest = &c.destination;
    c.info.image_width = layout.width;
    c.info.image_height = layout.height;
    c.info.input_components = 3;
    c.info.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&c.info);
    jpeg_set_quality(&c.info, quality, TRUE);
    // An EXIF file starts with its APP1 segment; a JFIF segment before it is not wanted.
    c.info.write_JFIF_header = FALSE;
    jpeg_start_compress(&c.info, TRUE);
    if (!exifApp1.empty()) {
        jpeg_write_marker(&c.info, JPEG_APP0 + 1, exifApp1.data(),
                          static_cast<unsigned int>(exifApp1.size()));
    }
    JSAMPROW rows[1] = {c.row.data()};
    while (c.info.next_scanline < c.info.image_height) {
        ConvertRow(data, layout, c.info.next_scanline, c.row.data());
        jpeg_write_scanlines(&c.info, rows, 1);
    }
    jpeg_finish_compress(&c.info);
    return true;
}

}  // namespace

bool EncodeNv21Jpeg(const uint8_t* data, size_t size, const Nv21Layout& layout, int quality,
                    const std::vector<uint8_t>& exifApp1, std::vector<uint8_t>& jpeg,
                    std::string& error) {
    if (data == nullptr) {
        error = "no image to encode";
        return false;
    }
    if (!Nv21Fits(layout, size, error)) {
        return false;
    }
    if (layout.width > kMaxJpegDimension || layout.height > kMaxJpegDimension) {
        error = "JPEG holds at most " + std::to_string(kMaxJpegDimension) + " pixels a side";
        return false;
    }
    if (quality < 1 || quality > 100) {
        error = "quality " + std::to_string(quality) + " is outside 1 to 100";
        return false;
    }
    if (exifApp1.size() > kMaxApp1Payload) {
        error = "the EXIF segment is larger than one JPEG segment holds";
        return false;
    }
    auto compression = std::make_unique<Compression>();
    compression->row.resize(size_t{layout.width} * 3);
    if (!Compress(*compression, data, layout, quality, exifApp1)) {
        error = std::string("libjpeg-turbo: ") + compression->errors.message;
        return false;
    }
    jpeg = std::move(compression->output);
    return true;
}

}  // namespace cambuf
