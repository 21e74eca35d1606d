// Arbitrary width, height, format and usage through the geometry calculator. Whatever the
// input, nothing crashes; an input that is accepted gets a size that did not wrap and that holds
// every plane the geometry describes.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "CameraHandle.h"
#include "CameraImageCalc.h"
#include "FuzzSupport.h"

namespace {

using fuzzsupport::Require;
using PelkCamera::CameraHandle;
using PelkCamera::CameraImageCalc;
using Wide = unsigned __int128;

constexpr uint64_t kPage = 4096;
constexpr uint64_t kUsageNoGeometry = 1ULL << 36;

// How a format lays its bytes out, as far as the invariants need to know.
enum class Layout {
    kRows,          // rows of byteStride bytes, each holding width pixels
    kInterleaved,   // rows, then one chroma plane of half the rows
    kPlanar,        // rows, then two chroma planes of half the rows
    kBytes,         // width x height bytes
    kCompressed,    // fewer bytes than pixels may be right: only the size is checked
    kRawCompressed  // rows of byteStride bytes, but fewer than 2 bytes a pixel
};

Layout LayoutOf(uint32_t format, const CameraImageCalc::SizeCalc& calc) {
    using Calc = CameraImageCalc;
    switch (format) {
        case 0x10D:
        case 0x10E:
        case 0x201:
        case 0x302:
        case 0x303:
            return Layout::kInterleaved;
        case 0x10F:
        case 0x202:
            return Layout::kPlanar;
        default:
            break;
    }
    if (calc.calculator == &Calc::GetByteSizeAndStride) {
        return Layout::kBytes;
    }
    if (calc.calculator == &Calc::GetFbcdSizeAndStride ||
        calc.calculator == &Calc::GetFbcd1xSizeAndStride) {
        return Layout::kCompressed;
    }
    if (calc.calculator == &Calc::GetRawCompressSizeAndStride) {
        return Layout::kRawCompressed;
    }
    return Layout::kRows;
}

// The format the calculator lays an input out as: two codes outside the table borrow 0x10D's
// layout, one of them only for some usages.
uint32_t LaidOutAs(uint32_t format, uint64_t usage) {
    if (format == 0x10C || (format == 0x104 && (usage & 0x60) != 0)) {
        return 0x10D;
    }
    return format;
}

std::string Input(uint32_t width, uint32_t height, uint32_t format, uint64_t usage) {
    return std::to_string(width) + "x" + std::to_string(height) + " format " +
           std::to_string(format) + " usage " + std::to_string(usage);
}

const std::vector<uint32_t>& Formats() {
    static const std::vector<uint32_t> formats = [] {
        std::vector<uint32_t> known;
        for (const auto& entry : CameraImageCalc::SizeCalcTable()) {
            known.push_back(entry.first);
        }
        known.push_back(0x104);
        known.push_back(0x10C);
        return known;
    }();
    return formats;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzzsupport::QuietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const uint32_t width = input.ConsumeIntegral<uint32_t>();
    const uint32_t height = input.ConsumeIntegral<uint32_t>();
    // Mostly a format of the table, so the calculators themselves get the inputs.
    const uint32_t format =
        input.ConsumeBool()
            ? Formats()[input.ConsumeIntegralInRange<size_t>(0, Formats().size() - 1)]
            : input.ConsumeIntegral<uint32_t>();
    const uint64_t usage = input.ConsumeIntegral<uint64_t>();

    CameraHandle handle("fuzz-geometry");
    handle.m_width = width;
    handle.m_height = height;
    handle.m_format = format;
    handle.m_usage = usage;
    const int status = CameraImageCalc::Instance()->GetImageAttr(handle);
    const std::string what = Input(width, height, format, usage);

    Require(handle.m_width == width && handle.m_height == height && handle.m_format == format &&
                handle.m_usage == usage,
            "the caller's fields changed: " + what);
    if (status != 0) {
        return 0;
    }
    if ((usage & kUsageNoGeometry) != 0) {
        Require(handle.m_size == 0 && handle.m_stride == 0,
                "geometry written for a caller that brings its own: " + what);
        return 0;
    }
    const uint32_t laidOut = LaidOutAs(format, usage);
    const auto entry = CameraImageCalc::SizeCalcTable().find(laidOut);
    Require(entry != CameraImageCalc::SizeCalcTable().end(),
            "a format outside the table was accepted: " + what);
    const uint32_t bytesPerPixel = entry->second.bytesPerPixel;
    const Layout layout = LayoutOf(laidOut, entry->second);

    const uint64_t total = handle.m_size;
    Require(total % kPage == 0, "size is not whole pages: " + what);
    Require(total <= UINT32_MAX, "size wrapped past 32 bits: " + what);
    Require(width == 0 || height == 0 || total > 0, "an image of pixels got no bytes: " + what);
    Require(handle.m_stride <= handle.m_byteStride || bytesPerPixel == 0,
            "stride in pixels above stride in bytes: " + what);
    Require(Wide{handle.m_imageSize} <= total, "the image rows do not fit the size: " + what);

    const uint32_t stride = handle.m_byteStride;
    switch (layout) {
        case Layout::kBytes:
            Require(Wide{width} * height <= total, "the bytes do not fit the size: " + what);
            return 0;
        case Layout::kCompressed:
            return 0;
        case Layout::kRawCompressed:
            Require(Wide{height} * stride <= total, "the raw rows do not fit the size: " + what);
            return 0;
        case Layout::kRows:
        case Layout::kInterleaved:
        case Layout::kPlanar:
            break;
    }
    // Every pixel of a row inside the row, every row inside the size.
    Require(Wide{width} * bytesPerPixel <= stride, "a row is narrower than its width: " + what);
    Require(Wide{height} * stride <= total, "the rows do not fit the size: " + what);
    if (layout == Layout::kRows) {
        return 0;
    }

    // 4:2:0: the chroma begins after the luma rows and holds half as many rows as they.
    const Wide lumaEnd = Wide{height} * stride;
    const Wide chromaRows = height / 2;
    Require(handle.m_uOffset >= lumaEnd && handle.m_vOffset >= lumaEnd,
            "chroma begins inside the luma rows: " + what);
    const Wide uEnd = handle.m_uOffset + chromaRows * handle.m_uStride;
    const Wide vEnd = handle.m_vOffset + chromaRows * handle.m_vStride;
    if (layout == Layout::kInterleaved) {
        Require(handle.m_uOffset == handle.m_vOffset && handle.m_uStride == handle.m_vStride,
                "interleaved chroma is described as two planes: " + what);
        Require(Wide{width} * bytesPerPixel <= handle.m_uStride,
                "a chroma row is narrower than its samples: " + what);
        Require(uEnd <= total, "the chroma plane runs past the size: " + what);
        return 0;
    }
    Require(Wide{(width + 1) / 2} <= handle.m_uStride,
            "a chroma row is narrower than its samples: " + what);
    Require(uEnd <= total && vEnd <= total, "a chroma plane runs past the size: " + what);
    const bool uFirst = handle.m_uOffset <= handle.m_vOffset;
    Require(uFirst ? uEnd <= handle.m_vOffset : vEnd <= handle.m_uOffset,
            "the chroma planes overlap: " + what);
    return 0;
}
