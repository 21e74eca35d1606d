#define LOG_TAG "CameraBufferImageCalc"

#include "CameraImageCalcLayouts.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "CameraBufferTypes.h"
#include "CameraImageCalcArithmetic.h"
#include "CameraLog.h"

namespace PelkCamera {
namespace calc {

namespace {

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

CALC_STEP bool ChromaLayout(ChromaPlacement placement, uint64_t usage, const PixelBytes& pixel,
                            uint32_t uvRows, bool rowsLaidOut, Geometry& geometry) {
    ChromaPlane plane{};
    const bool fits = placement == kInterleavedChroma
                          ? InterleavedChroma(usage, pixel, uvRows, rowsLaidOut, geometry, plane)
                          : PlanarChroma(placement == kVThenUChroma, uvRows, geometry, plane);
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

CALC_STEP int LayOutYuv420(const Subject& subject, const FormatLayout& layout,
                           const PixelBytes& pixel, Geometry& geometry) {
    uint32_t uvRows = 0;
    const bool fits = LumaLayout(layout.luma, subject.usage, pixel, geometry, uvRows) &&
                      ChromaLayout(layout.chroma, subject.usage, pixel, uvRows, true, geometry);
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
        return Refuse(subject, "GetFbcdSizeAndStride",
                      "Get Size And Dimensions fail, unsupported usage(0x%lx), format(%d)",
                      static_cast<unsigned long>(subject.usage), static_cast<int>(subject.format));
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
        return Refuse(subject, "GetByteSizeAndStride",
                      "buffer with BLOB or OPAQUE must have height 1! height(%u), format(%u)",
                      subject.height, subject.format);
    }
    geometry.stride = geometry.width;
    geometry.byteStride = geometry.width;
    geometry.size = uint64_t{geometry.width} * geometry.height;
    return CAMERA_BUFFER_OK;
}

}  // namespace

// --- Refusals.

int Refuse(const Subject& subject, const char* method, const char* format, ...) {
    CameraImageCalc::Reason text{};
    va_list args;
    va_start(args, format);
    std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    CB_LOG_AS(LOG_PRIO_ERROR, method, "%s, handle(%p), requestor(%s)", text.data(),
              LowAddr(subject.handle), subject.requestor);
    // The first refusal is the reason; a computation stops at it.
    if (subject.why != nullptr && subject.why->reason[0] == '\0') {
        subject.why->reason = text;
    }
    return CAMERA_BUFFER_E_INVALID;
}

int RefuseSizeOverflow(const Subject& subject) {
    return Refuse(subject, "RefuseSizeOverflow",
                  "Get Size And Dimensions fail, size overflow! width(%u), height(%u), "
                  "format(%u), usage(0x%lx)",
                  subject.width, subject.height, subject.format,
                  static_cast<unsigned long>(subject.usage));
}

int RefuseForeignFormat(const Subject& subject) {
    return Refuse(subject, "RefuseForeignFormat", "format(%u) is not laid out by this calculator",
                  subject.format);
}

// --- The layouts.

int LayOut(const Subject& subject, const FormatLayout& layout, const PixelBytes& pixel,
           Geometry& geometry) {
    switch (layout.family) {
        case Family::kBytes:
            return LayOutBytes(subject, layout.rows, geometry);
        case Family::kRows:
            return LayOutRows(subject, pixel, geometry);
        case Family::kYuv420:
            return LayOutYuv420(subject, layout, pixel, geometry);
        case Family::kTnr2Pass:
            return LayOutTnr2Pass(subject, pixel, geometry);
        case Family::kRaw16:
            return LayOutRaw16(subject, layout, pixel, geometry);
        case Family::kRawCompressed:
            return LayOutRawCompressed(subject, layout, geometry);
        case Family::kY8:
            return LayOutY8(subject, layout, pixel, geometry);
        case Family::kY16:
            return LayOutY16(subject, pixel, geometry);
        case Family::kFbcd1x:
            return LayOutFbcd1x(subject, layout, geometry);
        case Family::kFbcd:
            return LayOutBlocks(subject, &layout, geometry);
    }
    return RefuseForeignFormat(subject);
}

int LayOutFbcd(const Subject& subject, const FormatLayout* layout, Geometry& geometry) {
    return LayOutBlocks(subject, layout, geometry);
}

int LayOutChroma(const Subject& subject, const FormatLayout& layout, const PixelBytes& pixel,
                 uint32_t uvRows, Geometry& geometry) {
    return Checked(subject,
                   ChromaLayout(layout.chroma, subject.usage, pixel, uvRows, false, geometry));
}

bool ChromaPlaneBytes(uint64_t usage, const PixelBytes& pixel, uint32_t width, uint32_t uvRows,
                      uint64_t& bytes) {
    return ChromaPlaneRowsBytes(usage, pixel, width, uvRows, bytes);
}

}  // namespace calc
}  // namespace PelkCamera
