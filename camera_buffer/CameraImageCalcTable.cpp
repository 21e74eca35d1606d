#include "CameraImageCalcTable.h"

#include <array>
#include <cstddef>
#include <map>

#include "CameraBufferFormats.h"
#include "CameraImageCalc.h"

namespace PelkCamera {
namespace calc {

namespace {

using Calc = CameraImageCalc;
using table::kFormatRows;

// Each family's calculator, by the order of Family.
struct FamilyCalculator {
    Family family;
    Calc::Calculator calculator;
    const char* name;
};
#define CALC_FAMILY(family, calculator) \
    { Family::family, &Calc::calculator, #calculator }
constexpr std::array<FamilyCalculator, kFamilyCount> kFamilyCalculators = {{
    CALC_FAMILY(kBytes, GetByteSizeAndStride),
    CALC_FAMILY(kRows, GetSizeAndStride),
    CALC_FAMILY(kYuv420, GetSizeAndStride4Yuv420),
    CALC_FAMILY(kTnr2Pass, GetSizeAndStride4Tnr2Pass),
    CALC_FAMILY(kRaw16, GetRaw16SizeAndStride),
    CALC_FAMILY(kRawCompressed, GetRawCompressSizeAndStride),
    CALC_FAMILY(kY8, GetY8SizeAndStride),
    CALC_FAMILY(kY16, GetY16SizeAndStride),
    CALC_FAMILY(kFbcd1x, GetFbcd1xSizeAndStride),
    CALC_FAMILY(kFbcd, GetFbcdSizeAndStride),
}};
#undef CALC_FAMILY

constexpr bool CalculatorsFollowTheFamilies() {
    for (size_t i = 0; i < kFamilyCount; ++i) {
        if (static_cast<size_t>(kFamilyCalculators[i].family) != i) {
            return false;
        }
    }
    return true;
}
static_assert(CalculatorsFollowTheFamilies(), "a family's calculator is out of place");

constexpr const FamilyCalculator& CalculatorOf(const FormatRow& row) {
    return kFamilyCalculators[static_cast<size_t>(row.layout.family)];
}

// The memory planes of a format's layout: the 4:2:0 ones add one interleaved chroma plane or
// two planar ones, the second pass one plane of its own.
constexpr uint32_t PlanesOf(const FormatLayout& layout) {
    switch (layout.family) {
        case Family::kYuv420:
            return layout.chroma == kInterleavedChroma ? 2 : 3;
        case Family::kTnr2Pass:
            return 2;
        default:
            return 1;
    }
}

constexpr std::array<Calc::FormatEntry, CAMERA_FORMAT_COUNT> BuildFormatEntries() {
    std::array<Calc::FormatEntry, CAMERA_FORMAT_COUNT> entries{};
    for (size_t i = 0; i < CAMERA_FORMAT_COUNT; ++i) {
        const FormatRow& row = kFormatRows[i];
        const bool blocks = row.layout.family == Family::kFbcd;
        entries[i] = {
            row.code,          CAMERA_FORMATS[i].name, PlanesOf(row.layout),  8 * row.bytesPerPixel,
            blocks ? 64U : 1U, blocks ? 16U : 1U,      CalculatorOf(row).name};
    }
    return entries;
}
constexpr std::array<Calc::FormatEntry, CAMERA_FORMAT_COUNT> kFormatEntries = BuildFormatEntries();

// The map callers read the table through; built while the library is loaded, before any caller
// can run, and only read afterwards. Never destroyed, so a computation on another thread while
// the process exits still finds it.
std::map<uint32_t, Calc::SizeCalc> BuildSizeCalcTable() {
    std::map<uint32_t, Calc::SizeCalc> table;
    for (const FormatRow& row : kFormatRows) {
        table.emplace(row.code, Calc::SizeCalc{row.bytesPerPixel, CalculatorOf(row).calculator});
    }
    return table;
}
const std::map<uint32_t, Calc::SizeCalc>& sizeCalcTable =
    *new const std::map<uint32_t, Calc::SizeCalc>(BuildSizeCalcTable());

}  // namespace

}  // namespace calc

const std::map<uint32_t, CameraImageCalc::SizeCalc>& CameraImageCalc::SizeCalcTable() {
    return calc::sizeCalcTable;
}

const std::array<CameraImageCalc::FormatEntry, CAMERA_FORMAT_COUNT>&
CameraImageCalc::FormatEntries() {
    return calc::kFormatEntries;
}

}  // namespace PelkCamera
