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

constexpr uint64_t kUsageAlias260 = 0x20 | 0x40;  // either bit: 260 is laid out as 269

constexpr FormatRow Row(uint32_t code, uint32_t bytesPerPixel, const FormatLayout& layout) {
    return {code, bytesPerPixel, layout, PixelBytesOf(bytesPerPixel)};
}

// The rows in the order of CAMERA_FORMATS, the layout column read here.
#define CALC_FORMAT_ROW(name, code, bytesPerPixel, layout) Row(code, bytesPerPixel, layout),
constexpr std::array<FormatRow, CAMERA_FORMAT_COUNT> kFormatRows = {
    {CAMERA_FORMAT_TABLE(CALC_FORMAT_ROW)}};
#undef CALC_FORMAT_ROW

// Ascending codes, so none is named twice and the names and the rows keep one order; bytes per
// pixel and parameters every layout can compute with.
constexpr bool RowsAreSound() {
    for (size_t i = 0; i < CAMERA_FORMAT_COUNT; ++i) {
        const FormatRow& row = kFormatRows[i];
        if ((i > 0 && kFormatRows[i - 1].code >= row.code) || row.bytesPerPixel == 0 ||
            row.bytesPerPixel > 16 || !IsComputable(row.layout)) {
            return false;
        }
    }
    return true;
}
static_assert(RowsAreSound(), "a format row is out of order or cannot be laid out");

// Format codes lie between the first and the last of the table, so a code indexes its row
// directly.
constexpr uint32_t kFirstCode = kFormatRows.front().code;
constexpr uint32_t kCodeSpan = kFormatRows.back().code - kFirstCode + 1;
constexpr uint8_t kNoRow = 0xFF;
static_assert(CAMERA_FORMAT_COUNT < kNoRow, "row numbers fit a byte");

constexpr std::array<uint8_t, kCodeSpan> BuildRowIndex() {
    std::array<uint8_t, kCodeSpan> index{};
    for (uint8_t& slot : index) {
        slot = kNoRow;
    }
    for (size_t i = 0; i < CAMERA_FORMAT_COUNT; ++i) {
        index[kFormatRows[i].code - kFirstCode] = static_cast<uint8_t>(i);
    }
    return index;
}
constexpr std::array<uint8_t, kCodeSpan> kRowIndex = BuildRowIndex();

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

}  // namespace

const FormatRow* RowOf(uint32_t format) {
    const uint32_t slot = format - kFirstCode;  // wraps round for the codes below the first
    if (slot >= kCodeSpan || kRowIndex[slot] == kNoRow) {
        return nullptr;
    }
    return &kFormatRows[kRowIndex[slot]];
}

uint32_t FormatToLayOut(uint32_t format, uint64_t usage) {
    for (const FormatAlias& alias : kFormatAliases) {
        if (alias.format == format && (alias.usageAny == 0 || (usage & alias.usageAny) != 0)) {
            return alias.laidOutAs;
        }
    }
    return format;
}

}  // namespace calc

const std::map<uint32_t, CameraImageCalc::SizeCalc>& CameraImageCalc::SizeCalcTable() {
    return calc::sizeCalcTable;
}

const std::array<CameraImageCalc::FormatEntry, CAMERA_FORMAT_COUNT>&
CameraImageCalc::FormatEntries() {
    return calc::kFormatEntries;
}

}  // namespace PelkCamera
