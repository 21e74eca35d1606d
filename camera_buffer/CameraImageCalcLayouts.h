#pragma once

// The layouts of the geometry calculator, worked out apart from any handle: each reads what it
// computes for (the subject), writes a geometry, logs its refusal and answers a status. Storing
// the geometry into a handle is the caller's part, so a refused input leaves the handle as it
// was.

#include <array>
#include <cstdint>

#include "CameraHandle.h"
#include "CameraImageCalc.h"

namespace PelkCamera {
namespace calc {

// --- The fields a layout writes.
struct Geometry {
    uint32_t width;   // read as input; the padded 4:2:0 formats round it
    uint32_t height;  // likewise
    uint64_t size;
    uint64_t imageSize;
    uint32_t stride;
    uint32_t byteStride;
    uint32_t uStride;
    uint32_t vStride;
    uint64_t uOffset;
    uint64_t vOffset;
};

inline Geometry GeometryOf(const CameraHandle& handle) {
    return {handle.m_width,   handle.m_height,     handle.m_size,    handle.m_imageSize,
            handle.m_stride,  handle.m_byteStride, handle.m_uStride, handle.m_vStride,
            handle.m_uOffset, handle.m_vOffset};
}

inline void Apply(const Geometry& geometry, CameraHandle& handle) {
    handle.m_width = geometry.width;
    handle.m_height = geometry.height;
    handle.m_size = geometry.size;
    handle.m_imageSize = geometry.imageSize;
    handle.m_stride = geometry.stride;
    handle.m_byteStride = geometry.byteStride;
    handle.m_uStride = geometry.uStride;
    handle.m_vStride = geometry.vStride;
    handle.m_uOffset = geometry.uOffset;
    handle.m_vOffset = geometry.vOffset;
}

// What one computation reads besides its geometry: the caller's inputs (the format being the one
// laid out), what its messages name, and where a refusal's reason goes besides the log. A
// handle's computation names the handle; a stride query has none and names the record it
// computes in instead.
struct Subject {
    uint32_t width;
    uint32_t height;
    uint32_t format;
    uint64_t usage;
    const void* handle;
    const char* requestor;
    CameraImageCalc::CalcStatus* why;  // null when the caller reads only the status
};

inline Subject SubjectOf(const CameraHandle& handle, CameraImageCalc::CalcStatus* why = nullptr) {
    return {handle.m_width,
            handle.m_height,
            handle.m_format,
            handle.m_usage,
            static_cast<const void*>(&handle),
            handle.m_requestor.c_str(),
            why};
}

// --- Refusals, logged where they are found as "<text>, handle(%p), requestor(%s)" under
// `method`; the text alone is the reason a caller that asked receives.
int Refuse(const Subject& subject, const char* method, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int RefuseSizeOverflow(const Subject& subject);
// A calculator called directly for a format outside its own family.
int RefuseForeignFormat(const Subject& subject);

// --- Bytes per pixel, B: the table's are 1, 2, 3, 4 and 8. What the layouts derive from B is
// worked out once, with the table, instead of at every computation.
constexpr uint32_t kDividePixels = 0xFF;  // `shift` of a B that is no power of two

struct PixelBytes {
    uint32_t bytes;       // B
    uint32_t shift;       // log2(B) for a power of two, else kDividePixels
    uint32_t rowsAlign;   // rows are padded to a multiple of 16 / B, when B divides 16; else 0
    uint32_t rowMask;     // 64·B − 1, the mask of the row rule's byte stride
    uint32_t chromaMask;  // 16 / B − 1, the mask of the interleaved chroma rows
};

constexpr PixelBytes PixelBytesOf(uint32_t bytes) {
    uint32_t shift = kDividePixels;
    for (uint32_t bit = 0; bit < 32; ++bit) {
        if (bytes == (1U << bit)) {
            shift = bit;
        }
    }
    return {bytes, shift, 16 % bytes == 0 ? 16 / bytes : 0, 64 * bytes - 1, 16 / bytes - 1};
}

// --- The families of layouts and their parameters, as the format table names them.
enum class Family : uint8_t {
    kBytes,
    kRows,
    kYuv420,
    kTnr2Pass,
    kRaw16,
    kRawCompressed,
    kY8,
    kY16,
    kFbcd1x,
    kFbcd,
};
constexpr size_t kFamilyCount = static_cast<size_t>(Family::kFbcd) + 1;

enum RowCount : uint8_t { kAnyRows, kOneRow };
enum LumaPlacement : uint8_t {
    kRowRuleLuma,  // the row rule
    kPaddedLuma,   // the row rule on a width padded to 64 and a height padded to 32
    kPlanarLuma,   // 16-byte aligned rows
};
enum ChromaPlacement : uint8_t {
    kInterleavedChroma,  // one plane right after the image rows
    kVThenUChroma,       // two planes after the luma plane, V first
    kUThenVChroma,       // two planes after the luma plane, U first
};
enum FbcdHeader : uint8_t { kNoHeader, kHeader };
enum FbcdTail : uint8_t { kNoTail, kTail };

// A family and its parameters; the parameters of the other families keep their defaults.
struct FormatLayout {
    Family family;
    RowCount rows = kAnyRows;                     // Bytes
    LumaPlacement luma = kRowRuleLuma;            // Yuv420
    ChromaPlacement chroma = kInterleavedChroma;  // Yuv420
    std::array<uint32_t, 2> extraDivisors = {};   // Raw16: s / d more for each non-zero d
    float ratio = 1.0F;                           // RawCompressed
    uint32_t multiplier = 1;                      // Y8: the size times multiplier / divisor
    uint32_t divisor = 1;                         // Y8
    uint32_t tenths = 10;                         // Fbcd1x: tenths of a byte per pixel
    FbcdHeader header = kNoHeader;                // Fbcd
    FbcdTail tail = kNoTail;                      // Fbcd
};

// The layout column of the format table.
constexpr FormatLayout Bytes(RowCount rows) {
    FormatLayout layout{Family::kBytes};
    layout.rows = rows;
    return layout;
}
constexpr FormatLayout Rows() {
    return {Family::kRows};
}
constexpr FormatLayout Yuv420(LumaPlacement luma, ChromaPlacement chroma) {
    FormatLayout layout{Family::kYuv420};
    layout.luma = luma;
    layout.chroma = chroma;
    return layout;
}
constexpr FormatLayout Tnr2Pass() {
    return {Family::kTnr2Pass};
}
constexpr FormatLayout Raw16Plus(uint32_t divisor, uint32_t secondDivisor = 0) {
    FormatLayout layout{Family::kRaw16};
    layout.extraDivisors = {divisor, secondDivisor};
    return layout;
}
constexpr FormatLayout Raw16() {
    return Raw16Plus(0);
}
// The budget is defined in single precision.
constexpr FormatLayout RawCompressed(float ratio) {
    FormatLayout layout{Family::kRawCompressed};
    layout.ratio = ratio;
    return layout;
}
constexpr FormatLayout Y8(uint32_t multiplier = 1, uint32_t divisor = 1) {
    FormatLayout layout{Family::kY8};
    layout.multiplier = multiplier;
    layout.divisor = divisor;
    return layout;
}
constexpr FormatLayout Y16() {
    return {Family::kY16};
}
constexpr FormatLayout Fbcd1x(uint32_t tenths) {
    FormatLayout layout{Family::kFbcd1x};
    layout.tenths = tenths;
    return layout;
}
constexpr FormatLayout Fbcd(FbcdHeader header, FbcdTail tail) {
    FormatLayout layout{Family::kFbcd};
    layout.header = header;
    layout.tail = tail;
    return layout;
}

// Whether the parameters describe a layout the family can compute; the table checks every row.
constexpr bool IsComputable(const FormatLayout& layout) {
    switch (layout.family) {
        case Family::kY8:
            return layout.divisor != 0;
        case Family::kFbcd1x:
            return layout.tenths != 0;
        case Family::kRawCompressed:
            return layout.ratio > 0.0F;
        default:
            return true;
    }
}

// --- The layouts.
// The layout of `layout`'s family with its parameters: the dispatch of the format table, and of
// a calculator called on a handle.
int LayOut(const Subject& subject, const FormatLayout& layout, const PixelBytes& pixel,
           Geometry& geometry);

// The block layout of `layout`, which is null for a format outside the block layouts: such a
// format is refused after the usage's block mode is checked, as it would be inside them.
int LayOutFbcd(const Subject& subject, const FormatLayout* layout, Geometry& geometry);

// The chroma planes of a 4:2:0 layout from the luma fields already in the geometry, whatever
// byte stride it holds; adds the chroma bytes to the size.
int LayOutChroma(const Subject& subject, const FormatLayout& layout, const PixelBytes& pixel,
                 uint32_t uvRows, Geometry& geometry);
// Bytes of one interleaved chroma plane of `uvRows` rows; false when they do not fit.
bool ChromaPlaneBytes(uint64_t usage, const PixelBytes& pixel, uint32_t width, uint32_t uvRows,
                      uint64_t& bytes);

}  // namespace calc
}  // namespace PelkCamera
