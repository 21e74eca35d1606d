/*
 * Asks the library's calculator what one allocation would get and turns the result into text, JSON
 * or an NV21 layout. ComputeGeometry fills a temporary handle with the dimensions, format and
 * usage, runs the calculator on it and copies the fields out, so the answer outlives the handle.
 * The other functions work from that answer alone. They share one reading of the chroma fields, so
 * the plane count, the printed planes and the NV21 test agree.
 */
#include "Geometry.h"

#include <cstdlib>
#include <memory>
#include <sstream>

#include "CameraBufferTypes.h"
#include "CameraHandle.h"
#include "CameraImageCalc.h"
#include "FormatInfo.h"
#include "Numbers.h"
#include "host/HostPlatform.h"

namespace cambuf {

namespace {

using nlohmann::ordered_json;

constexpr const char* kRequestor = "cambuf-geometry";

// Keeps the library's log off stderr while alive: the calculator's refusal comes back through
// its call, and the temporary handle's own lines are of no interest here.
class QuietLibraryLog {
public:
    QuietLibraryLog() { host::SetLogFilter("*:s"); }
    ~QuietLibraryLog() {
        // The filter put back comes from the environment, or is "*:i" when the variable is unset;
        // it is not the one in force before.
        const char* filter = std::getenv("ANDROID_LOG_TAGS");
        host::SetLogFilter(filter != nullptr ? filter : "*:i");
    }
    QuietLibraryLog(const QuietLibraryLog&) = delete;
    QuietLibraryLog& operator=(const QuietLibraryLog&) = delete;
};

struct Plane {
    std::string name;
    uint64_t offset;
    uint32_t stride;
};

// The planes the geometry fields describe: the first plane always; one interleaved chroma
// plane when both chroma offsets agree; two chroma planes, in memory order, when they differ.
std::vector<Plane> PlanesOf(const GeometryAnswer& a) {
    std::vector<Plane> planes{{"image", 0, a.byteStride}};
    // Two zero strides mean there is no chroma, whatever the offsets hold.
    if (a.uStride == 0 && a.vStride == 0) {
        return planes;
    }
    if (a.uOffset == a.vOffset) {
        planes.push_back({"chroma (interleaved)", a.uOffset, a.uStride});
    } else if (a.vOffset < a.uOffset) {
        // With vOffset 1000 and uOffset 2000, V is listed first, so offsets rise down the list.
        planes.push_back({"V", a.vOffset, a.vStride});
        planes.push_back({"U", a.uOffset, a.uStride});
    } else {
        planes.push_back({"U", a.uOffset, a.uStride});
        planes.push_back({"V", a.vOffset, a.vStride});
    }
    return planes;
}

std::string FormatLabel(uint32_t format) {
    const std::string name = FormatName(format);
    // A code without a listed name shows only its hexadecimal and decimal forms.
    return Hex(format) + " (" + std::to_string(format) + (name.empty() ? "" : ", " + name) + ")";
}

}  // namespace

GeometryAnswer ComputeGeometry(uint32_t width, uint32_t height, uint32_t format, uint64_t usage) {
    using PelkCamera::CameraImageCalc;
    GeometryAnswer answer;
    answer.width = width;
    answer.height = height;
    answer.format = format;
    answer.usage = usage;
    // The laid-out dimensions feed the calculator, while the given ones stay in the answer for
    // display.
    const CameraImageCalc::Dimensions laidOut =
        CameraImageCalc::AllocationDimensions(width, height);
    answer.laidOutWidth = laidOut.width;
    answer.laidOutHeight = laidOut.height;
    answer.dimensionsReplaced = laidOut.replaced;

    // This must come before the handle is created, so that the handle's own log lines are silenced
    // too. It lasts until the function returns.
    const QuietLibraryLog quiet;
    std::shared_ptr<PelkCamera::CameraHandle> handle =
        PelkCamera::CameraHandle::CreateCameraHandle(kRequestor);
    std::shared_ptr<CameraImageCalc> calc = CameraImageCalc::Instance();
    if (!handle || !calc) {
        answer.status = PelkCamera::CAMERA_BUFFER_E_MISSING;
        answer.reasons.push_back("no memory for a handle");
        return answer;
    }
    // These four fields are the calculator's input and must be set before the call; the geometry
    // fields are read back from the same handle.
    handle->m_width = laidOut.width;
    handle->m_height = laidOut.height;
    handle->m_format = format;
    handle->m_usage = usage;
    const CameraImageCalc::CalcStatus status = calc->GetImageAttrWithReason(*handle);
    answer.status = status.status;
    // The calculator has already run, and this overrides even its success. The answer is then
    // refused, with the allocation's reason listed first.
    if (laidOut.tooLarge) {
        // The allocation stops here, before the calculator; what the calculator would say of
        // the same dimensions follows.
        answer.status = PelkCamera::CAMERA_BUFFER_E_INVALID;
        answer.reasons.push_back("an allocation refuses a width or height above " +
                                 Hex(CameraImageCalc::kMaxAllocationDimension) +
                                 ": size is overflow! inWidth(" + std::to_string(width) +
                                 "), inHeight(" + std::to_string(height) + ")");
    }
    // This tests the calculator's own status, not answer.status, so dimensions that are too large
    // add a second reason only when the calculator refused them as well.
    if (status.status != 0) {
        answer.reasons.emplace_back(status.reason.data());
    }
    // The fields are copied on refusal too, so readers must check the status before using them.
    answer.size = handle->m_size;
    answer.imageSize = handle->m_imageSize;
    answer.stride = handle->m_stride;
    answer.byteStride = handle->m_byteStride;
    answer.sliceHeight = handle->m_sliceHeight;
    answer.uStride = handle->m_uStride;
    answer.vStride = handle->m_vStride;
    answer.uOffset = handle->m_uOffset;
    answer.vOffset = handle->m_vOffset;
    return answer;
}

uint32_t PlaneCount(const GeometryAnswer& answer) {
    return static_cast<uint32_t>(PlanesOf(answer).size());
}

bool Nv21LayoutOf(const GeometryAnswer& answer, Nv21Layout& layout, std::string& error) {
    // 8-bit samples: the stride in pixels is the stride in bytes.
    if (answer.status != 0 || PlaneCount(answer) != 2 || answer.stride != answer.byteStride) {
        error = "the geometry of " + FormatLabel(answer.format) +
                " is not one 8-bit plane of luma and one of interleaved chroma";
        return false;
    }
    layout.width = answer.width;
    layout.height = answer.height;
    layout.yStride = answer.byteStride;
    layout.yOffset = 0;
    layout.vuStride = answer.uStride;
    // Two planes mean that uOffset and vOffset are equal, so either one gives the start of the
    // chroma plane.
    layout.vuOffset = answer.uOffset;
    return true;
}

ordered_json GeometryToJson(const GeometryAnswer& a) {
    ordered_json out{{"width", a.width},      {"height", a.height},
                     {"format", a.format},    {"formatName", FormatName(a.format)},
                     {"usage", Hex(a.usage)}, {"status", Hex(static_cast<uint32_t>(a.status))}};
    if (a.dimensionsReplaced) {
        out["laidOutAs"] = {{"width", a.laidOutWidth}, {"height", a.laidOutHeight}};
    }
    // A refused answer ends with its reasons; the geometry keys are left out so that nobody takes
    // them for a layout.
    if (a.status != 0) {
        out["reason"] = a.reasons;
        return out;
    }
    out["size"] = a.size;
    out["imageSize"] = a.imageSize;
    out["stride"] = a.stride;
    out["byteStride"] = a.byteStride;
    out["sliceHeight"] = a.sliceHeight;
    out["uStride"] = a.uStride;
    out["vStride"] = a.vStride;
    out["uOffset"] = a.uOffset;
    out["vOffset"] = a.vOffset;
    ordered_json planes = ordered_json::array();
    for (const Plane& plane : PlanesOf(a)) {
        planes.push_back(
            {{"plane", plane.name}, {"offset", plane.offset}, {"stride", plane.stride}});
    }
    out["planes"] = std::move(planes);
    return out;
}

std::string GeometryToText(const GeometryAnswer& a) {
    std::ostringstream out;
    out << "format " << FormatLabel(a.format) << ", " << a.width << " x " << a.height << ", usage "
        << Hex(a.usage) << "\n";
    if (a.dimensionsReplaced) {
        out << "laid out as " << a.laidOutWidth << " x " << a.laidOutHeight
            << ": an allocation replaces a width or height of 0 (and logs it)\n";
    }
    if (a.status != 0) {
        out << "refused: status " << Hex(static_cast<uint32_t>(a.status)) << "\n";
        for (const std::string& reason : a.reasons) {
            out << "  " << reason << "\n";
        }
        // As in the JSON, a refusal stops before the geometry fields.
        return out.str();
    }
    out << "size        " << a.size << " bytes (imageSize " << a.imageSize << ")\n"
        << "stride      " << a.stride << " pixels, " << a.byteStride << " bytes\n"
        << "sliceHeight " << a.sliceHeight << "\n";
    for (const Plane& plane : PlanesOf(a)) {
        out << "plane " << plane.name << ": offset " << plane.offset << ", stride " << plane.stride
            << " bytes\n";
    }
    return out.str();
}

}  // namespace cambuf
