#include "FormatInfo.h"

#include <algorithm>
#include <cctype>

#include "CameraBufferFormats.h"
#include "CameraImageCalc.h"
#include "Geometry.h"
#include "Numbers.h"

namespace cambuf {

namespace {

using PelkCamera::CameraImageCalc;

struct CalculatorName {
    CameraImageCalc::Calculator calculator;
    const char* name;
};
const CalculatorName kCalculatorNames[] = {
    {&CameraImageCalc::GetSizeAndStride, "GetSizeAndStride"},
    {&CameraImageCalc::GetSizeAndStride4Yuv420, "GetSizeAndStride4Yuv420"},
    {&CameraImageCalc::GetSizeAndStride4Tnr2Pass, "GetSizeAndStride4Tnr2Pass"},
    {&CameraImageCalc::GetY8SizeAndStride, "GetY8SizeAndStride"},
    {&CameraImageCalc::GetY16SizeAndStride, "GetY16SizeAndStride"},
    {&CameraImageCalc::GetRawCompressSizeAndStride, "GetRawCompressSizeAndStride"},
    {&CameraImageCalc::GetRaw16SizeAndStride, "GetRaw16SizeAndStride"},
    {&CameraImageCalc::GetFbcdSizeAndStride, "GetFbcdSizeAndStride"},
    {&CameraImageCalc::GetFbcd1xSizeAndStride, "GetFbcd1xSizeAndStride"},
    {&CameraImageCalc::GetByteSizeAndStride, "GetByteSizeAndStride"},
};

std::string CalculatorNameOf(CameraImageCalc::Calculator calculator) {
    for (const CalculatorName& entry : kCalculatorNames) {
        if (entry.calculator == calculator) {
            return entry.name;
        }
    }
    return "unnamed";
}

// Only the 4:2:0 calculator lays out chroma planes; how many, the geometry of a small image
// tells.
uint32_t PlanesOf(uint32_t code, CameraImageCalc::Calculator calculator) {
    if (calculator != &CameraImageCalc::GetSizeAndStride4Yuv420) {
        return 1;
    }
    constexpr uint32_t kProbeSide = 64;
    const GeometryAnswer probe = ComputeGeometry(kProbeSide, kProbeSide, code, 0);
    return probe.status == 0 ? PlaneCount(probe) : 1;
}

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

}  // namespace

std::vector<FormatRow> ListFormats() {
    std::vector<FormatRow> rows;
    for (const auto& [code, entry] : CameraImageCalc::SizeCalcTable()) {
        FormatRow row;
        row.code = code;
        row.name = FormatName(code);
        row.planes = PlanesOf(code, entry.calculator);
        row.bitsPerPixel = entry.bytesPerPixel * 8;
        row.calculator = CalculatorNameOf(entry.calculator);
        rows.push_back(std::move(row));
    }
    return rows;
}

bool ResolveFormat(const std::string& text, uint32_t& code, std::string& error) {
    uint64_t number = 0;
    if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0])) != 0) {
        if (!ParseUnsigned(text, UINT32_MAX, number)) {
            error = "\"" + text + "\" is not a 32-bit format number";
            return false;
        }
        code = static_cast<uint32_t>(number);
        return true;
    }
    std::string name = Upper(text);
    const std::string prefix = "CAMERA_FORMAT_";
    if (name.compare(0, prefix.size(), prefix) == 0) {
        name = name.substr(prefix.size());
    }
    for (const PelkCamera::CameraFormatName& format : PelkCamera::CAMERA_FORMATS) {
        if (name == format.name) {
            code = format.code;
            return true;
        }
    }
    error = "\"" + text + "\" is not a format name (cambuf formats lists them)";
    return false;
}

bool IsListedFormat(uint32_t code) {
    return CameraImageCalc::SizeCalcTable().count(code) != 0;
}

std::string FormatName(uint32_t code) {
    const char* name = PelkCamera::CameraFormatNameOf(code);
    return name != nullptr ? name : "";
}

}  // namespace cambuf
