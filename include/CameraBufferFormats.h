#pragma once

// The pixel format codes the library lays out, by name. Callers pass the code unchanged as the
// `format` of AllocCamBuffer, CalcImageStride or a split window; none of them coincides with a
// pixel format value published by Android.

#include <array>
#include <cstddef>
#include <cstdint>

namespace PelkCamera {

// Byte streams: the size is the byte count. BLOB and OPAQUE describe a single row.
constexpr uint32_t CAMERA_FORMAT_BLOB = 0x101;
constexpr uint32_t CAMERA_FORMAT_OPAQUE = 0x103;
constexpr uint32_t CAMERA_FORMAT_BYTES = 0x301;
// One plane of whole pixels, named by bits per pixel.
constexpr uint32_t CAMERA_FORMAT_PIXEL32_A = 0x105;
constexpr uint32_t CAMERA_FORMAT_PIXEL32_B = 0x106;
constexpr uint32_t CAMERA_FORMAT_PIXEL32_C = 0x107;
constexpr uint32_t CAMERA_FORMAT_PIXEL24 = 0x108;
constexpr uint32_t CAMERA_FORMAT_PIXEL64 = 0x109;
constexpr uint32_t CAMERA_FORMAT_PIXEL32_D = 0x10A;
constexpr uint32_t CAMERA_FORMAT_PIXEL16_A = 0x10B;
constexpr uint32_t CAMERA_FORMAT_PIXEL16_B = 0x111;
constexpr uint32_t CAMERA_FORMAT_PIXEL16_C = 0x304;
// 4:2:0 YUV. The semi-planar ones carry one interleaved chroma plane after the luma rows (the
// 16-bit pair on a width and height padded to 64 and 32); the planar pair has two chroma planes.
constexpr uint32_t CAMERA_FORMAT_YUV420_SP_A = 0x10D;
constexpr uint32_t CAMERA_FORMAT_YUV420_SP_B = 0x10E;
constexpr uint32_t CAMERA_FORMAT_YUV420_SP_C = 0x201;
constexpr uint32_t CAMERA_FORMAT_YUV420_SP16_A = 0x302;
constexpr uint32_t CAMERA_FORMAT_YUV420_SP16_B = 0x303;
constexpr uint32_t CAMERA_FORMAT_YUV420_PLANAR_VU = 0x10F;  // V plane before U
constexpr uint32_t CAMERA_FORMAT_YUV420_PLANAR_UV = 0x202;  // U plane before V
constexpr uint32_t CAMERA_FORMAT_TNR_2PASS = 0x305;
// Raw sensor data: 16-bit rows, some with a quarter or a sixteenth more, and compressed raw.
constexpr uint32_t CAMERA_FORMAT_RAW16_A = 0x112;
constexpr uint32_t CAMERA_FORMAT_RAW16_B = 0x114;
constexpr uint32_t CAMERA_FORMAT_RAW_PLUS_QUARTER = 0x309;
constexpr uint32_t CAMERA_FORMAT_RAW_PLUS_SIXTEENTH = 0x30A;
constexpr uint32_t CAMERA_FORMAT_RAW_PLUS_BOTH = 0x30B;
constexpr uint32_t CAMERA_FORMAT_RAW_COMPRESS_125 = 0x306;  // ratio 1.25
constexpr uint32_t CAMERA_FORMAT_RAW_COMPRESS_143 = 0x307;  // ratio 1.4286
constexpr uint32_t CAMERA_FORMAT_RAW_COMPRESS_167 = 0x308;  // ratio 1.6667
// Luma only.
constexpr uint32_t CAMERA_FORMAT_Y8 = 0x116;
constexpr uint32_t CAMERA_FORMAT_Y8_EIGHT_FIFTHS = 0x313;
constexpr uint32_t CAMERA_FORMAT_Y8_DOUBLE = 0x314;
constexpr uint32_t CAMERA_FORMAT_Y16 = 0x117;
// Block compressed: sized by tenths of a byte per pixel, or in 64 x 16 pixel blocks with a
// header, a tail, both or neither.
constexpr uint32_t CAMERA_FORMAT_FBCD1X_10 = 0x30C;
constexpr uint32_t CAMERA_FORMAT_FBCD1X_11 = 0x30D;
constexpr uint32_t CAMERA_FORMAT_FBCD1X_12 = 0x30E;
constexpr uint32_t CAMERA_FORMAT_FBCD_PAYLOAD = 0x30F;
constexpr uint32_t CAMERA_FORMAT_FBCD_WITH_TAIL = 0x310;
constexpr uint32_t CAMERA_FORMAT_FBCD_WITH_HEADER = 0x311;
constexpr uint32_t CAMERA_FORMAT_FBCD_FULL = 0x312;

// Codes accepted as YUV420_SP_A and read back as themselves: ALIAS always, COMPAT only with usage
// bit 0x20 or 0x40 (refused otherwise). They are not in CAMERA_FORMATS.
constexpr uint32_t CAMERA_FORMAT_YUV420_COMPAT = 0x104;
constexpr uint32_t CAMERA_FORMAT_YUV420_ALIAS = 0x10C;

struct CameraFormatName {
    uint32_t code;
    const char* name;  // the constant's name without "CAMERA_FORMAT_"
};

constexpr size_t CAMERA_FORMAT_COUNT = 39;

// Every format the library lays out, by ascending code.
constexpr std::array<CameraFormatName, CAMERA_FORMAT_COUNT> CAMERA_FORMATS = {{
    {CAMERA_FORMAT_BLOB, "BLOB"},
    {CAMERA_FORMAT_OPAQUE, "OPAQUE"},
    {CAMERA_FORMAT_PIXEL32_A, "PIXEL32_A"},
    {CAMERA_FORMAT_PIXEL32_B, "PIXEL32_B"},
    {CAMERA_FORMAT_PIXEL32_C, "PIXEL32_C"},
    {CAMERA_FORMAT_PIXEL24, "PIXEL24"},
    {CAMERA_FORMAT_PIXEL64, "PIXEL64"},
    {CAMERA_FORMAT_PIXEL32_D, "PIXEL32_D"},
    {CAMERA_FORMAT_PIXEL16_A, "PIXEL16_A"},
    {CAMERA_FORMAT_YUV420_SP_A, "YUV420_SP_A"},
    {CAMERA_FORMAT_YUV420_SP_B, "YUV420_SP_B"},
    {CAMERA_FORMAT_YUV420_PLANAR_VU, "YUV420_PLANAR_VU"},
    {CAMERA_FORMAT_PIXEL16_B, "PIXEL16_B"},
    {CAMERA_FORMAT_RAW16_A, "RAW16_A"},
    {CAMERA_FORMAT_RAW16_B, "RAW16_B"},
    {CAMERA_FORMAT_Y8, "Y8"},
    {CAMERA_FORMAT_Y16, "Y16"},
    {CAMERA_FORMAT_YUV420_SP_C, "YUV420_SP_C"},
    {CAMERA_FORMAT_YUV420_PLANAR_UV, "YUV420_PLANAR_UV"},
    {CAMERA_FORMAT_BYTES, "BYTES"},
    {CAMERA_FORMAT_YUV420_SP16_A, "YUV420_SP16_A"},
    {CAMERA_FORMAT_YUV420_SP16_B, "YUV420_SP16_B"},
    {CAMERA_FORMAT_PIXEL16_C, "PIXEL16_C"},
    {CAMERA_FORMAT_TNR_2PASS, "TNR_2PASS"},
    {CAMERA_FORMAT_RAW_COMPRESS_125, "RAW_COMPRESS_125"},
    {CAMERA_FORMAT_RAW_COMPRESS_143, "RAW_COMPRESS_143"},
    {CAMERA_FORMAT_RAW_COMPRESS_167, "RAW_COMPRESS_167"},
    {CAMERA_FORMAT_RAW_PLUS_QUARTER, "RAW_PLUS_QUARTER"},
    {CAMERA_FORMAT_RAW_PLUS_SIXTEENTH, "RAW_PLUS_SIXTEENTH"},
    {CAMERA_FORMAT_RAW_PLUS_BOTH, "RAW_PLUS_BOTH"},
    {CAMERA_FORMAT_FBCD1X_10, "FBCD1X_10"},
    {CAMERA_FORMAT_FBCD1X_11, "FBCD1X_11"},
    {CAMERA_FORMAT_FBCD1X_12, "FBCD1X_12"},
    {CAMERA_FORMAT_FBCD_PAYLOAD, "FBCD_PAYLOAD"},
    {CAMERA_FORMAT_FBCD_WITH_TAIL, "FBCD_WITH_TAIL"},
    {CAMERA_FORMAT_FBCD_WITH_HEADER, "FBCD_WITH_HEADER"},
    {CAMERA_FORMAT_FBCD_FULL, "FBCD_FULL"},
    {CAMERA_FORMAT_Y8_EIGHT_FIFTHS, "Y8_EIGHT_FIFTHS"},
    {CAMERA_FORMAT_Y8_DOUBLE, "Y8_DOUBLE"},
}};

// The name of `code` in CAMERA_FORMATS, or null for a code the library does not lay out.
constexpr const char* CameraFormatNameOf(uint32_t code) {
    for (const CameraFormatName& format : CAMERA_FORMATS) {
        if (format.code == code) {
            return format.name;
        }
    }
    return nullptr;
}

}  // namespace PelkCamera
