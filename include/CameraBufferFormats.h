#pragma once

// The pixel format codes the library lays out, by name. Callers pass the code unchanged as the
// `format` of AllocCamBuffer, CalcImageStride or a split window; none of them coincides with a
// pixel format value published by Android.

#include <array>
#include <cstddef>
#include <cstdint>

namespace PelkCamera {

// The format table, one row per format by ascending code:
//
//   ROW(NAME, code, bytes per pixel of the first plane, layout)
//
// Each row makes the constant CAMERA_FORMAT_<NAME> and the entry of CAMERA_FORMATS below. The
// last column is the geometry calculator's: the family of layouts the format belongs to, with
// that family's parameters. A caller reads the first two columns only. The families:
//   Bytes          byte streams; the size is the byte count, and a one-row format (BLOB,
//                  OPAQUE) refuses any other height
//   Rows           one plane of whole pixels
//   Yuv420         4:2:0 YUV: luma rows as the row rule lays them, or on a width and height
//                  padded to 64 and 32, or 16-byte aligned for the two planar ones; then one
//                  interleaved chroma plane, or a V and a U plane in the order named
//   Tnr2Pass       the row rule and a second pass of half-width rows
//   Raw16          raw sensor rows, some with a quarter, a sixteenth or both more
//   RawCompressed  compressed raw at the ratio given
//   Y8, Y16        luma only; Y8 scales the row rule's size by the fraction given
//   Fbcd1x         block compressed, sized by tenths of a byte per pixel
//   Fbcd           block compressed in 64 x 16 pixel blocks, with a header, a tail, both or
//                  neither
#define CAMERA_FORMAT_TABLE(ROW)                                          \
    ROW(BLOB, 0x101, 1, Bytes(kOneRow))                                   \
    ROW(OPAQUE, 0x103, 1, Bytes(kOneRow))                                 \
    ROW(PIXEL32_A, 0x105, 4, Rows())                                      \
    ROW(PIXEL32_B, 0x106, 4, Rows())                                      \
    ROW(PIXEL32_C, 0x107, 4, Rows())                                      \
    ROW(PIXEL24, 0x108, 3, Rows())                                        \
    ROW(PIXEL64, 0x109, 8, Rows())                                        \
    ROW(PIXEL32_D, 0x10A, 4, Rows())                                      \
    ROW(PIXEL16_A, 0x10B, 2, Rows())                                      \
    ROW(YUV420_SP_A, 0x10D, 1, Yuv420(kRowRuleLuma, kInterleavedChroma))  \
    ROW(YUV420_SP_B, 0x10E, 1, Yuv420(kRowRuleLuma, kInterleavedChroma))  \
    ROW(YUV420_PLANAR_VU, 0x10F, 1, Yuv420(kPlanarLuma, kVThenUChroma))   \
    ROW(PIXEL16_B, 0x111, 2, Rows())                                      \
    ROW(RAW16_A, 0x112, 2, Raw16())                                       \
    ROW(RAW16_B, 0x114, 2, Raw16())                                       \
    ROW(Y8, 0x116, 1, Y8())                                               \
    ROW(Y16, 0x117, 2, Y16())                                             \
    ROW(YUV420_SP_C, 0x201, 1, Yuv420(kRowRuleLuma, kInterleavedChroma))  \
    ROW(YUV420_PLANAR_UV, 0x202, 1, Yuv420(kPlanarLuma, kUThenVChroma))   \
    ROW(BYTES, 0x301, 1, Bytes(kAnyRows))                                 \
    ROW(YUV420_SP16_A, 0x302, 2, Yuv420(kPaddedLuma, kInterleavedChroma)) \
    ROW(YUV420_SP16_B, 0x303, 2, Yuv420(kPaddedLuma, kInterleavedChroma)) \
    ROW(PIXEL16_C, 0x304, 2, Rows())                                      \
    ROW(TNR_2PASS, 0x305, 2, Tnr2Pass())                                  \
    ROW(RAW_COMPRESS_125, 0x306, 2, RawCompressed(1.25F))                 \
    ROW(RAW_COMPRESS_143, 0x307, 2, RawCompressed(1.4286F))               \
    ROW(RAW_COMPRESS_167, 0x308, 2, RawCompressed(1.6667F))               \
    ROW(RAW_PLUS_QUARTER, 0x309, 2, Raw16Plus(4))                         \
    ROW(RAW_PLUS_SIXTEENTH, 0x30A, 2, Raw16Plus(16))                      \
    ROW(RAW_PLUS_BOTH, 0x30B, 2, Raw16Plus(4, 16))                        \
    ROW(FBCD1X_10, 0x30C, 2, Fbcd1x(10))                                  \
    ROW(FBCD1X_11, 0x30D, 2, Fbcd1x(11))                                  \
    ROW(FBCD1X_12, 0x30E, 2, Fbcd1x(12))                                  \
    ROW(FBCD_PAYLOAD, 0x30F, 2, Fbcd(kNoHeader, kNoTail))                 \
    ROW(FBCD_WITH_TAIL, 0x310, 2, Fbcd(kNoHeader, kTail))                 \
    ROW(FBCD_WITH_HEADER, 0x311, 2, Fbcd(kHeader, kNoTail))               \
    ROW(FBCD_FULL, 0x312, 2, Fbcd(kHeader, kTail))                        \
    ROW(Y8_EIGHT_FIFTHS, 0x313, 1, Y8(8, 5))                              \
    ROW(Y8_DOUBLE, 0x314, 1, Y8(2, 1))

#define CAMERA_FORMAT_CONSTANT_(name, code, ...) constexpr uint32_t CAMERA_FORMAT_##name = code;
CAMERA_FORMAT_TABLE(CAMERA_FORMAT_CONSTANT_)
#undef CAMERA_FORMAT_CONSTANT_

// Codes accepted as YUV420_SP_A and read back as themselves: ALIAS always, COMPAT only with usage
// bit 0x20 or 0x40 (refused otherwise). They are not in CAMERA_FORMATS.
constexpr uint32_t CAMERA_FORMAT_YUV420_COMPAT = 0x104;
constexpr uint32_t CAMERA_FORMAT_YUV420_ALIAS = 0x10C;

struct CameraFormatName {
    uint32_t code;
    const char* name;  // the constant's name without "CAMERA_FORMAT_"
};

#define CAMERA_FORMAT_ONE_(...) +1
constexpr size_t CAMERA_FORMAT_COUNT = 0 CAMERA_FORMAT_TABLE(CAMERA_FORMAT_ONE_);
#undef CAMERA_FORMAT_ONE_

// Every format the library lays out, by ascending code.
#define CAMERA_FORMAT_NAME_(name, code, ...) {CAMERA_FORMAT_##name, #name},
constexpr std::array<CameraFormatName, CAMERA_FORMAT_COUNT> CAMERA_FORMATS = {
    {CAMERA_FORMAT_TABLE(CAMERA_FORMAT_NAME_)}};
#undef CAMERA_FORMAT_NAME_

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
