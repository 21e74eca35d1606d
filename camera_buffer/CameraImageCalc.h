#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "CameraHandle.h"

namespace PelkCamera {

// Turns a handle's width, height, format and usage into its memory geometry (size, strides,
// plane offsets). Stateless apart from the format table, which is complete before main().
class CameraImageCalc {
public:
    using Calculator = int (*)(CameraHandle& handle);

    struct SizeCalc {
        uint32_t bytesPerPixel;
        Calculator calculator;
    };

    // Never empty.
    static std::shared_ptr<CameraImageCalc> Instance();

    // Fills the geometry fields of `handle`; width, height, usage and format read as before on
    // return. 0 on success, else a status (the geometry fields are then not to be used).
    int GetImageAttr(CameraHandle& handle) const;

    // Looks the format up, runs its calculator and rounds the size up to whole pages.
    int GetSizeAndDimensions(CameraHandle& handle) const;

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

    // Fills the chroma strides and offsets and adds the chroma bytes to m_size.
    static int GetUvSizeAndStride(CameraHandle& handle, uint32_t uvRows);
    // Byte size of one interleaved chroma plane of `uvRows` rows.
    static uint64_t GetUvSize(CameraHandle& handle, uint32_t uvRows);

    static const std::map<uint32_t, SizeCalc>& SizeCalcTable();
};

}  // namespace PelkCamera
