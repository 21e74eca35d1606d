/*
 * Answers the tool's questions about formats from the library's own tables, so no format is listed
 * here. Rows for display, names, and the test for a listed code each come from a different library
 * table or lookup. Text from the user is first tried as a number, then as a name.
 */
#include "FormatInfo.h"

#include <algorithm>
#include <cctype>

#include "CameraBufferFormats.h"
#include "CameraImageCalc.h"
#include "Numbers.h"

namespace cambuf {

namespace {

using PelkCamera::CameraImageCalc;

std::string Upper(std::string text) {
    // The lambda takes unsigned char because toupper is undefined for negative char values.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

}  // namespace

std::vector<FormatRow> ListFormats() {
    std::vector<FormatRow> rows;
    for (const CameraImageCalc::FormatEntry& entry : CameraImageCalc::FormatEntries()) {
        FormatRow row;
        row.code = entry.code;
        row.name = entry.name;
        row.planes = entry.planes;
        row.bitsPerPixel = entry.bitsPerPixel;
        row.blockWidth = entry.blockWidth;
        row.blockHeight = entry.blockHeight;
        row.calculator = entry.calculator;
        rows.push_back(std::move(row));
    }
    return rows;
}

bool ResolveFormat(const std::string& text, uint32_t& code, std::string& error) {
    uint64_t number = 0;
    // A leading digit commits the text to being a number; it is not tried as a name afterwards.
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
    // The prefix is dropped after upper-casing, so "camera_format_raw10" is looked up as "RAW10".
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
    // Building a std::string from a null pointer is undefined, hence the test.
    return name != nullptr ? name : "";
}

}  // namespace cambuf
