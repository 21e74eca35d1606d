#define LOG_TAG "CameraBufferImageCalc"

#include "CameraImageCalc.h"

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

// One row per format of the public list, in its order.
struct FormatRow {
    uint32_t code;
    uint32_t bytesPerPixel;  // of the first plane
    CameraImageCalc::Calculator calculator;
    Shape shape;
};
constexpr std::array<FormatRow, CAMERA_FORMAT_COUNT> kFormatRows = {{
    {CAMERA_FORMAT_BLOB, 1, &Calc::GetByteSizeAndStride, kOnePlane},
    {CAMERA_FORMAT_OPAQUE, 1, &Calc::GetByteSizeAndStride, kOnePlane},
    {CAMERA_FORMAT_PIXEL32_A, 4, &Calc::GetSizeAndStride, kOnePlane},
    {CAMERA_FORMAT_PIXEL32_B, 4, &Calc::GetSizeAndStride, kOnePlane},
    {CAMERA_FORMAT_PIXEL32_C, 4, &Calc::GetSizeAndStride, kOnePlane},
    {CAMERA_FORMAT_PIXEL24, 3, &Calc::GetSizeAndStride, kOnePlane},
    {CAMERA_FORMAT_PIXEL64, 8, &Calc::GetSizeAndStride, kOnePlane},
    {CAMERA_FORMAT_PIXEL32_D, 4, &Calc::GetSizeAndStride, kOnePlane},
    {CAMERA_FORMAT_PIXEL16_A, 2, &Calc::GetSizeAndStride, kOnePlane},
    {CAMERA_FORMAT_YUV420_SP_A, 1, &Calc::GetSizeAndStride4Yuv420, kTwoPlanes},
    {CAMERA_FORMAT_YUV420_SP_B, 1, &Calc::GetSizeAndStride4Yuv420, kTwoPlanes},
    {CAMERA_FORMAT_YUV420_PLANAR_VU, 1, &Calc::GetSizeAndStride4Yuv420, kThreePlanes},
    {CAMERA_FORMAT_PIXEL16_B, 2, &Calc::GetSizeAndStride, kOnePlane},
    {CAMERA_FORMAT_RAW16_A, 2, &Calc::GetRaw16SizeAndStride, kOnePlane},
    {CAMERA_FORMAT_RAW16_B, 2, &Calc::GetRaw16SizeAndStride, kOnePlane},
    {CAMERA_FORMAT_Y8, 1, &Calc::GetY8SizeAndStride, kOnePlane},
    {CAMERA_FORMAT_Y16, 2, &Calc::GetY16SizeAndStride, kOnePlane},
    {CAMERA_FORMAT_YUV420_SP_C, 1, &Calc::GetSizeAndStride4Yuv420, kTwoPlanes},
    {CAMERA_FORMAT_YUV420_PLANAR_UV, 1, &Calc::GetSizeAndStride4Yuv420, kThreePlanes},
    {CAMERA_FORMAT_BYTES, 1, &Calc::GetByteSizeAndStride, kOnePlane},
    {CAMERA_FORMAT_YUV420_SP16_A, 2, &Calc::GetSizeAndStride4Yuv420, kTwoPlanes},
    {CAMERA_FORMAT_YUV420_SP16_B, 2, &Calc::GetSizeAndStride4Yuv420, kTwoPlanes},
    {CAMERA_FORMAT_PIXEL16_C, 2, &Calc::GetSizeAndStride, kOnePlane},
    {CAMERA_FORMAT_TNR_2PASS, 2, &Calc::GetSizeAndStride4Tnr2Pass, kTwoPlanes},
    {CAMERA_FORMAT_RAW_COMPRESS_125, 2, &Calc::GetRawCompressSizeAndStride, kOnePlane},
    {CAMERA_FORMAT_RAW_COMPRESS_143, 2, &Calc::GetRawCompressSizeAndStride, kOnePlane},
    {CAMERA_FORMAT_RAW_COMPRESS_167, 2, &Calc::GetRawCompressSizeAndStride, kOnePlane},
    {CAMERA_FORMAT_RAW_PLUS_QUARTER, 2, &Calc::GetRaw16SizeAndStride, kOnePlane},
    {CAMERA_FORMAT_RAW_PLUS_SIXTEENTH, 2, &Calc::GetRaw16SizeAndStride, kOnePlane},
    {CAMERA_FORMAT_RAW_PLUS_BOTH, 2, &Calc::GetRaw16SizeAndStride, kOnePlane},
    {CAMERA_FORMAT_FBCD1X_10, 2, &Calc::GetFbcd1xSizeAndStride, kOnePlane},
    {CAMERA_FORMAT_FBCD1X_11, 2, &Calc::GetFbcd1xSizeAndStride, kOnePlane},
    {CAMERA_FORMAT_FBCD1X_12, 2, &Calc::GetFbcd1xSizeAndStride, kOnePlane},
    {CAMERA_FORMAT_FBCD_PAYLOAD, 2, &Calc::GetFbcdSizeAndStride, kBlocks},
    {CAMERA_FORMAT_FBCD_WITH_TAIL, 2, &Calc::GetFbcdSizeAndStride, kBlocks},
    {CAMERA_FORMAT_FBCD_WITH_HEADER, 2, &Calc::GetFbcdSizeAndStride, kBlocks},
    {CAMERA_FORMAT_FBCD_FULL, 2, &Calc::GetFbcdSizeAndStride, kBlocks},
    {CAMERA_FORMAT_Y8_EIGHT_FIFTHS, 1, &Calc::GetY8SizeAndStride, kOnePlane},
    {CAMERA_FORMAT_Y8_DOUBLE, 1, &Calc::GetY8SizeAndStride, kOnePlane},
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

std::map<uint32_t, SizeCalc> BuildSizeCalcTable() {
    std::map<uint32_t, SizeCalc> table;
    for (const FormatRow& row : kFormatRows) {
        table.emplace(row.code, SizeCalc{row.bytesPerPixel, row.calculator});
    }
    return table;
}

// Built while the library is loaded, before any caller can run; only read afterwards. Never
// destroyed, so a computation on another thread while the process exits still finds it.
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

// --- Exact arithmetic for the values kept in 32 bits: each returns false where 32-bit
// arithmetic would have wrapped, and the caller refuses the input.
bool Narrow(uint64_t value, uint32_t& out) {
    if (value > kMax32) {
        return false;
    }
    out = static_cast<uint32_t>(value);
    return true;
}

bool Product32(uint32_t a, uint32_t b, uint32_t& out) {
    return Narrow(uint64_t{a} * b, out);
}

bool Sum32(uint64_t a, uint64_t b, uint32_t& out) {
    uint64_t sum = 0;
    return !__builtin_add_overflow(a, b, &sum) && Narrow(sum, out);
}

// (value + mask) with the bits of `mask` cleared. Rounds up to mask + 1 when that is a power of
// two; the row rule also uses masks that are not.
bool AlignWithMask32(uint32_t value, uint32_t mask, uint32_t& out) {
    return Narrow((uint64_t{value} + mask) & ~uint64_t{mask}, out);
}

bool RoundUp32(uint32_t value, uint32_t powerOfTwo, uint32_t& out) {
    return AlignWithMask32(value, powerOfTwo - 1, out);
}

bool Product64(uint64_t a, uint64_t b, uint64_t& out) {
    return !__builtin_mul_overflow(a, b, &out);
}

bool Sum64(uint64_t a, uint64_t b, uint64_t& out) {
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

Geometry GeometryOf(const CameraHandle& handle) {
    return {handle.m_width,   handle.m_height,     handle.m_size,    handle.m_imageSize,
            handle.m_stride,  handle.m_byteStride, handle.m_uStride, handle.m_vStride,
            handle.m_uOffset, handle.m_vOffset};
}

void Apply(const Geometry& geometry, CameraHandle& handle) {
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

// --- Refusals, logged where they are found.
int RefuseSizeOverflow(const CameraHandle& handle) {
    CB_LOGE(
        "Get Size And Dimensions fail, size overflow! width(%u), height(%u), format(%u), "
        "usage(0x%lx), handle(%p), requestor(%s)",
        handle.m_width, handle.m_height, handle.m_format,
        static_cast<unsigned long>(handle.m_usage), LowAddr(&handle), handle.m_requestor.c_str());
    return CAMERA_BUFFER_E_INVALID;
}

// A calculator called directly for a format outside its own family.
int RefuseForeignFormat(const CameraHandle& handle) {
    CB_LOGE("format(%u) is not laid out by this calculator, handle(%p), requestor(%s)",
            handle.m_format, LowAddr(&handle), handle.m_requestor.c_str());
    return CAMERA_BUFFER_E_INVALID;
}

// The layout went through: store it; it did not fit: refuse.
int StoreIfFits(CameraHandle& handle, const Geometry& geometry, bool fits) {
    if (!fits) {
        return RefuseSizeOverflow(handle);
    }
    Apply(geometry, handle);
    return CAMERA_BUFFER_OK;
}

// Bytes per pixel of the handle's format, or false (logged) for a format not in the table.
bool BytesPerPixelOf(const CameraHandle& handle, uint32_t& bytesPerPixel) {
    auto entry = sizeCalcTable.find(handle.m_format);
    if (entry == sizeCalcTable.end()) {
        RefuseForeignFormat(handle);
        return false;
    }
    bytesPerPixel = entry->second.bytesPerPixel;
    return true;
}

// --- Row rule.
// Bytes of one row: packed, aligned to 256 bytes, or aligned with the mask 64·B − 1 (64 pixels
// for B a power of two; for B = 3 the mask is not a whole number of pixels).
bool RowByteStride(uint64_t usage, uint32_t bytesPerPixel, uint32_t width, uint32_t& byteStride) {
    uint32_t rowBytes = 0;
    if (!Product32(bytesPerPixel, width, rowBytes)) {
        return false;
    }
    if ((usage & kUsagePackedRows) != 0) {
        byteStride = rowBytes;
        return true;
    }
    if ((usage & kUsageStride256) != 0) {
        return RoundUp32(rowBytes, 256, byteStride);
    }
    return AlignWithMask32(rowBytes, 64 * bytesPerPixel - 1, byteStride);
}

// Rows are padded to a multiple of 16 / B, unless the usage asks for exact rows or 16 is not a
// multiple of B.
bool PaddedRows(uint64_t usage, uint32_t bytesPerPixel, uint32_t rows, uint32_t& padded) {
    if ((usage & (kUsagePackedRows | kUsageRowsUnaligned)) != 0 || 16 % bytesPerPixel != 0) {
        padded = rows;
        return true;
    }
    return RoundUp32(rows, 16 / bytesPerPixel, padded);
}

bool RowLayout(uint64_t usage, uint32_t bytesPerPixel, Geometry& geometry) {
    uint32_t byteStride = 0;
    uint32_t rows = 0;
    if (!RowByteStride(usage, bytesPerPixel, geometry.width, byteStride) ||
        !PaddedRows(usage, bytesPerPixel, geometry.height, rows)) {
        return false;
    }
    geometry.byteStride = byteStride;
    geometry.stride = byteStride / bytesPerPixel;
    geometry.size = uint64_t{rows} * byteStride;
    geometry.imageSize = uint64_t{geometry.height} * byteStride;
    return true;
}

// --- 4:2:0 chroma.
// One interleaved chroma plane: the row rule's stride over uvRows padded like luma rows (the
// padding mask is 16 / B − 1 as it stands, even where that is not a power of two).
bool ChromaPlaneBytes(uint64_t usage, uint32_t bytesPerPixel, uint32_t width, uint32_t uvRows,
                      uint64_t& bytes) {
    uint32_t byteStride = 0;
    if (!RowByteStride(usage, bytesPerPixel, width, byteStride)) {
        return false;
    }
    uint32_t rows = uvRows;
    if ((usage & (kUsagePackedRows | kUsageRowsUnaligned)) == 0 &&
        !AlignWithMask32(uvRows, 16 / bytesPerPixel - 1, rows)) {
        return false;
    }
    bytes = uint64_t{rows} * byteStride;
    return true;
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

bool InterleavedChroma(uint64_t usage, uint32_t bytesPerPixel, uint32_t uvRows, Geometry& geometry,
                       ChromaPlane& plane) {
    // The plane starts after H rows, even when the row rule reserved more; the offset is kept
    // in 32 bits.
    uint32_t offset = 0;
    if (!Narrow(geometry.imageSize, offset)) {
        return false;
    }
    if ((usage & kUsageStride256) != 0) {
        // Half-width rows over the full height, not over uvRows.
        uint32_t rowBytes = 0;
        uint32_t bytes = 0;
        if (!RoundUp32(geometry.width / 2, 256, rowBytes) ||
            !Product32(rowBytes, geometry.height, bytes)) {
            return false;
        }
        plane.bytes = bytes;
    } else if (!ChromaPlaneBytes(usage, bytesPerPixel, geometry.width, uvRows, plane.bytes)) {
        return false;
    }
    plane.stride = geometry.byteStride;
    geometry.uOffset = offset;
    geometry.vOffset = offset;
    return true;
}

bool PlanarChroma(bool vFirst, uint32_t uvRows, Geometry& geometry, ChromaPlane& plane) {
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

bool ChromaLayout(ChromaPlacement placement, uint64_t usage, uint32_t bytesPerPixel,
                  uint32_t uvRows, Geometry& geometry) {
    ChromaPlane plane{};
    const bool fits =
        placement == ChromaPlacement::kInterleaved
            ? InterleavedChroma(usage, bytesPerPixel, uvRows, geometry, plane)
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
bool LumaRowRule(uint64_t usage, uint32_t bytesPerPixel, Geometry& geometry, uint32_t& uvRows) {
    uvRows = geometry.height / 2 + 1;
    return RowLayout(usage, bytesPerPixel, geometry);
}

// Row rule on a width padded to 64 and a height padded to 32, which the handle keeps.
bool LumaPadded(uint64_t usage, uint32_t bytesPerPixel, Geometry& geometry, uint32_t& uvRows) {
    uint32_t width = 0;
    uint32_t height = 0;
    if (!RoundUp32(geometry.width, 64, width) || !RoundUp32(geometry.height, 32, height)) {
        return false;
    }
    geometry.width = width;
    geometry.height = height;
    uvRows = ((height / 2) & ~31U) + 32;
    return RowLayout(usage, bytesPerPixel, geometry);
}

// A luma plane of 16-byte aligned rows; m_imageSize is left as it was.
bool LumaPlanar(uint64_t /*usage*/, uint32_t bytesPerPixel, Geometry& geometry, uint32_t& uvRows) {
    uint32_t rowBytes = 0;
    uint32_t byteStride = 0;
    if (!Product32(geometry.width, bytesPerPixel, rowBytes) ||
        !RoundUp32(rowBytes, 16, byteStride)) {
        return false;
    }
    geometry.byteStride = byteStride;
    geometry.stride = byteStride / bytesPerPixel;
    geometry.size = uint64_t{geometry.height} * byteStride;
    uvRows = geometry.height / 2;
    return true;
}

struct Yuv420Layout {
    uint32_t format;
    bool (*luma)(uint64_t usage, uint32_t bytesPerPixel, Geometry& geometry, uint32_t& uvRows);
    ChromaPlacement chroma;
};
constexpr std::array<Yuv420Layout, 7> kYuv420Layouts = {{
    {CAMERA_FORMAT_YUV420_SP_A, LumaRowRule, ChromaPlacement::kInterleaved},
    {CAMERA_FORMAT_YUV420_SP_B, LumaRowRule, ChromaPlacement::kInterleaved},
    {CAMERA_FORMAT_YUV420_SP_C, LumaRowRule, ChromaPlacement::kInterleaved},
    {CAMERA_FORMAT_YUV420_SP16_A, LumaPadded, ChromaPlacement::kInterleaved},
    {CAMERA_FORMAT_YUV420_SP16_B, LumaPadded, ChromaPlacement::kInterleaved},
    {CAMERA_FORMAT_YUV420_PLANAR_VU, LumaPlanar, ChromaPlacement::kPlanarVu},
    {CAMERA_FORMAT_YUV420_PLANAR_UV, LumaPlanar, ChromaPlacement::kPlanarUv},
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
bool RawCompressLineBytes(uint32_t width, float ratio, uint32_t& lineBytes) {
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
bool FbcdHeaderBytes(uint32_t alignedWidth, uint32_t height, uint64_t& header) {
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

bool FbcdTailBytes(uint32_t budget, uint64_t payload, uint32_t alignedWidth, uint32_t height,
                   uint64_t& tail) {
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

bool FbcdLayout(const FbcdParts& parts, uint32_t budget, Geometry& geometry) {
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

bool IsSingleRowFormat(uint32_t format) {
    for (uint32_t single : kSingleRowFormats) {
        if (single == format) {
            return true;
        }
    }
    return false;
}

uint32_t FormatToLayOut(uint32_t format, uint64_t usage) {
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
    const uint32_t width = handle.m_width;
    const uint32_t height = handle.m_height;
    const uint64_t usage = handle.m_usage;
    const uint32_t format = handle.m_format;
    handle.m_format = FormatToLayOut(format, usage);
    const int status = GetSizeAndDimensions(handle);
    if (status != CAMERA_BUFFER_OK) {
        CB_LOGE("Get Size And Dimensions fail! ret(%d), handle(%p), requestor(%s)", status,
                LowAddr(&handle), handle.m_requestor.c_str());
    }
    handle.m_width = width;
    handle.m_height = height;
    handle.m_usage = usage;
    handle.m_format = format;
    return status;
}

int CameraImageCalc::GetSizeAndDimensions(CameraHandle& handle) const {
    auto entry = sizeCalcTable.find(handle.m_format);
    if (entry == sizeCalcTable.end()) {
        CB_LOGE("Get Size And Dimensions fail, unsupported format(%d), handle(%p), requestor(%s)",
                static_cast<int>(handle.m_format), LowAddr(&handle), handle.m_requestor.c_str());
        return CAMERA_BUFFER_E_INVALID;
    }
    const Geometry before = GeometryOf(handle);
    const int status = entry->second.calculator(handle);
    if (status != CAMERA_BUFFER_OK) {
        return status;
    }
    uint32_t size = 0;
    uint32_t pages = 0;
    if (!Narrow(handle.m_size, size) || !RoundUp32(size, kPageSize, pages)) {
        // The calculator has stored its layout by now; a size the page rounding cannot hold
        // takes it back, so the refused handle reads as it did.
        Apply(before, handle);
        return RefuseSizeOverflow(handle);
    }
    handle.m_size = pages;
    return CAMERA_BUFFER_OK;
}

int CameraImageCalc::GetSizeAndStride(CameraHandle& handle) {
    uint32_t bytesPerPixel = 0;
    if (!BytesPerPixelOf(handle, bytesPerPixel)) {
        return CAMERA_BUFFER_E_INVALID;
    }
    Geometry geometry = GeometryOf(handle);
    return StoreIfFits(handle, geometry, RowLayout(handle.m_usage, bytesPerPixel, geometry));
}

int CameraImageCalc::GetSizeAndStride4Yuv420(CameraHandle& handle) {
    uint32_t bytesPerPixel = 0;
    if (!BytesPerPixelOf(handle, bytesPerPixel)) {
        return CAMERA_BUFFER_E_INVALID;
    }
    const Yuv420Layout* layout = FindByFormat(kYuv420Layouts, handle.m_format);
    if (layout == nullptr) {
        return RefuseForeignFormat(handle);
    }
    Geometry geometry = GeometryOf(handle);
    uint32_t uvRows = 0;
    const bool fits = layout->luma(handle.m_usage, bytesPerPixel, geometry, uvRows) &&
                      ChromaLayout(layout->chroma, handle.m_usage, bytesPerPixel, uvRows, geometry);
    return StoreIfFits(handle, geometry, fits);
}

int CameraImageCalc::GetUvSizeAndStride(CameraHandle& handle, uint32_t uvRows) {
    uint32_t bytesPerPixel = 0;
    if (!BytesPerPixelOf(handle, bytesPerPixel)) {
        return CAMERA_BUFFER_E_INVALID;
    }
    const Yuv420Layout* layout = FindByFormat(kYuv420Layouts, handle.m_format);
    if (layout == nullptr) {
        return RefuseForeignFormat(handle);
    }
    Geometry geometry = GeometryOf(handle);
    return StoreIfFits(
        handle, geometry,
        ChromaLayout(layout->chroma, handle.m_usage, bytesPerPixel, uvRows, geometry));
}

uint64_t CameraImageCalc::GetUvSize(CameraHandle& handle, uint32_t uvRows) {
    uint32_t bytesPerPixel = 0;
    if (!BytesPerPixelOf(handle, bytesPerPixel)) {
        return 0;
    }
    uint64_t bytes = 0;
    if (!ChromaPlaneBytes(handle.m_usage, bytesPerPixel, handle.m_width, uvRows, bytes)) {
        RefuseSizeOverflow(handle);
        return 0;
    }
    return bytes;
}

int CameraImageCalc::GetSizeAndStride4Tnr2Pass(CameraHandle& handle) {
    uint32_t bytesPerPixel = 0;
    if (!BytesPerPixelOf(handle, bytesPerPixel)) {
        return CAMERA_BUFFER_E_INVALID;
    }
    Geometry geometry = GeometryOf(handle);
    // The second pass keeps half-width rows, aligned to 256, over half the height.
    uint32_t halfRow = 0;
    uint32_t secondPass = 0;
    const bool fits = RowLayout(handle.m_usage, bytesPerPixel, geometry) &&
                      RoundUp32(geometry.width / 2, 256, halfRow) &&
                      Product32(halfRow, geometry.height / 2, secondPass) &&
                      Sum64(geometry.size, secondPass, geometry.size);
    return StoreIfFits(handle, geometry, fits);
}

int CameraImageCalc::GetY8SizeAndStride(CameraHandle& handle) {
    uint32_t bytesPerPixel = 0;
    if (!BytesPerPixelOf(handle, bytesPerPixel)) {
        return CAMERA_BUFFER_E_INVALID;
    }
    const SizeScale* scale = FindByFormat(kY8Scales, handle.m_format);
    if (scale == nullptr) {
        return RefuseForeignFormat(handle);
    }
    Geometry geometry = GeometryOf(handle);
    uint32_t rowRuleSize = 0;
    uint32_t scaled = 0;
    const bool fits = RowLayout(handle.m_usage, bytesPerPixel, geometry) &&
                      Narrow(geometry.size, rowRuleSize) &&
                      Product32(rowRuleSize, scale->multiplier, scaled);
    geometry.size = scaled / scale->divisor;
    return StoreIfFits(handle, geometry, fits);
}

int CameraImageCalc::GetY16SizeAndStride(CameraHandle& handle) {
    uint32_t bytesPerPixel = 0;
    if (!BytesPerPixelOf(handle, bytesPerPixel)) {
        return CAMERA_BUFFER_E_INVALID;
    }
    Geometry geometry = GeometryOf(handle);
    uint32_t stride = 0;
    uint32_t byteStride = 0;
    const bool fits =
        RoundUp32(geometry.width, 16, stride) && Product32(stride, bytesPerPixel, byteStride);
    geometry.stride = stride;
    geometry.byteStride = byteStride;
    geometry.size = uint64_t{geometry.height} * byteStride;
    return StoreIfFits(handle, geometry, fits);
}

int CameraImageCalc::GetRawCompressSizeAndStride(CameraHandle& handle) {
    const RawCompression* compression = FindByFormat(kRawCompressions, handle.m_format);
    if (compression == nullptr) {
        return RefuseForeignFormat(handle);
    }
    Geometry geometry = GeometryOf(handle);
    uint32_t lineBytes = 0;
    uint32_t rows = geometry.height;
    const bool fits =
        RawCompressLineBytes(geometry.width, compression->ratio, lineBytes) &&
        ((handle.m_usage & kUsageRawExtraRows) == 0 || Sum32(geometry.height, 2, rows));
    geometry.stride = lineBytes;
    geometry.byteStride = lineBytes;
    geometry.size = uint64_t{lineBytes} * rows;
    return StoreIfFits(handle, geometry, fits);
}

int CameraImageCalc::GetRaw16SizeAndStride(CameraHandle& handle) {
    uint32_t bytesPerPixel = 0;
    if (!BytesPerPixelOf(handle, bytesPerPixel)) {
        return CAMERA_BUFFER_E_INVALID;
    }
    const RawExtra* extra = FindByFormat(kRawExtras, handle.m_format);
    if (extra == nullptr) {
        return RefuseForeignFormat(handle);
    }
    Geometry geometry = GeometryOf(handle);
    uint32_t rowRuleSize = 0;
    bool fits =
        RowLayout(handle.m_usage, bytesPerPixel, geometry) && Narrow(geometry.size, rowRuleSize);
    uint32_t total = rowRuleSize;
    for (uint32_t divisor : extra->divisors) {
        if (fits && divisor != 0) {
            fits = Sum32(total, rowRuleSize / divisor, total);
        }
    }
    geometry.size = total;
    return StoreIfFits(handle, geometry, fits);
}

int CameraImageCalc::GetFbcdSizeAndStride(CameraHandle& handle) {
    const uint64_t modeBits = handle.m_usage & kUsageFbcdModeMask;
    const FbcdMode* mode = nullptr;
    for (const FbcdMode& candidate : kFbcdModes) {
        if (candidate.usageBits == modeBits) {
            mode = &candidate;
        }
    }
    if (mode == nullptr) {
        CB_LOGE(
            "Get Size And Dimensions fail, unsupported usage(0x%lx), format(%d), handle(%p), "
            "requestor(%s)",
            static_cast<unsigned long>(handle.m_usage), static_cast<int>(handle.m_format),
            LowAddr(&handle), handle.m_requestor.c_str());
        return CAMERA_BUFFER_E_INVALID;
    }
    const FbcdParts* parts = FindByFormat(kFbcdParts, handle.m_format);
    if (parts == nullptr) {
        return RefuseForeignFormat(handle);
    }
    Geometry geometry = GeometryOf(handle);
    return StoreIfFits(handle, geometry, FbcdLayout(*parts, mode->budget, geometry));
}

int CameraImageCalc::GetFbcd1xSizeAndStride(CameraHandle& handle) {
    const Fbcd1xDensity* density = FindByFormat(kFbcd1xDensities, handle.m_format);
    if (density == nullptr) {
        return RefuseForeignFormat(handle);
    }
    Geometry geometry = GeometryOf(handle);
    uint64_t tenths = 0;
    uint32_t size = 0;
    const bool fits =
        Product64(uint64_t{geometry.width} * geometry.height, density->tenths, tenths) &&
        Narrow(tenths / 10, size);
    geometry.size = size;
    geometry.stride = geometry.width;
    geometry.byteStride = geometry.width;
    return StoreIfFits(handle, geometry, fits);
}

int CameraImageCalc::GetByteSizeAndStride(CameraHandle& handle) {
    if (handle.m_height != 1 && IsSingleRowFormat(handle.m_format)) {
        CB_LOGE(
            "buffer with BLOB or OPAQUE must have height 1! height(%u), format(%u), handle(%p), "
            "requestor(%s)",
            handle.m_height, handle.m_format, LowAddr(&handle), handle.m_requestor.c_str());
        return CAMERA_BUFFER_E_INVALID;
    }
    Geometry geometry = GeometryOf(handle);
    geometry.stride = geometry.width;
    geometry.byteStride = geometry.width;
    geometry.size = uint64_t{geometry.width} * geometry.height;
    return StoreIfFits(handle, geometry, true);
}

}  // namespace PelkCamera
