#define LOG_TAG "CameraBufferImageCalc"

#include "CameraImageCalc.h"

#include <cstdint>

#include "CameraBufferTypes.h"
#include "CameraImageCalcArithmetic.h"
#include "CameraImageCalcLayouts.h"
#include "CameraImageCalcTable.h"
#include "CameraLog.h"
#include "NoThrowShared.h"
#include "SingletonSlot.h"

namespace PelkCamera {

namespace {

using calc::Family;
using calc::FormatLayout;
using calc::FormatRow;
using calc::Geometry;
using calc::Subject;

constexpr uint64_t kUsageNoGeometry = 1ULL << 36;  // the caller brings its own geometry
constexpr uint32_t kPageSize = 4096;

// A layout is stored into the handle only when it went through.
int Store(CameraHandle& handle, const Geometry& geometry, int status) {
    if (status == CAMERA_BUFFER_OK) {
        calc::Apply(geometry, handle);
    }
    return status;
}

// The whole computation of GetSizeAndDimensions: the row, its layout, the size rounded up to
// whole pages. The geometry is the caller's to store.
CALC_STEP int SizeAndDimensions(const Subject& subject, Geometry& geometry) {
    const FormatRow* row = calc::RowOf(subject.format);
    if (row == nullptr) {
        calc::LogRefusal(subject, "GetSizeAndDimensions",
                         "Get Size And Dimensions fail, unsupported format(%d)",
                         static_cast<int>(subject.format));
        return CAMERA_BUFFER_E_INVALID;
    }
    const int status = calc::LayOut(subject, row->route, row->layout, row->pixel, geometry);
    if (status != CAMERA_BUFFER_OK) {
        return status;
    }
    uint32_t pages = 0;
    if (!calc::RoundUpNarrow32(geometry.size, kPageSize, pages)) {
        return calc::RefuseSizeOverflow(subject);
    }
    geometry.size = pages;
    return CAMERA_BUFFER_OK;
}

void LogImageAttrFailure(int status, const void* handle, const char* requestor) {
    CB_LOG_AS(LOG_PRIO_ERROR, "GetImageAttr",
              "Get Size And Dimensions fail! ret(%d), handle(%p), requestor(%s)", status,
              LowAddr(handle), requestor);
}

// GetImageAttr, with the reason of a refusal going to `why` where it is not null.
CALC_STEP int ImageAttr(CameraHandle& handle, CameraImageCalc::CalcStatus* why) {
    if ((handle.m_usage & kUsageNoGeometry) != 0) {
        return CAMERA_BUFFER_OK;
    }
    // Worked out apart from the handle, which keeps the caller's width, height, usage and format
    // throughout.
    Subject subject = calc::SubjectOf(handle, why);
    subject.format = calc::FormatToLayOut(handle.m_format, handle.m_usage);
    Geometry geometry = calc::GeometryOf(handle);
    const int status = SizeAndDimensions(subject, geometry);
    if (status != CAMERA_BUFFER_OK) {
        LogImageAttrFailure(status, &handle, handle.m_requestor.c_str());
        return status;
    }
    // The padded layouts work on rounded dimensions of their own.
    geometry.width = handle.m_width;
    geometry.height = handle.m_height;
    calc::Apply(geometry, handle);
    return CAMERA_BUFFER_OK;
}

// The families whose calculator needs the parameters of the handle's format; the others lay out
// any format of the table with that format's bytes per pixel.
constexpr bool TakesFormatParameters(Family family) {
    return family != Family::kRows && family != Family::kTnr2Pass && family != Family::kY16;
}

// One calculator called on a handle: its family's layout on the handle's geometry, stored back
// when it went through. A format it cannot lay out is refused before anything is written.
int OnHandle(CameraHandle& handle, Family family) {
    const Subject subject = calc::SubjectOf(handle);
    const FormatRow* row = calc::RowOf(handle.m_format);
    const bool ownFormat = row != nullptr && row->layout.family == family;
    if (row == nullptr || (TakesFormatParameters(family) && !ownFormat)) {
        return calc::RefuseForeignFormat(subject);
    }
    const FormatLayout layout = ownFormat ? row->layout : FormatLayout{family};
    Geometry geometry = calc::GeometryOf(handle);
    return Store(handle, geometry, calc::LayOut(subject, layout, row->pixel, geometry));
}

SingletonSlot<CameraImageCalc> g_instance;

}  // namespace

std::shared_ptr<CameraImageCalc> CameraImageCalc::Instance() {
    return g_instance.GetOrCreate([] { return MakeSharedNoThrow<CameraImageCalc>(); });
}

CameraImageCalc::Dimensions CameraImageCalc::AllocationDimensions(uint32_t width, uint32_t height) {
    const bool tooLarge = width > kMaxAllocationDimension || height > kMaxAllocationDimension;
    if (width == 0 || height == 0) {
        return {1, 1, true, tooLarge};
    }
    return {width, height, false, tooLarge};
}

int CameraImageCalc::GetImageAttr(CameraHandle& handle) const {
    return ImageAttr(handle, nullptr);
}

CameraImageCalc::CalcStatus CameraImageCalc::GetImageAttrWithReason(CameraHandle& handle) const {
    CalcStatus result;
    result.status = ImageAttr(handle, &result);
    return result;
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
    const Subject subject{width,     height, calc::FormatToLayOut(format, usage), usage, &geometry,
                          requestor, nullptr};
    const int status = SizeAndDimensions(subject, geometry);
    if (status != CAMERA_BUFFER_OK) {
        LogImageAttrFailure(status, &geometry, requestor);
        return status;
    }
    stride = geometry.stride;
    return CAMERA_BUFFER_OK;
}

int CameraImageCalc::GetSizeAndDimensions(CameraHandle& handle) const {
    Geometry geometry = calc::GeometryOf(handle);
    const int status = SizeAndDimensions(calc::SubjectOf(handle), geometry);
    return Store(handle, geometry, status);
}

int CameraImageCalc::GetSizeAndStride(CameraHandle& handle) {
    return OnHandle(handle, Family::kRows);
}

int CameraImageCalc::GetSizeAndStride4Yuv420(CameraHandle& handle) {
    return OnHandle(handle, Family::kYuv420);
}

int CameraImageCalc::GetSizeAndStride4Tnr2Pass(CameraHandle& handle) {
    return OnHandle(handle, Family::kTnr2Pass);
}

int CameraImageCalc::GetY8SizeAndStride(CameraHandle& handle) {
    return OnHandle(handle, Family::kY8);
}

int CameraImageCalc::GetY16SizeAndStride(CameraHandle& handle) {
    return OnHandle(handle, Family::kY16);
}

int CameraImageCalc::GetRawCompressSizeAndStride(CameraHandle& handle) {
    return OnHandle(handle, Family::kRawCompressed);
}

int CameraImageCalc::GetRaw16SizeAndStride(CameraHandle& handle) {
    return OnHandle(handle, Family::kRaw16);
}

int CameraImageCalc::GetFbcd1xSizeAndStride(CameraHandle& handle) {
    return OnHandle(handle, Family::kFbcd1x);
}

int CameraImageCalc::GetFbcdSizeAndStride(CameraHandle& handle) {
    const FormatRow* row = calc::RowOf(handle.m_format);
    const FormatLayout* blocks =
        row != nullptr && row->layout.family == Family::kFbcd ? &row->layout : nullptr;
    Geometry geometry = calc::GeometryOf(handle);
    return Store(handle, geometry, calc::LayOutFbcd(calc::SubjectOf(handle), blocks, geometry));
}

// Any format as bytes; only a one-row format of the table refuses a height other than 1.
int CameraImageCalc::GetByteSizeAndStride(CameraHandle& handle) {
    const FormatRow* row = calc::RowOf(handle.m_format);
    const calc::RowCount rows =
        row != nullptr && row->layout.family == Family::kBytes ? row->layout.rows : calc::kAnyRows;
    Geometry geometry = calc::GeometryOf(handle);
    const int status =
        calc::LayOut(calc::SubjectOf(handle), calc::Bytes(rows), calc::PixelBytesOf(1), geometry);
    return Store(handle, geometry, status);
}

int CameraImageCalc::GetUvSizeAndStride(CameraHandle& handle, uint32_t uvRows) {
    // Called on its own: the handle's byte stride is whatever it holds.
    const Subject subject = calc::SubjectOf(handle);
    const FormatRow* row = calc::RowOf(handle.m_format);
    if (row == nullptr || row->layout.family != Family::kYuv420) {
        return calc::RefuseForeignFormat(subject);
    }
    Geometry geometry = calc::GeometryOf(handle);
    return Store(handle, geometry,
                 calc::LayOutChroma(subject, row->layout, row->pixel, uvRows, geometry));
}

uint64_t CameraImageCalc::GetUvSize(CameraHandle& handle, uint32_t uvRows) {
    const Subject subject = calc::SubjectOf(handle);
    const FormatRow* row = calc::RowOf(handle.m_format);
    if (row == nullptr) {
        calc::RefuseForeignFormat(subject);
        return 0;
    }
    uint64_t bytes = 0;
    if (!calc::ChromaPlaneBytes(handle.m_usage, row->pixel, handle.m_width, uvRows, bytes)) {
        calc::RefuseSizeOverflow(subject);
        return 0;
    }
    return bytes;
}

}  // namespace PelkCamera
