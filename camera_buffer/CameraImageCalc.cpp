#define LOG_TAG "CameraBufferImageCalc"

#include "CameraImageCalc.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>

#include "CameraBufferTypes.h"
#include "CameraLog.h"
#include "NoThrowShared.h"
#include "SingletonSlot.h"

namespace PelkCamera {

namespace {

// --- Usage bits that shape the geometry.
constexpr uint64_t kUsageRowsUnaligned = 0x10 | 0x20;  // either bit: no row padding
constexpr uint64_t kUsageAlias260 = 0x20 | 0x40;       // either bit: 260 is laid out as 269
constexpr uint64_t kUsagePackedRows = 0x800;           // no padding of rows at all
constexpr uint64_t kUsageStride256 = 0x1000;           // byte stride aligned to 256
constexpr uint64_t kUsageFbcdModeMask = 0x7000000;     // exactly one bit picks the block budget
constexpr uint64_t kUsageRawExtraRows = 1ULL << 33;    // two rows more for compressed raw
constexpr uint64_t kUsageNoGeometry = 1ULL << 36;      // the caller brings its own geometry

constexpr uint32_t kPageSize = 4096;
constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();

using SizeCalc = CameraImageCalc::SizeCalc;
using Calc = CameraImageCalc;

// What a format's memory looks like, as a caller listing the formats sees it.
struct Shape {
    uint32_t planes;
    uint32_t blockWidth;
    uint32_t blockHeight;
};
constexpr Shape kOnePlane = {1, 1, 1};
constexpr Shape kTwoPlanes = {2, 1, 1};    // luma, then interleaved chroma or a second pass
constexpr Shape kThreePlanes = {3, 1, 1};  // luma and two chroma planes
constexpr Shape kBlocks = {1, 64, 16};     // one plane of 64 x 16 pixel blocks

// Formats computed as another one; `usageAny` 0 means whatever the usage.
struct FormatAlias {
    uint32_t format;
    uint64_t usageAny;
    uint32_t laidOutAs;
};
constexpr std::array<FormatAlias, 2> kFormatAliases = {{
    {CAMERA_FORMAT_YUV420_ALIAS, 0, CAMERA_FORMAT_YUV420_SP_A},
    {CAMERA_FORMAT_YUV420_COMPAT, kUsageAlias260, CAMERA_FORMAT_YUV420_SP_A},
}};

// The entry of `format` in one of the small per-calculator tables below, or null.
template <typename Entry, size_t N>
const Entry* FindByFormat(const std::array<Entry, N>& entries, uint32_t format) {
    for (const Entry& entry : entries) {
        if (entry.format == format) {
            return &entry;
        }
    }
    return nullptr;
}

// The steps of a computation are small and run a few at a time for every buffer; inlined into
// the computation they cost less than their calls.
#define CALC_STEP inline __attribute__((always_inline))

// --- Exact arithmetic for the values kept in 32 bits: each returns false where 32-bit
// arithmetic would have wrapped, and the caller refuses the input.
CALC_STEP bool Narrow(uint64_t value, uint32_t& out) {
    if (value > kMax32) {
        return false;
    }
    out = static_cast<uint32_t>(value);
    return true;
}

CALC_STEP bool Product32(uint32_t a, uint32_t b, uint32_t& out) {
    return Narrow(uint64_t{a} * b, out);
}

CALC_STEP bool Sum32(uint64_t a, uint64_t b, uint32_t& out) {
    uint64_t sum = 0;
    return !__builtin_add_overflow(a, b, &sum) && Narrow(sum, out);
}

// (value + mask) with the bits of `mask` cleared. Rounds up to mask + 1 when that is a power of
// two; the row rule also uses masks that are not.
CALC_STEP bool AlignWithMask32(uint32_t value, uint32_t mask, uint32_t& out) {
    return Narrow((uint64_t{value} + mask) & ~uint64_t{mask}, out);
}

CALC_STEP bool RoundUp32(uint32_t value, uint32_t powerOfTwo, uint32_t& out) {
    return AlignWithMask32(value, powerOfTwo - 1, out);
}

CALC_STEP bool Product64(uint64_t a, uint64_t b, uint64_t& out) {
    return !__builtin_mul_overflow(a, b, &out);
}

CALC_STEP bool Sum64(uint64_t a, uint64_t b, uint64_t& out) {
    return !__builtin_add_overflow(a, b, &out);
}

// --- The fields a calculator writes, worked on apart from the handle: they go into the handle
// only once the whole layout fits, so a refused input leaves the handle as it was.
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

CALC_STEP Geometry GeometryOf(const CameraHandle& handle) {
    return {handle.m_width,   handle.m_height,     handle.m_size,    handle.m_imageSize,
            handle.m_stride,  handle.m_byteStride, handle.m_uStride, handle.m_vStride,
            handle.m_uOffset, handle.m_vOffset};
}

CALC_STEP void Apply(const Geometry& geometry, CameraHandle& handle) {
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
// laid out), and what its messages name. A handle's computation names the handle; a stride query
// has none and names the record it computes in instead.
struct Subject {
    uint32_t width;
    uint32_t height;
    uint32_t format;
    uint64_t usage;
    const void* handle;
    const char* requestor;
};

CALC_STEP Subject SubjectOf(const CameraHandle& handle) {
    return {handle.m_width,
            handle.m_height,
            handle.m_format,
            handle.m_usage,
            static_cast<const void*>(&handle),
            handle.m_requestor.c_str()};
}

// --- Refusals, logged where they are found.
int RefuseSizeOverflow(const Subject& subject) {
    CB_LOGE(
        "Get Size And Dimensions fail, size overflow! width(%u), height(%u), format(%u), "
        "usage(0x%lx), handle(%p), requestor(%s)",
        subject.width, subject.height, subject.format, static_cast<unsigned long>(subject.usage),
        LowAddr(subject.handle), subject.requestor);
    return CAMERA_BUFFER_E_INVALID;
}

// A calculator called directly for a format outside its own family.
int RefuseForeignFormat(const Subject& subject) {
    CB_LOGE("format(%u) is not laid out by this calculator, handle(%p), requestor(%s)",
            subject.format, LowAddr(subject.handle), subject.requestor);
    return CAMERA_BUFFER_E_INVALID;
}

// The status of a layout that fitted, or did not.
CALC_STEP int Checked(const Subject& subject, bool fits) {
    return fits ? CAMERA_BUFFER_OK : RefuseSizeOverflow(subject);
}

// A layout is stored into the handle only when it went through.
int Store(CameraHandle& handle, const Geometry& geometry, int status) {
    if (status == CAMERA_BUFFER_OK) {
        Apply(geometry, handle);
    }
    return status;
}

// One calculator called on a handle: the rows of its tables for the handle's format (a format
// it has no rows for is refused before anything is written), then the layout on the handle's
// geometry, stored back when it went through.
template <typename LayOutFn, typename... Rows>
int OnHandle(CameraHandle& handle, LayOutFn&& layOut, const Rows*... rows) {
    const Subject subject = SubjectOf(handle);
    if ((!rows || ...)) {
        return RefuseForeignFormat(subject);
    }
    Geometry geometry = GeometryOf(handle);
    return Store(handle, geometry, layOut(subject, *rows..., geometry));
}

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
    if ((usage & (kUsagePackedRows | kUsageRowsUnaligned)) != 0 || pixel.rowsAlign == 0) {
        padded = rows;
        return true;
    }
    return RoundUp32(rows, pixel.rowsAlign, padded);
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

CALC_STEP bool ChromaPlaneBytes(uint64_t usage, const PixelBytes& pixel, uint32_t width,
                                uint32_t uvRows, uint64_t& bytes) {
    uint32_t byteStride = 0;
    return RowByteStride(usage, pixel, width, byteStride) &&
           ChromaRowsBytes(usage, pixel, byteStride, uvRows, bytes);
}

enum class ChromaPlacement {
    kInterleaved,  // one plane right after the image rows
    kPlanarVu,     // two planes after the luma plane, V first
    kPlanarUv,     // two planes after the luma plane, U first
};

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
                   : !ChromaPlaneBytes(usage, pixel, geometry.width, uvRows, plane.bytes)) {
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

CALC_STEP bool ChromaLayout(ChromaPlacement placement, uint64_t usage, const PixelBytes& pixel,
                            uint32_t uvRows, bool rowsLaidOut, Geometry& geometry) {
    ChromaPlane plane{};
    const bool fits =
        placement == ChromaPlacement::kInterleaved
            ? InterleavedChroma(usage, pixel, uvRows, rowsLaidOut, geometry, plane)
            : PlanarChroma(placement == ChromaPlacement::kPlanarVu, uvRows, geometry, plane);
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

enum class LumaPlacement {
    kRowRule,
    kPadded,
    kPlanar,
};

CALC_STEP bool LumaLayout(LumaPlacement placement, uint64_t usage, const PixelBytes& pixel,
                          Geometry& geometry, uint32_t& uvRows) {
    switch (placement) {
        case LumaPlacement::kRowRule:
            return LumaRowRule(usage, pixel, geometry, uvRows);
        case LumaPlacement::kPadded:
            return LumaPadded(usage, pixel, geometry, uvRows);
        case LumaPlacement::kPlanar:
            return LumaPlanar(usage, pixel, geometry, uvRows);
    }
    return false;
}

struct Yuv420Layout {
    uint32_t format;
    LumaPlacement luma;
    ChromaPlacement chroma;
};
constexpr std::array<Yuv420Layout, 7> kYuv420Layouts = {{
    {CAMERA_FORMAT_YUV420_SP_A, LumaPlacement::kRowRule, ChromaPlacement::kInterleaved},
    {CAMERA_FORMAT_YUV420_SP_B, LumaPlacement::kRowRule, ChromaPlacement::kInterleaved},
    {CAMERA_FORMAT_YUV420_SP_C, LumaPlacement::kRowRule, ChromaPlacement::kInterleaved},
    {CAMERA_FORMAT_YUV420_SP16_A, LumaPlacement::kPadded, ChromaPlacement::kInterleaved},
    {CAMERA_FORMAT_YUV420_SP16_B, LumaPlacement::kPadded, ChromaPlacement::kInterleaved},
    {CAMERA_FORMAT_YUV420_PLANAR_VU, LumaPlacement::kPlanar, ChromaPlacement::kPlanarVu},
    {CAMERA_FORMAT_YUV420_PLANAR_UV, LumaPlacement::kPlanar, ChromaPlacement::kPlanarUv},
}};

// --- Luma-only and raw formats that scale the row rule's size.
struct SizeScale {
    uint32_t format;
    uint32_t multiplier;
    uint32_t divisor;
};
constexpr std::array<SizeScale, 3> kY8Scales = {{
    {CAMERA_FORMAT_Y8, 1, 1},
    {CAMERA_FORMAT_Y8_EIGHT_FIFTHS, 8, 5},
    {CAMERA_FORMAT_Y8_DOUBLE, 2, 1},
}};

// Raw formats that add s / divisor for each non-zero divisor to the row rule's size s.
struct RawExtra {
    uint32_t format;
    std::array<uint32_t, 2> divisors;
};
constexpr std::array<RawExtra, 5> kRawExtras = {{
    {CAMERA_FORMAT_RAW16_A, {0, 0}},
    {CAMERA_FORMAT_RAW16_B, {0, 0}},
    {CAMERA_FORMAT_RAW_PLUS_QUARTER, {4, 0}},
    {CAMERA_FORMAT_RAW_PLUS_SIXTEENTH, {16, 0}},
    {CAMERA_FORMAT_RAW_PLUS_BOTH, {4, 16}},
}};

struct RawCompression {
    uint32_t format;
    float ratio;
};
constexpr std::array<RawCompression, 3> kRawCompressions = {{
    {CAMERA_FORMAT_RAW_COMPRESS_125, 1.25F},
    {CAMERA_FORMAT_RAW_COMPRESS_143, 1.4286F},
    {CAMERA_FORMAT_RAW_COMPRESS_167, 1.6667F},
}};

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

struct FbcdParts {
    uint32_t format;
    bool header;
    bool tail;
};
constexpr std::array<FbcdParts, 4> kFbcdParts = {{
    {CAMERA_FORMAT_FBCD_PAYLOAD, false, false},
    {CAMERA_FORMAT_FBCD_WITH_TAIL, false, true},
    {CAMERA_FORMAT_FBCD_WITH_HEADER, true, false},
    {CAMERA_FORMAT_FBCD_FULL, true, true},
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

CALC_STEP bool FbcdLayout(const FbcdParts& parts, uint32_t budget, Geometry& geometry) {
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
    if (parts.header &&
        (!FbcdHeaderBytes(alignedWidth, geometry.height, part) || !Sum64(size, part, size))) {
        return false;
    }
    if (parts.tail && (!FbcdTailBytes(budget, payload, alignedWidth, geometry.height, part) ||
                       !Sum64(size, part, size))) {
        return false;
    }
    geometry.size = size;
    geometry.stride = geometry.width;
    geometry.byteStride = geometry.width;
    return true;
}

// Uncompressed-size formats: n tenths of a byte per pixel.
struct Fbcd1xDensity {
    uint32_t format;
    uint32_t tenths;
};
constexpr std::array<Fbcd1xDensity, 3> kFbcd1xDensities = {{
    {CAMERA_FORMAT_FBCD1X_10, 10},
    {CAMERA_FORMAT_FBCD1X_11, 11},
    {CAMERA_FORMAT_FBCD1X_12, 12},
}};

// Byte formats that describe a single row of bytes.
constexpr std::array<uint32_t, 2> kSingleRowFormats = {CAMERA_FORMAT_BLOB, CAMERA_FORMAT_OPAQUE};

CALC_STEP bool IsSingleRowFormat(uint32_t format) {
    for (uint32_t single : kSingleRowFormats) {
        if (single == format) {
            return true;
        }
    }
    return false;
}

// --- The layouts, worked out apart from any handle: each reads the subject, writes the
// geometry, logs its refusal and answers a status. Storing the geometry is the caller's part.

CALC_STEP int LayOutRows(const Subject& subject, const PixelBytes& pixel, Geometry& geometry) {
    return Checked(subject, RowLayout(subject.usage, pixel, geometry));
}

CALC_STEP int LayOutYuv420(const Subject& subject, const PixelBytes& pixel, LumaPlacement luma,
                           ChromaPlacement chroma, Geometry& geometry) {
    uint32_t uvRows = 0;
    const bool fits = LumaLayout(luma, subject.usage, pixel, geometry, uvRows) &&
                      ChromaLayout(chroma, subject.usage, pixel, uvRows, true, geometry);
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

CALC_STEP int LayOutY8(const Subject& subject, const PixelBytes& pixel, const SizeScale& scale,
                       Geometry& geometry) {
    uint32_t rowRuleSize = 0;
    uint32_t scaled = 0;
    const bool fits = RowLayout(subject.usage, pixel, geometry) &&
                      Narrow(geometry.size, rowRuleSize) &&
                      Product32(rowRuleSize, scale.multiplier, scaled);
    geometry.size = scaled / scale.divisor;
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

CALC_STEP int LayOutRawCompress(const Subject& subject, const RawCompression& compression,
                                Geometry& geometry) {
    uint32_t lineBytes = 0;
    uint32_t rows = geometry.height;
    const bool fits =
        RawCompressLineBytes(geometry.width, compression.ratio, lineBytes) &&
        ((subject.usage & kUsageRawExtraRows) == 0 || Sum32(geometry.height, 2, rows));
    geometry.stride = lineBytes;
    geometry.byteStride = lineBytes;
    geometry.size = uint64_t{lineBytes} * rows;
    return Checked(subject, fits);
}

CALC_STEP int LayOutRaw16(const Subject& subject, const PixelBytes& pixel, const RawExtra& extra,
                          Geometry& geometry) {
    uint32_t rowRuleSize = 0;
    bool fits = RowLayout(subject.usage, pixel, geometry) && Narrow(geometry.size, rowRuleSize);
    uint32_t total = rowRuleSize;
    for (uint32_t divisor : extra.divisors) {
        if (fits && divisor != 0) {
            fits = Sum32(total, rowRuleSize / divisor, total);
        }
    }
    geometry.size = total;
    return Checked(subject, fits);
}

// The usage's block mode is checked first, so a format outside the block layouts (`parts` null)
// is refused only after it.
CALC_STEP int LayOutFbcd(const Subject& subject, const FbcdParts* parts, Geometry& geometry) {
    const uint64_t modeBits = subject.usage & kUsageFbcdModeMask;
    const FbcdMode* mode = nullptr;
    for (const FbcdMode& candidate : kFbcdModes) {
        if (candidate.usageBits == modeBits) {
            mode = &candidate;
        }
    }
    if (mode == nullptr) {
        CB_LOG_AS(LOG_PRIO_ERROR, "GetFbcdSizeAndStride",
                  "Get Size And Dimensions fail, unsupported usage(0x%lx), format(%d), "
                  "handle(%p), requestor(%s)",
                  static_cast<unsigned long>(subject.usage), static_cast<int>(subject.format),
                  LowAddr(subject.handle), subject.requestor);
        return CAMERA_BUFFER_E_INVALID;
    }
    if (parts == nullptr) {
        return RefuseForeignFormat(subject);
    }
    return Checked(subject, FbcdLayout(*parts, mode->budget, geometry));
}

CALC_STEP int LayOutFbcd1x(const Subject& subject, const Fbcd1xDensity& density,
                           Geometry& geometry) {
    uint64_t tenths = 0;
    uint32_t size = 0;
    const bool fits =
        Product64(uint64_t{geometry.width} * geometry.height, density.tenths, tenths) &&
        Narrow(tenths / 10, size);
    geometry.size = size;
    geometry.stride = geometry.width;
    geometry.byteStride = geometry.width;
    return Checked(subject, fits);
}

CALC_STEP int LayOutBytes(const Subject& subject, Geometry& geometry) {
    if (subject.height != 1 && IsSingleRowFormat(subject.format)) {
        CB_LOG_AS(LOG_PRIO_ERROR, "GetByteSizeAndStride",
                  "buffer with BLOB or OPAQUE must have height 1! height(%u), format(%u), "
                  "handle(%p), requestor(%s)",
                  subject.height, subject.format, LowAddr(subject.handle), subject.requestor);
        return CAMERA_BUFFER_E_INVALID;
    }
    geometry.stride = geometry.width;
    geometry.byteStride = geometry.width;
    geometry.size = uint64_t{geometry.width} * geometry.height;
    return CAMERA_BUFFER_OK;
}

// --- The format table.

// Which layout a format has; each names its calculator.
enum class Family : uint8_t {
    kRows,
    // The 4:2:0 layouts by their luma, so that a computation goes to its layout at once.
    kYuv420RowRule,
    kYuv420Padded,
    kYuv420Planar,
    kTnr2Pass,
    kY8,
    kY16,
    kRawCompress,
    kRaw16,
    kFbcd,
    kFbcd1x,
    kBytes,
};

constexpr CameraImageCalc::Calculator CalculatorOf(Family family) {
    switch (family) {
        case Family::kRows:
            return &Calc::GetSizeAndStride;
        case Family::kYuv420RowRule:
        case Family::kYuv420Padded:
        case Family::kYuv420Planar:
            return &Calc::GetSizeAndStride4Yuv420;
        case Family::kTnr2Pass:
            return &Calc::GetSizeAndStride4Tnr2Pass;
        case Family::kY8:
            return &Calc::GetY8SizeAndStride;
        case Family::kY16:
            return &Calc::GetY16SizeAndStride;
        case Family::kRawCompress:
            return &Calc::GetRawCompressSizeAndStride;
        case Family::kRaw16:
            return &Calc::GetRaw16SizeAndStride;
        case Family::kFbcd:
            return &Calc::GetFbcdSizeAndStride;
        case Family::kFbcd1x:
            return &Calc::GetFbcd1xSizeAndStride;
        case Family::kBytes:
            return &Calc::GetByteSizeAndStride;
    }
    return nullptr;
}

constexpr uint8_t kNoVariant = 0xFF;

template <typename Entry, size_t N>
constexpr uint8_t IndexOf(const std::array<Entry, N>& entries, uint32_t format) {
    for (size_t i = 0; i < N; ++i) {
        if (entries[i].format == format) {
            return static_cast<uint8_t>(i);
        }
    }
    return kNoVariant;
}

// The entry of `format` in its family's own table; 0 for the families without one.
constexpr uint8_t VariantOf(Family family, uint32_t format) {
    switch (family) {
        case Family::kYuv420RowRule:
        case Family::kYuv420Padded:
        case Family::kYuv420Planar:
            return IndexOf(kYuv420Layouts, format);
        case Family::kY8:
            return IndexOf(kY8Scales, format);
        case Family::kRawCompress:
            return IndexOf(kRawCompressions, format);
        case Family::kRaw16:
            return IndexOf(kRawExtras, format);
        case Family::kFbcd:
            return IndexOf(kFbcdParts, format);
        case Family::kFbcd1x:
            return IndexOf(kFbcd1xDensities, format);
        default:
            return 0;
    }
}

// One row per format of the public list, in its order. A computation finds its row once and
// takes everything from it: bytes per pixel, layout and the entry of the layout's own table.
struct FormatRow {
    uint32_t code;
    uint32_t bytesPerPixel;  // of the first plane
    CameraImageCalc::Calculator calculator;
    Shape shape;
    Family family;
    uint8_t variant;   // index into the family's own table
    PixelBytes pixel;  // what the layouts derive from bytesPerPixel
};

constexpr FormatRow Row(uint32_t code, uint32_t bytesPerPixel, Family family, Shape shape) {
    return {code,   bytesPerPixel,           CalculatorOf(family),       shape,
            family, VariantOf(family, code), PixelBytesOf(bytesPerPixel)};
}

constexpr std::array<FormatRow, CAMERA_FORMAT_COUNT> kFormatRows = {{
    Row(CAMERA_FORMAT_BLOB, 1, Family::kBytes, kOnePlane),
    Row(CAMERA_FORMAT_OPAQUE, 1, Family::kBytes, kOnePlane),
    Row(CAMERA_FORMAT_PIXEL32_A, 4, Family::kRows, kOnePlane),
    Row(CAMERA_FORMAT_PIXEL32_B, 4, Family::kRows, kOnePlane),
    Row(CAMERA_FORMAT_PIXEL32_C, 4, Family::kRows, kOnePlane),
    Row(CAMERA_FORMAT_PIXEL24, 3, Family::kRows, kOnePlane),
    Row(CAMERA_FORMAT_PIXEL64, 8, Family::kRows, kOnePlane),
    Row(CAMERA_FORMAT_PIXEL32_D, 4, Family::kRows, kOnePlane),
    Row(CAMERA_FORMAT_PIXEL16_A, 2, Family::kRows, kOnePlane),
    Row(CAMERA_FORMAT_YUV420_SP_A, 1, Family::kYuv420RowRule, kTwoPlanes),
    Row(CAMERA_FORMAT_YUV420_SP_B, 1, Family::kYuv420RowRule, kTwoPlanes),
    Row(CAMERA_FORMAT_YUV420_PLANAR_VU, 1, Family::kYuv420Planar, kThreePlanes),
    Row(CAMERA_FORMAT_PIXEL16_B, 2, Family::kRows, kOnePlane),
    Row(CAMERA_FORMAT_RAW16_A, 2, Family::kRaw16, kOnePlane),
    Row(CAMERA_FORMAT_RAW16_B, 2, Family::kRaw16, kOnePlane),
    Row(CAMERA_FORMAT_Y8, 1, Family::kY8, kOnePlane),
    Row(CAMERA_FORMAT_Y16, 2, Family::kY16, kOnePlane),
    Row(CAMERA_FORMAT_YUV420_SP_C, 1, Family::kYuv420RowRule, kTwoPlanes),
    Row(CAMERA_FORMAT_YUV420_PLANAR_UV, 1, Family::kYuv420Planar, kThreePlanes),
    Row(CAMERA_FORMAT_BYTES, 1, Family::kBytes, kOnePlane),
    Row(CAMERA_FORMAT_YUV420_SP16_A, 2, Family::kYuv420Padded, kTwoPlanes),
    Row(CAMERA_FORMAT_YUV420_SP16_B, 2, Family::kYuv420Padded, kTwoPlanes),
    Row(CAMERA_FORMAT_PIXEL16_C, 2, Family::kRows, kOnePlane),
    Row(CAMERA_FORMAT_TNR_2PASS, 2, Family::kTnr2Pass, kTwoPlanes),
    Row(CAMERA_FORMAT_RAW_COMPRESS_125, 2, Family::kRawCompress, kOnePlane),
    Row(CAMERA_FORMAT_RAW_COMPRESS_143, 2, Family::kRawCompress, kOnePlane),
    Row(CAMERA_FORMAT_RAW_COMPRESS_167, 2, Family::kRawCompress, kOnePlane),
    Row(CAMERA_FORMAT_RAW_PLUS_QUARTER, 2, Family::kRaw16, kOnePlane),
    Row(CAMERA_FORMAT_RAW_PLUS_SIXTEENTH, 2, Family::kRaw16, kOnePlane),
    Row(CAMERA_FORMAT_RAW_PLUS_BOTH, 2, Family::kRaw16, kOnePlane),
    Row(CAMERA_FORMAT_FBCD1X_10, 2, Family::kFbcd1x, kOnePlane),
    Row(CAMERA_FORMAT_FBCD1X_11, 2, Family::kFbcd1x, kOnePlane),
    Row(CAMERA_FORMAT_FBCD1X_12, 2, Family::kFbcd1x, kOnePlane),
    Row(CAMERA_FORMAT_FBCD_PAYLOAD, 2, Family::kFbcd, kBlocks),
    Row(CAMERA_FORMAT_FBCD_WITH_TAIL, 2, Family::kFbcd, kBlocks),
    Row(CAMERA_FORMAT_FBCD_WITH_HEADER, 2, Family::kFbcd, kBlocks),
    Row(CAMERA_FORMAT_FBCD_FULL, 2, Family::kFbcd, kBlocks),
    Row(CAMERA_FORMAT_Y8_EIGHT_FIFTHS, 1, Family::kY8, kOnePlane),
    Row(CAMERA_FORMAT_Y8_DOUBLE, 1, Family::kY8, kOnePlane),
}};

// The public names and the rows the calculator works from are one list: same codes, same order,
// ascending, so none is missing, added or named twice.
constexpr bool RowsFollowThePublicList() {
    for (size_t i = 0; i < CAMERA_FORMAT_COUNT; ++i) {
        if (kFormatRows[i].code != CAMERA_FORMATS[i].code ||
            (i > 0 && CAMERA_FORMATS[i - 1].code >= CAMERA_FORMATS[i].code)) {
            return false;
        }
    }
    return true;
}
static_assert(RowsFollowThePublicList(), "the format rows differ from CAMERA_FORMATS");

// Every row of a family with a table of its own is in that table.
constexpr bool EveryRowHasItsVariant() {
    for (const FormatRow& row : kFormatRows) {
        if (row.variant == kNoVariant) {
            return false;
        }
    }
    return true;
}
static_assert(EveryRowHasItsVariant(), "a format is missing from its family's table");

// Format codes lie between the first and the last of the list, so a code indexes its row
// directly.
constexpr uint32_t kFirstCode = kFormatRows.front().code;
constexpr uint32_t kCodeSpan = kFormatRows.back().code - kFirstCode + 1;
constexpr uint8_t kNoRow = 0xFF;
static_assert(CAMERA_FORMAT_COUNT < kNoRow, "row numbers fit a byte");

constexpr std::array<uint8_t, kCodeSpan> BuildRowIndex() {
    std::array<uint8_t, kCodeSpan> index{};
    for (uint8_t& slot : index) {
        slot = kNoRow;
    }
    for (size_t i = 0; i < CAMERA_FORMAT_COUNT; ++i) {
        index[kFormatRows[i].code - kFirstCode] = static_cast<uint8_t>(i);
    }
    return index;
}
constexpr std::array<uint8_t, kCodeSpan> kRowIndex = BuildRowIndex();

// The row of `format`, or null for a format the table does not hold.
CALC_STEP const FormatRow* RowOf(uint32_t format) {
    const uint32_t slot = format - kFirstCode;  // wraps round for the codes below the first
    if (slot >= kCodeSpan || kRowIndex[slot] == kNoRow) {
        return nullptr;
    }
    return &kFormatRows[kRowIndex[slot]];
}

// The map callers read the table through; built while the library is loaded, before any caller
// can run, and only read afterwards. Never destroyed, so a computation on another thread while
// the process exits still finds it.
std::map<uint32_t, SizeCalc> BuildSizeCalcTable() {
    std::map<uint32_t, SizeCalc> table;
    for (const FormatRow& row : kFormatRows) {
        table.emplace(row.code, SizeCalc{row.bytesPerPixel, row.calculator});
    }
    return table;
}
const std::map<uint32_t, SizeCalc>& sizeCalcTable =
    *new const std::map<uint32_t, SizeCalc>(BuildSizeCalcTable());

constexpr std::array<CameraImageCalc::FormatEntry, CAMERA_FORMAT_COUNT> BuildFormatEntries() {
    std::array<CameraImageCalc::FormatEntry, CAMERA_FORMAT_COUNT> entries{};
    for (size_t i = 0; i < CAMERA_FORMAT_COUNT; ++i) {
        const FormatRow& row = kFormatRows[i];
        entries[i] = {row.code,
                      CAMERA_FORMATS[i].name,
                      row.shape.planes,
                      8 * row.bytesPerPixel,
                      row.shape.blockWidth,
                      row.shape.blockHeight};
    }
    return entries;
}
constexpr std::array<CameraImageCalc::FormatEntry, CAMERA_FORMAT_COUNT> kFormatEntries =
    BuildFormatEntries();

// The layout of a row's format, with the row's own parameters.
CALC_STEP int LayOut(const Subject& subject, const FormatRow& row, Geometry& geometry) {
    const PixelBytes& pixel = row.pixel;
    switch (row.family) {
        case Family::kRows:
            return LayOutRows(subject, pixel, geometry);
        case Family::kYuv420RowRule:
            return LayOutYuv420(subject, pixel, LumaPlacement::kRowRule,
                                ChromaPlacement::kInterleaved, geometry);
        case Family::kYuv420Padded:
            return LayOutYuv420(subject, pixel, LumaPlacement::kPadded,
                                ChromaPlacement::kInterleaved, geometry);
        case Family::kYuv420Planar:
            return LayOutYuv420(subject, pixel, LumaPlacement::kPlanar,
                                kYuv420Layouts[row.variant].chroma, geometry);
        case Family::kTnr2Pass:
            return LayOutTnr2Pass(subject, pixel, geometry);
        case Family::kY8:
            return LayOutY8(subject, pixel, kY8Scales[row.variant], geometry);
        case Family::kY16:
            return LayOutY16(subject, pixel, geometry);
        case Family::kRawCompress:
            return LayOutRawCompress(subject, kRawCompressions[row.variant], geometry);
        case Family::kRaw16:
            return LayOutRaw16(subject, pixel, kRawExtras[row.variant], geometry);
        case Family::kFbcd:
            return LayOutFbcd(subject, &kFbcdParts[row.variant], geometry);
        case Family::kFbcd1x:
            return LayOutFbcd1x(subject, kFbcd1xDensities[row.variant], geometry);
        case Family::kBytes:
            return LayOutBytes(subject, geometry);
    }
    return RefuseForeignFormat(subject);
}

// The whole computation of GetSizeAndDimensions: the row, its layout, the size rounded up to
// whole pages. The geometry is the caller's to store.
CALC_STEP int SizeAndDimensions(const Subject& subject, Geometry& geometry) {
    const FormatRow* row = RowOf(subject.format);
    if (row == nullptr) {
        CB_LOG_AS(LOG_PRIO_ERROR, "GetSizeAndDimensions",
                  "Get Size And Dimensions fail, unsupported format(%d), handle(%p), "
                  "requestor(%s)",
                  static_cast<int>(subject.format), LowAddr(subject.handle), subject.requestor);
        return CAMERA_BUFFER_E_INVALID;
    }
    const int status = LayOut(subject, *row, geometry);
    if (status != CAMERA_BUFFER_OK) {
        return status;
    }
    uint32_t size = 0;
    uint32_t pages = 0;
    if (!Narrow(geometry.size, size) || !RoundUp32(size, kPageSize, pages)) {
        return RefuseSizeOverflow(subject);
    }
    geometry.size = pages;
    return CAMERA_BUFFER_OK;
}

void LogImageAttrFailure(int status, const void* handle, const char* requestor) {
    CB_LOG_AS(LOG_PRIO_ERROR, "GetImageAttr",
              "Get Size And Dimensions fail! ret(%d), handle(%p), requestor(%s)", status,
              LowAddr(handle), requestor);
}

CALC_STEP uint32_t FormatToLayOut(uint32_t format, uint64_t usage) {
    const FormatAlias* alias = FindByFormat(kFormatAliases, format);
    if (alias != nullptr && (alias->usageAny == 0 || (usage & alias->usageAny) != 0)) {
        return alias->laidOutAs;
    }
    return format;
}

SingletonSlot<CameraImageCalc> g_instance;

}  // namespace
std::shared_ptr<CameraImageCalc> CameraImageCalc::Instance() {
    return g_instance.GetOrCreate([] { return MakeSharedNoThrow<CameraImageCalc>(); });
}

const std::map<uint32_t, CameraImageCalc::SizeCalc>& CameraImageCalc::SizeCalcTable() {
    return sizeCalcTable;
}

const std::array<CameraImageCalc::FormatEntry, CAMERA_FORMAT_COUNT>&
CameraImageCalc::FormatEntries() {
    return kFormatEntries;
}

int CameraImageCalc::GetImageAttr(CameraHandle& handle) const {
    if ((handle.m_usage & kUsageNoGeometry) != 0) {
        return CAMERA_BUFFER_OK;
    }
    // Worked out apart from the handle, which keeps the caller's width, height, usage and format
    // throughout.
    Subject subject = SubjectOf(handle);
    subject.format = FormatToLayOut(handle.m_format, handle.m_usage);
    Geometry geometry = GeometryOf(handle);
    const int status = SizeAndDimensions(subject, geometry);
    if (status != CAMERA_BUFFER_OK) {
        LogImageAttrFailure(status, &handle, handle.m_requestor.c_str());
        return status;
    }
    // The padded layouts work on rounded dimensions of their own.
    geometry.width = handle.m_width;
    geometry.height = handle.m_height;
    Apply(geometry, handle);
    return CAMERA_BUFFER_OK;
}

int CameraImageCalc::GetImageStride(uint32_t width, uint32_t height, uint32_t format,
                                    uint64_t usage, const char* requestor, uint32_t& stride) {
    stride = 0;
    if ((usage & kUsageNoGeometry) != 0) {
        return CAMERA_BUFFER_OK;
    }
    // What a fresh handle of these inputs would hold; the messages name it as the handle.
    Geometry geometry{};
    geometry.width = width;
    geometry.height = height;
    const Subject subject{width, height,    FormatToLayOut(format, usage),
                          usage, &geometry, requestor};
    const int status = SizeAndDimensions(subject, geometry);
    if (status != CAMERA_BUFFER_OK) {
        LogImageAttrFailure(status, &geometry, requestor);
        return status;
    }
    stride = geometry.stride;
    return CAMERA_BUFFER_OK;
}

int CameraImageCalc::GetSizeAndDimensions(CameraHandle& handle) const {
    Geometry geometry = GeometryOf(handle);
    const int status = SizeAndDimensions(SubjectOf(handle), geometry);
    return Store(handle, geometry, status);
}

int CameraImageCalc::GetSizeAndStride(CameraHandle& handle) {
    return OnHandle(
        handle,
        [](const Subject& subject, const FormatRow& row, Geometry& geometry) {
            return LayOutRows(subject, row.pixel, geometry);
        },
        RowOf(handle.m_format));
}

int CameraImageCalc::GetSizeAndStride4Yuv420(CameraHandle& handle) {
    return OnHandle(
        handle,
        [](const Subject& subject, const FormatRow& row, const Yuv420Layout& layout,
           Geometry& geometry) {
            return LayOutYuv420(subject, row.pixel, layout.luma, layout.chroma, geometry);
        },
        RowOf(handle.m_format), FindByFormat(kYuv420Layouts, handle.m_format));
}

int CameraImageCalc::GetUvSizeAndStride(CameraHandle& handle, uint32_t uvRows) {
    // Called on its own: the handle's byte stride is whatever it holds.
    return OnHandle(
        handle,
        [&handle, uvRows](const Subject& subject, const FormatRow& row, const Yuv420Layout& layout,
                          Geometry& geometry) {
            return Checked(subject, ChromaLayout(layout.chroma, handle.m_usage, row.pixel, uvRows,
                                                 false, geometry));
        },
        RowOf(handle.m_format), FindByFormat(kYuv420Layouts, handle.m_format));
}

uint64_t CameraImageCalc::GetUvSize(CameraHandle& handle, uint32_t uvRows) {
    const Subject subject = SubjectOf(handle);
    const FormatRow* row = RowOf(handle.m_format);
    if (row == nullptr) {
        RefuseForeignFormat(subject);
        return 0;
    }
    uint64_t bytes = 0;
    if (!ChromaPlaneBytes(handle.m_usage, row->pixel, handle.m_width, uvRows, bytes)) {
        RefuseSizeOverflow(subject);
        return 0;
    }
    return bytes;
}

int CameraImageCalc::GetSizeAndStride4Tnr2Pass(CameraHandle& handle) {
    return OnHandle(
        handle,
        [](const Subject& subject, const FormatRow& row, Geometry& geometry) {
            return LayOutTnr2Pass(subject, row.pixel, geometry);
        },
        RowOf(handle.m_format));
}

int CameraImageCalc::GetY8SizeAndStride(CameraHandle& handle) {
    return OnHandle(
        handle,
        [](const Subject& subject, const FormatRow& row, const SizeScale& scale,
           Geometry& geometry) { return LayOutY8(subject, row.pixel, scale, geometry); },
        RowOf(handle.m_format), FindByFormat(kY8Scales, handle.m_format));
}

int CameraImageCalc::GetY16SizeAndStride(CameraHandle& handle) {
    return OnHandle(
        handle,
        [](const Subject& subject, const FormatRow& row, Geometry& geometry) {
            return LayOutY16(subject, row.pixel, geometry);
        },
        RowOf(handle.m_format));
}

int CameraImageCalc::GetRawCompressSizeAndStride(CameraHandle& handle) {
    return OnHandle(handle, LayOutRawCompress, FindByFormat(kRawCompressions, handle.m_format));
}

int CameraImageCalc::GetRaw16SizeAndStride(CameraHandle& handle) {
    return OnHandle(
        handle,
        [](const Subject& subject, const FormatRow& row, const RawExtra& extra,
           Geometry& geometry) { return LayOutRaw16(subject, row.pixel, extra, geometry); },
        RowOf(handle.m_format), FindByFormat(kRawExtras, handle.m_format));
}

int CameraImageCalc::GetFbcdSizeAndStride(CameraHandle& handle) {
    Geometry geometry = GeometryOf(handle);
    const int status =
        LayOutFbcd(SubjectOf(handle), FindByFormat(kFbcdParts, handle.m_format), geometry);
    return Store(handle, geometry, status);
}

int CameraImageCalc::GetFbcd1xSizeAndStride(CameraHandle& handle) {
    return OnHandle(handle, LayOutFbcd1x, FindByFormat(kFbcd1xDensities, handle.m_format));
}

int CameraImageCalc::GetByteSizeAndStride(CameraHandle& handle) {
    Geometry geometry = GeometryOf(handle);
    const int status = LayOutBytes(SubjectOf(handle), geometry);
    return Store(handle, geometry, status);
}

}  // namespace PelkCamera
