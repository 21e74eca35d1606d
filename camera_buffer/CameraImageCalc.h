#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>

#include "CameraBufferFormats.h"
#include "CameraHandle.h"

namespace PelkCamera {

// Turns a handle's width, height, format and usage into its memory geometry (size, strides,
// plane offsets). Stateless apart from the format table, which is complete before main().
//
// Every value the geometry keeps in 32 bits is computed exactly first: an input whose stride,
// row count, plane offset or page-rounded size would not fit is refused with
// CAMERA_BUFFER_E_INVALID (and logged) rather than given a wrapped, too small buffer. A refused
// computation writes no geometry field.
class CameraImageCalc {
public:
    using Calculator = int (*)(CameraHandle& handle);

    struct SizeCalc {
        uint32_t bytesPerPixel;  // of the first plane
        Calculator calculator;
    };

    // One format of the table as a caller listing the formats sees it.
    struct FormatEntry {
        uint32_t code;
        const char* name;       // as in CAMERA_FORMATS
        uint32_t planes;        // memory planes of the layout
        uint32_t bitsPerPixel;  // of the first plane, from the table's bytes per pixel
        // Pixels per block: 64 x 16 for the block-compressed layouts, whose blocks take a number
        // of bytes that the usage's mode decides; 1 x 1 for every layout by pixel.
        uint32_t blockWidth;
        uint32_t blockHeight;
        const char* calculator;  // the name of the calculator that lays the format out
    };

    // A refusal's reason: the text of the line the calculator logged for it, without the source
    // prefix and without the handle and requestor that line names.
    using Reason = std::array<char, 192>;

    // A computation's status with the reason of a refusal (empty when it went through).
    struct CalcStatus {
        int status = 0;
        Reason reason{};
    };

    // An allocation refuses a width or height above this before anything is laid out.
    static constexpr uint32_t kMaxAllocationDimension = 0x40000000;

    // The dimensions an allocation lays out for the caller's: a width or height of 0 makes the
    // buffer 1 x 1, so that it still has memory to map; `replaced` tells the allocation to say
    // so. `tooLarge` says the allocation refuses the caller's dimensions outright.
    struct Dimensions {
        uint32_t width;
        uint32_t height;
        bool replaced;
        bool tooLarge;
    };
    static Dimensions AllocationDimensions(uint32_t width, uint32_t height);

    // Never empty.
    static std::shared_ptr<CameraImageCalc> Instance();

    // Fills the geometry fields of `handle`; width, height, usage and format read as before on
    // return. 0 on success, else a status (the geometry fields are then not to be used).
    int GetImageAttr(CameraHandle& handle) const;
    // GetImageAttr for a caller that shows why a geometry is refused; logs as GetImageAttr does.
    CalcStatus GetImageAttrWithReason(CameraHandle& handle) const;

    // The stride in pixels that GetImageAttr gives a fresh handle of these inputs, computed
    // without one; 0 (and the status) when the geometry is refused, logged as GetImageAttr logs
    // it with `requestor` and, for the handle, the computation's own record. Needs no instance:
    // the table is all it reads.
    static int GetImageStride(uint32_t width, uint32_t height, uint32_t format, uint64_t usage,
                              const char* requestor, uint32_t& stride);

    // Looks the format up, runs its calculator and rounds the size up to whole pages.
    int GetSizeAndDimensions(CameraHandle& handle) const;

    // The calculators of the format table. Each reads width, height, format and usage and writes
    // only the geometry fields of its own layout; formats 770 and 771 also leave their rounded
    // width and height in the handle, which GetImageAttr restores.
    static int GetSizeAndStride(CameraHandle& handle);
    static int GetSizeAndStride4Yuv420(CameraHandle& handle);
    static int GetSizeAndStride4Tnr2Pass(CameraHandle& handle);
    static int GetY8SizeAndStride(CameraHandle& handle);
    static int GetY16SizeAndStride(CameraHandle& handle);
    static int GetRawCompressSizeAndStride(CameraHandle& handle);
    static int GetRaw16SizeAndStride(CameraHandle& handle);
    static int GetFbcdSizeAndStride(CameraHandle& handle);
    static int GetFbcd1xSizeAndStride(CameraHandle& handle);
    static int GetByteSizeAndStride(CameraHandle& handle);

    // Fills the chroma strides and offsets of a 4:2:0 format from the luma fields already in the
    // handle and adds the chroma bytes to m_size.
    static int GetUvSizeAndStride(CameraHandle& handle, uint32_t uvRows);
    // Byte size of one interleaved chroma plane of `uvRows` rows; 0 (and logged) when the format
    // is not in the table or the size does not fit.
    static uint64_t GetUvSize(CameraHandle& handle, uint32_t uvRows);

    // The format table: format code to bytes per pixel and calculator. Never changes.
    static const std::map<uint32_t, SizeCalc>& SizeCalcTable();
    // Every format of the table, in the order of CAMERA_FORMATS. Needs no instance, so a tool can
    // list the formats without a device.
    static const std::array<FormatEntry, CAMERA_FORMAT_COUNT>& FormatEntries();
};

}  // namespace PelkCamera
