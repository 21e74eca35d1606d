#pragma once

// The layouts of the geometry calculator, worked out apart from any handle: each reads what it
// computes for (the subject), writes a geometry, logs its refusal and answers a status. Storing
// the geometry into a handle is the caller's part, so a refused input leaves the handle as it
// was.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "CameraBufferTypes.h"
#include "CameraHandle.h"
#include "CameraImageCalc.h"
#include "CameraImageCalcArithmetic.h"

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
// `method`; the text alone is the reason a caller that asked receives. The logging is out of
// line and the status of a refusal is given where it is found, so that the computation's
// compiler sees a refused layout never reach the store of its geometry: the geometry fields a
// route rewrites are then never read from the handle.
void LogRefusal(const Subject& subject, const char* method, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void LogSizeOverflow(const Subject& subject);
// A calculator called directly for a format outside its own family.
void LogForeignFormat(const Subject& subject);

inline int RefuseSizeOverflow(const Subject& subject) {
    LogSizeOverflow(subject);
    return CAMERA_BUFFER_E_INVALID;
}

inline int RefuseForeignFormat(const Subject& subject) {
    LogForeignFormat(subject);
    return CAMERA_BUFFER_E_INVALID;
}

// --- Bytes per pixel, B: the table's are 1, 2, 3, 4 and 8. What the layouts derive from B is
// worked out once, with the table, instead of at every computation.
constexpr uint32_t kDividePixels = 0xFF;  // `shift` of a B that is no power of two

struct PixelBytes {
    uint32_t bytes;       // B
    uint32_t shift;       // log2(B) for a power of two, else kDividePixels
    uint32_t rowsMask;    // 16 / B − 1 when B divides 16, else 0: the mask rows are padded with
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
    return {bytes, shift, 16 % bytes == 0 ? 16 / bytes - 1 : 0, 64 * bytes - 1, 16 / bytes - 1};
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

// --- The routes of the dispatch, derived from the layout column: one for each family, and for
// 4:2:0 one for each luma placement with one interleaved or two planar chroma planes. A route
// fixes every step of its computation where it is compiled, so a computation takes one jump to
// straight-line code; only the order of two planar chroma planes is read from the row.
enum class Route : uint8_t {
    kBytes,
    kRows,
    kYuv420RowRuleInterleaved,
    kYuv420RowRulePlanar,
    kYuv420PaddedInterleaved,
    kYuv420PaddedPlanar,
    kYuv420PlanarInterleaved,
    kYuv420PlanarPlanar,
    kTnr2Pass,
    kRaw16,
    kRawCompressed,
    kY8,
    kY16,
    kFbcd1x,
    kFbcd,
};

// By luma placement, then interleaved or planar chroma.
constexpr std::array<std::array<Route, 2>, 3> kYuv420Routes = {{
    {Route::kYuv420RowRuleInterleaved, Route::kYuv420RowRulePlanar},
    {Route::kYuv420PaddedInterleaved, Route::kYuv420PaddedPlanar},
    {Route::kYuv420PlanarInterleaved, Route::kYuv420PlanarPlanar},
}};

constexpr Route RouteOf(const FormatLayout& layout) {
    switch (layout.family) {
        case Family::kBytes:
            return Route::kBytes;
        case Family::kRows:
            return Route::kRows;
        case Family::kYuv420:
            return kYuv420Routes[layout.luma][layout.chroma == kInterleavedChroma ? 0 : 1];
        case Family::kTnr2Pass:
            return Route::kTnr2Pass;
        case Family::kRaw16:
            return Route::kRaw16;
        case Family::kRawCompressed:
            return Route::kRawCompressed;
        case Family::kY8:
            return Route::kY8;
        case Family::kY16:
            return Route::kY16;
        case Family::kFbcd1x:
            return Route::kFbcd1x;
        case Family::kFbcd:
            return Route::kFbcd;
    }
    return Route::kBytes;
}

// --- The steps of the layouts: small, and run a few at a time for every buffer, so they are
// inlined into the computation that asks, with the geometry kept in registers throughout.
namespace detail {

// --- Usage bits that shape the layouts.
constexpr uint64_t kUsageRowsUnaligned = 0x10 | 0x20;  // either bit: no row padding
constexpr uint64_t kUsagePackedRows = 0x800;           // no padding of rows at all
constexpr uint64_t kUsageStride256 = 0x1000;           // byte stride aligned to 256
constexpr uint64_t kUsageFbcdModeMask = 0x7000000;     // exactly one bit picks the block budget
constexpr uint64_t kUsageRawExtraRows = 1ULL << 33;    // two rows more for compressed raw

// The status of a layout that fitted, or did not.
CALC_STEP int Checked(const Subject& subject, bool fits) {
    return fits ? CAMERA_BUFFER_OK : RefuseSizeOverflow(subject);
}

// `bytes` divided by B.
CALC_STEP uint32_t PerPixel(uint32_t bytes, const PixelBytes& pixel) {
    return pixel.shift != kDividePixels ? bytes >> pixel.shift : bytes / pixel.bytes;
}

// --- Row rule.
// Bytes of one row: packed, aligned to 256 bytes, or aligned with the mask 64·B − 1 (64 pixels
// for B a power of two; for B = 3 the mask is not a whole number of pixels).
CALC_STEP bool RowByteStride(uint64_t usage, const PixelBytes& pixel, uint32_t width,
                             uint32_t& byteStride) {
    uint32_t rowBytes = 0;
    if (!Product32(pixel.bytes, width, rowBytes)) {
        return false;
    }
    if ((usage & kUsagePackedRows) != 0) {
        byteStride = rowBytes;
        return true;
    }
    if ((usage & kUsageStride256) != 0) {
        return RoundUp32(rowBytes, 256, byteStride);
    }
    return AlignWithMask32(rowBytes, pixel.rowMask, byteStride);
}

// Rows are padded to a multiple of 16 / B, unless the usage asks for exact rows or 16 is not a
// multiple of B.
CALC_STEP bool PaddedRows(uint64_t usage, const PixelBytes& pixel, uint32_t rows,
                          uint32_t& padded) {
    if ((usage & (kUsagePackedRows | kUsageRowsUnaligned)) != 0) {
        padded = rows;
        return true;
    }
    return AlignWithMask32(rows, pixel.rowsMask, padded);
}

CALC_STEP bool RowLayout(uint64_t usage, const PixelBytes& pixel, Geometry& geometry) {
    uint32_t byteStride = 0;
    uint32_t rows = 0;
    if (!RowByteStride(usage, pixel, geometry.width, byteStride) ||
        !PaddedRows(usage, pixel, geometry.height, rows)) {
        return false;
    }
    geometry.byteStride = byteStride;
    geometry.stride = PerPixel(byteStride, pixel);
    geometry.size = uint64_t{rows} * byteStride;
    geometry.imageSize = uint64_t{geometry.height} * byteStride;
    return true;
}

// --- 4:2:0 chroma.
// One interleaved chroma plane: the row rule's stride over uvRows padded like luma rows (the
// padding mask is 16 / B − 1 as it stands, even where that is not a power of two).
CALC_STEP bool ChromaRowsBytes(uint64_t usage, const PixelBytes& pixel, uint32_t byteStride,
                               uint32_t uvRows, uint64_t& bytes) {
    uint32_t rows = uvRows;
    if ((usage & (kUsagePackedRows | kUsageRowsUnaligned)) == 0 &&
        !AlignWithMask32(uvRows, pixel.chromaMask, rows)) {
        return false;
    }
    bytes = uint64_t{rows} * byteStride;
    return true;
}

CALC_STEP bool ChromaPlaneRowsBytes(uint64_t usage, const PixelBytes& pixel, uint32_t width,
                                    uint32_t uvRows, uint64_t& bytes) {
    uint32_t byteStride = 0;
    return RowByteStride(usage, pixel, width, byteStride) &&
           ChromaRowsBytes(usage, pixel, byteStride, uvRows, bytes);
}

struct ChromaPlane {
    uint32_t stride;
    uint64_t bytes;
};

// `rowsLaidOut`: the row rule has just laid out the geometry's width, so its byte stride is the
// one the chroma rows take too.
CALC_STEP bool InterleavedChroma(uint64_t usage, const PixelBytes& pixel, uint32_t uvRows,
                                 bool rowsLaidOut, Geometry& geometry, ChromaPlane& plane) {
    // The plane starts after H rows, even when the row rule reserved more; the offset is kept
    // in 32 bits.
    uint32_t offset = 0;
    if (!Narrow(geometry.imageSize, offset)) {
        return false;
    }
    if ((usage & kUsageStride256) != 0) {
        // Half-width rows over the full height, not over uvRows. That counts half-width rows of
        // one byte per sample, so for wider samples (or an odd height) it falls short of the
        // rows the plane really has: half the height at the luma's byte stride. The plane gets
        // the larger of the two, so that no chroma row lies past the end of the buffer.
        uint32_t rowBytes = 0;
        uint32_t bytes = 0;
        uint32_t planeRowsBytes = 0;
        if (!RoundUp32(geometry.width / 2, 256, rowBytes) ||
            !Product32(rowBytes, geometry.height, bytes) ||
            !Product32(geometry.byteStride, geometry.height / 2 + geometry.height % 2,
                       planeRowsBytes)) {
            return false;
        }
        plane.bytes = std::max(bytes, planeRowsBytes);
    } else if (rowsLaidOut
                   ? !ChromaRowsBytes(usage, pixel, geometry.byteStride, uvRows, plane.bytes)
                   : !ChromaPlaneRowsBytes(usage, pixel, geometry.width, uvRows, plane.bytes)) {
        return false;
    }
    plane.stride = geometry.byteStride;
    geometry.uOffset = offset;
    geometry.vOffset = offset;
    return true;
}

CALC_STEP bool PlanarChroma(bool vFirst, uint32_t uvRows, Geometry& geometry, ChromaPlane& plane) {
    uint32_t stride = 0;
    uint32_t planeBytes = 0;
    uint32_t firstOffset = 0;
    uint32_t secondOffset = 0;
    uint32_t bothPlanes = 0;
    if (!RoundUp32(geometry.stride / 2, 16, stride) || !Product32(stride, uvRows, planeBytes) ||
        !Narrow(geometry.size, firstOffset) || !Sum32(geometry.size, planeBytes, secondOffset) ||
        !Product32(2, planeBytes, bothPlanes)) {
        return false;
    }
    geometry.vOffset = vFirst ? firstOffset : secondOffset;
    geometry.uOffset = vFirst ? secondOffset : firstOffset;
    plane = {stride, bothPlanes};
    return true;
}

// `interleaved` is known where a route is compiled; `vFirst` orders two planar planes.
CALC_STEP bool ChromaLayout(bool interleaved, bool vFirst, uint64_t usage, const PixelBytes& pixel,
                            uint32_t uvRows, bool rowsLaidOut, Geometry& geometry) {
    ChromaPlane plane{};
    const bool fits = interleaved
                          ? InterleavedChroma(usage, pixel, uvRows, rowsLaidOut, geometry, plane)
                          : PlanarChroma(vFirst, uvRows, geometry, plane);
    if (!fits || !Sum64(geometry.size, plane.bytes, geometry.size)) {
        return false;
    }
    geometry.uStride = plane.stride;
    geometry.vStride = plane.stride;
    return true;
}

// --- 4:2:0 luma, each giving the chroma row count for its format.
// Row rule; one chroma row more than half the height, also for even heights.
CALC_STEP bool LumaRowRule(uint64_t usage, const PixelBytes& pixel, Geometry& geometry,
                           uint32_t& uvRows) {
    uvRows = geometry.height / 2 + 1;
    return RowLayout(usage, pixel, geometry);
}

// Row rule on a width padded to 64 and a height padded to 32, which the handle keeps.
CALC_STEP bool LumaPadded(uint64_t usage, const PixelBytes& pixel, Geometry& geometry,
                          uint32_t& uvRows) {
    uint32_t width = 0;
    uint32_t height = 0;
    if (!RoundUp32(geometry.width, 64, width) || !RoundUp32(geometry.height, 32, height)) {
        return false;
    }
    geometry.width = width;
    geometry.height = height;
    uvRows = ((height / 2) & ~31U) + 32;
    return RowLayout(usage, pixel, geometry);
}

// A luma plane of 16-byte aligned rows; m_imageSize is left as it was.
CALC_STEP bool LumaPlanar(uint64_t /*usage*/, const PixelBytes& pixel, Geometry& geometry,
                          uint32_t& uvRows) {
    uint32_t rowBytes = 0;
    uint32_t byteStride = 0;
    if (!Product32(geometry.width, pixel.bytes, rowBytes) || !RoundUp32(rowBytes, 16, byteStride)) {
        return false;
    }
    geometry.byteStride = byteStride;
    geometry.stride = PerPixel(byteStride, pixel);
    geometry.size = uint64_t{geometry.height} * byteStride;
    uvRows = geometry.height / 2;
    return true;
}

CALC_STEP bool LumaLayout(LumaPlacement placement, uint64_t usage, const PixelBytes& pixel,
                          Geometry& geometry, uint32_t& uvRows) {
    switch (placement) {
        case kRowRuleLuma:
            return LumaRowRule(usage, pixel, geometry, uvRows);
        case kPaddedLuma:
            return LumaPadded(usage, pixel, geometry, uvRows);
        case kPlanarLuma:
            return LumaPlanar(usage, pixel, geometry, uvRows);
    }
    return false;
}

// --- Compressed raw.
// Line bytes of compressed raw: ten bits per pixel shrunk by the ratio, rounded up to 16 bytes.
// The budget is defined in single precision; double precision rounds some widths (21413 at
// ratio 1.4286, say) up by 16 bytes more.
CALC_STEP bool RawCompressLineBytes(uint32_t width, float ratio, uint32_t& lineBytes) {
    const float bytes = static_cast<float>(width) * 10.0F * 0.125F / ratio;
    const float whole = std::ceil(bytes);
    // 2^32 is the first float a 32-bit count cannot hold.
    constexpr float kFirstTooLarge = 4294967296.0F;
    if (!(whole < kFirstTooLarge)) {
        return false;
    }
    return RoundUp32(static_cast<uint32_t>(whole), 16, lineBytes);
}

// --- Block compressed formats (64 × 16 pixel blocks).
struct FbcdMode {
    uint64_t usageBits;
    uint32_t budget;  // k: bytes per pixel row of each 64-pixel block column
};
constexpr std::array<FbcdMode, 3> kFbcdModes = {{
    {0x1000000, 53},
    {0x2000000, 64},
    {0x4000000, 74},
}};

// 128 bytes per block. The mask keeps 28 bits: a header that would lose its top bit to it is
// refused like any other wrapped size.
CALC_STEP bool FbcdHeaderBytes(uint32_t alignedWidth, uint32_t height, uint64_t& header) {
    constexpr uint32_t kHeaderMask = 0x0FFFFF80;
    uint32_t alignedHeight = 0;
    uint32_t pixels = 0;
    if (!RoundUp32(height, 16, alignedHeight) || !Product32(alignedHeight, alignedWidth, pixels)) {
        return false;
    }
    const uint32_t exact = pixels / 8;
    header = exact & kHeaderMask;
    return header == exact;
}

CALC_STEP bool FbcdTailBytes(uint32_t budget, uint64_t payload, uint32_t alignedWidth,
                             uint32_t height, uint64_t& tail) {
    constexpr uint32_t kSmallestBudget = 53;
    if (budget != kSmallestBudget) {
        tail = payload / 4;
        return true;
    }
    // alignedWidth is at most 2^32 − 64, so the sum fits.
    uint64_t bytes = 0;
    if (!Product64(height, uint64_t{alignedWidth} + 16, bytes) || !Sum64(bytes, 64, bytes)) {
        return false;
    }
    tail = bytes / 4;
    return true;
}

CALC_STEP bool FbcdLayout(const FormatLayout& parts, uint32_t budget, Geometry& geometry) {
    uint32_t alignedWidth = 0;
    if (!RoundUp32(geometry.width, 64, alignedWidth)) {
        return false;
    }
    const uint64_t blocks = alignedWidth / 64;
    const uint64_t rowBytes = ((budget * blocks + 15) / 16 + 1) * 16;
    uint64_t payload = 0;
    if (!Product64(geometry.height, rowBytes, payload) || !Sum64(payload, 64, payload)) {
        return false;
    }
    uint64_t size = payload;
    uint64_t part = 0;
    if (parts.header == kHeader &&
        (!FbcdHeaderBytes(alignedWidth, geometry.height, part) || !Sum64(size, part, size))) {
        return false;
    }
    if (parts.tail == kTail &&
        (!FbcdTailBytes(budget, payload, alignedWidth, geometry.height, part) ||
         !Sum64(size, part, size))) {
        return false;
    }
    geometry.size = size;
    geometry.stride = geometry.width;
    geometry.byteStride = geometry.width;
    return true;
}

// --- The families' layouts, inlined into the dispatch. Each reads the subject, writes the
// geometry, logs its refusal and answers a status.

CALC_STEP int LayOutRows(const Subject& subject, const PixelBytes& pixel, Geometry& geometry) {
    return Checked(subject, RowLayout(subject.usage, pixel, geometry));
}

// `luma` and `interleaved` come from the route, so each route's steps are fixed where it is
// compiled.
CALC_STEP int LayOutYuv420(const Subject& subject, LumaPlacement luma, bool interleaved,
                           const FormatLayout& layout, const PixelBytes& pixel,
                           Geometry& geometry) {
    uint32_t uvRows = 0;
    const bool fits = LumaLayout(luma, subject.usage, pixel, geometry, uvRows) &&
                      ChromaLayout(interleaved, layout.chroma == kVThenUChroma, subject.usage,
                                   pixel, uvRows, true, geometry);
    return Checked(subject, fits);
}

CALC_STEP int LayOutTnr2Pass(const Subject& subject, const PixelBytes& pixel, Geometry& geometry) {
    // The second pass keeps half-width rows, aligned to 256, over half the height.
    uint32_t halfRow = 0;
    uint32_t secondPass = 0;
    const bool fits = RowLayout(subject.usage, pixel, geometry) &&
                      RoundUp32(geometry.width / 2, 256, halfRow) &&
                      Product32(halfRow, geometry.height / 2, secondPass) &&
                      Sum64(geometry.size, secondPass, geometry.size);
    return Checked(subject, fits);
}

CALC_STEP int LayOutY8(const Subject& subject, const FormatLayout& layout, const PixelBytes& pixel,
                       Geometry& geometry) {
    uint32_t rowRuleSize = 0;
    uint32_t scaled = 0;
    const bool fits = RowLayout(subject.usage, pixel, geometry) &&
                      Narrow(geometry.size, rowRuleSize) &&
                      Product32(rowRuleSize, layout.multiplier, scaled);
    geometry.size = scaled / layout.divisor;
    return Checked(subject, fits);
}

CALC_STEP int LayOutY16(const Subject& subject, const PixelBytes& pixel, Geometry& geometry) {
    uint32_t stride = 0;
    uint32_t byteStride = 0;
    const bool fits =
        RoundUp32(geometry.width, 16, stride) && Product32(stride, pixel.bytes, byteStride);
    geometry.stride = stride;
    geometry.byteStride = byteStride;
    geometry.size = uint64_t{geometry.height} * byteStride;
    return Checked(subject, fits);
}

CALC_STEP int LayOutRawCompressed(const Subject& subject, const FormatLayout& layout,
                                  Geometry& geometry) {
    uint32_t lineBytes = 0;
    uint32_t rows = geometry.height;
    const bool fits =
        RawCompressLineBytes(geometry.width, layout.ratio, lineBytes) &&
        ((subject.usage & kUsageRawExtraRows) == 0 || Sum32(geometry.height, 2, rows));
    geometry.stride = lineBytes;
    geometry.byteStride = lineBytes;
    geometry.size = uint64_t{lineBytes} * rows;
    return Checked(subject, fits);
}

CALC_STEP int LayOutRaw16(const Subject& subject, const FormatLayout& layout,
                          const PixelBytes& pixel, Geometry& geometry) {
    uint32_t rowRuleSize = 0;
    bool fits = RowLayout(subject.usage, pixel, geometry) && Narrow(geometry.size, rowRuleSize);
    uint32_t total = rowRuleSize;
    for (uint32_t divisor : layout.extraDivisors) {
        if (fits && divisor != 0) {
            fits = Sum32(total, rowRuleSize / divisor, total);
        }
    }
    geometry.size = total;
    return Checked(subject, fits);
}

CALC_STEP int LayOutBlocks(const Subject& subject, const FormatLayout* layout, Geometry& geometry) {
    const uint64_t modeBits = subject.usage & kUsageFbcdModeMask;
    const FbcdMode* mode = nullptr;
    for (const FbcdMode& candidate : kFbcdModes) {
        if (candidate.usageBits == modeBits) {
            mode = &candidate;
        }
    }
    if (mode == nullptr) {
        LogRefusal(subject, "GetFbcdSizeAndStride",
                   "Get Size And Dimensions fail, unsupported usage(0x%lx), format(%d)",
                   static_cast<unsigned long>(subject.usage), static_cast<int>(subject.format));
        return CAMERA_BUFFER_E_INVALID;
    }
    if (layout == nullptr) {
        return RefuseForeignFormat(subject);
    }
    return Checked(subject, FbcdLayout(*layout, mode->budget, geometry));
}

CALC_STEP int LayOutFbcd1x(const Subject& subject, const FormatLayout& layout, Geometry& geometry) {
    uint64_t tenths = 0;
    uint32_t size = 0;
    const bool fits =
        Product64(uint64_t{geometry.width} * geometry.height, layout.tenths, tenths) &&
        Narrow(tenths / 10, size);
    geometry.size = size;
    geometry.stride = geometry.width;
    geometry.byteStride = geometry.width;
    return Checked(subject, fits);
}

CALC_STEP int LayOutBytes(const Subject& subject, RowCount rows, Geometry& geometry) {
    if (subject.height != 1 && rows == kOneRow) {
        LogRefusal(subject, "GetByteSizeAndStride",
                   "buffer with BLOB or OPAQUE must have height 1! height(%u), format(%u)",
                   subject.height, subject.format);
        return CAMERA_BUFFER_E_INVALID;
    }
    geometry.stride = geometry.width;
    geometry.byteStride = geometry.width;
    geometry.size = uint64_t{geometry.width} * geometry.height;
    return CAMERA_BUFFER_OK;
}

}  // namespace detail

// --- The layouts.
// The layout of `layout`'s family with its parameters, by the route derived from them: the
// dispatch of the format table, which keeps each row's route.
CALC_STEP int LayOut(const Subject& subject, Route route, const FormatLayout& layout,
                     const PixelBytes& pixel, Geometry& geometry) {
    constexpr bool kInterleaved = true;
    constexpr bool kPlanar = false;
    switch (route) {
        case Route::kBytes:
            return detail::LayOutBytes(subject, layout.rows, geometry);
        case Route::kRows:
            return detail::LayOutRows(subject, pixel, geometry);
        case Route::kYuv420RowRuleInterleaved:
            return detail::LayOutYuv420(subject, kRowRuleLuma, kInterleaved, layout, pixel,
                                        geometry);
        case Route::kYuv420RowRulePlanar:
            return detail::LayOutYuv420(subject, kRowRuleLuma, kPlanar, layout, pixel, geometry);
        case Route::kYuv420PaddedInterleaved:
            return detail::LayOutYuv420(subject, kPaddedLuma, kInterleaved, layout, pixel,
                                        geometry);
        case Route::kYuv420PaddedPlanar:
            return detail::LayOutYuv420(subject, kPaddedLuma, kPlanar, layout, pixel, geometry);
        case Route::kYuv420PlanarInterleaved:
            return detail::LayOutYuv420(subject, kPlanarLuma, kInterleaved, layout, pixel,
                                        geometry);
        case Route::kYuv420PlanarPlanar:
            return detail::LayOutYuv420(subject, kPlanarLuma, kPlanar, layout, pixel, geometry);
        case Route::kTnr2Pass:
            return detail::LayOutTnr2Pass(subject, pixel, geometry);
        case Route::kRaw16:
            return detail::LayOutRaw16(subject, layout, pixel, geometry);
        case Route::kRawCompressed:
            return detail::LayOutRawCompressed(subject, layout, geometry);
        case Route::kY8:
            return detail::LayOutY8(subject, layout, pixel, geometry);
        case Route::kY16:
            return detail::LayOutY16(subject, pixel, geometry);
        case Route::kFbcd1x:
            return detail::LayOutFbcd1x(subject, layout, geometry);
        case Route::kFbcd:
            return detail::LayOutBlocks(subject, &layout, geometry);
    }
    return RefuseForeignFormat(subject);
}

// The same for a layout without a row, as a calculator called on a handle lays it out.
CALC_STEP int LayOut(const Subject& subject, const FormatLayout& layout, const PixelBytes& pixel,
                     Geometry& geometry) {
    return LayOut(subject, RouteOf(layout), layout, pixel, geometry);
}

// The block layout of `layout`, which is null for a format outside the block layouts: such a
// format is refused after the usage's block mode is checked, as it would be inside them.
CALC_STEP int LayOutFbcd(const Subject& subject, const FormatLayout* layout, Geometry& geometry) {
    return detail::LayOutBlocks(subject, layout, geometry);
}

// The chroma planes of a 4:2:0 layout from the luma fields already in the geometry, whatever
// byte stride it holds; adds the chroma bytes to the size.
CALC_STEP int LayOutChroma(const Subject& subject, const FormatLayout& layout,
                           const PixelBytes& pixel, uint32_t uvRows, Geometry& geometry) {
    const bool fits =
        detail::ChromaLayout(layout.chroma == kInterleavedChroma, layout.chroma == kVThenUChroma,
                             subject.usage, pixel, uvRows, false, geometry);
    return detail::Checked(subject, fits);
}

// Bytes of one interleaved chroma plane of `uvRows` rows; false when they do not fit.
CALC_STEP bool ChromaPlaneBytes(uint64_t usage, const PixelBytes& pixel, uint32_t width,
                                uint32_t uvRows, uint64_t& bytes) {
    return detail::ChromaPlaneRowsBytes(usage, pixel, width, uvRows, bytes);
}

}  // namespace calc
}  // namespace PelkCamera
