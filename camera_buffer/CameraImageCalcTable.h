#pragma once

// The geometry calculator's format table: a row for each format of CAMERA_FORMAT_TABLE, with
// everything a computation takes from it, found by the format code.

#include <array>
#include <cstddef>
#include <cstdint>

#include "CameraBufferFormats.h"
#include "CameraImageCalcArithmetic.h"
#include "CameraImageCalcLayouts.h"

namespace PelkCamera {
namespace calc {

struct FormatRow {
    uint32_t code;
    uint32_t bytesPerPixel;  // of the first plane
    FormatLayout layout;
    Route route;       // of the layout
    PixelBytes pixel;  // what the layouts derive from bytesPerPixel
};

// The rows and their index are read at every computation, inlined into it.
namespace table {

constexpr uint64_t kUsageAlias260 = 0x20 | 0x40;  // either bit: 260 is laid out as 269

constexpr FormatRow Row(uint32_t code, uint32_t bytesPerPixel, const FormatLayout& layout) {
    return {code, bytesPerPixel, layout, RouteOf(layout), PixelBytesOf(bytesPerPixel)};
}

// The rows in the order of CAMERA_FORMATS, the layout column read here.
#define CALC_FORMAT_ROW(name, code, bytesPerPixel, layout) Row(code, bytesPerPixel, layout),
inline constexpr std::array<FormatRow, CAMERA_FORMAT_COUNT> kFormatRows = {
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
inline constexpr std::array<uint8_t, kCodeSpan> kRowIndex = BuildRowIndex();

// Formats computed as another one; `usageAny` 0 means whatever the usage.
struct FormatAlias {
    uint32_t format;
    uint64_t usageAny;
    uint32_t laidOutAs;
};
inline constexpr std::array<FormatAlias, 2> kFormatAliases = {{
    {CAMERA_FORMAT_YUV420_ALIAS, 0, CAMERA_FORMAT_YUV420_SP_A},
    {CAMERA_FORMAT_YUV420_COMPAT, kUsageAlias260, CAMERA_FORMAT_YUV420_SP_A},
}};

}  // namespace table

// The row of `format`, or null for a format the table does not hold.
CALC_STEP const FormatRow* RowOf(uint32_t format) {
    const uint32_t slot = format - table::kFirstCode;  // wraps round for the codes below the first
    if (slot >= table::kCodeSpan || table::kRowIndex[slot] == table::kNoRow) {
        return nullptr;
    }
    return &table::kFormatRows[table::kRowIndex[slot]];
}

// The format whose row lays `format` out: its own, or for the codes computed as another format,
// that one.
CALC_STEP uint32_t FormatToLayOut(uint32_t format, uint64_t usage) {
    for (const table::FormatAlias& alias : table::kFormatAliases) {
        if (alias.format == format && (alias.usageAny == 0 || (usage & alias.usageAny) != 0)) {
            return alias.laidOutAs;
        }
    }
    return format;
}

}  // namespace calc
}  // namespace PelkCamera
