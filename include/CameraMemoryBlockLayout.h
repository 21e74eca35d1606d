#pragma once

// Layout of the memory-information block that SaveCameraMemoryInfoPeakToExif writes into image
// maker data (tag "qCaMmEm"): little-endian, every field byte-packed, records one after another.
// The block is a header, the own pool's section, the HAL pool's section and the three process
// records; a pool section is its head and its users, a user its head and its items. Writers and
// readers place every field by the offsets below, relative to the start of its record.

#include <cstddef>
#include <cstdint>

#include "CameraBufferTypes.h"

namespace PelkCamera {
namespace memory_block {

// A number of type T, little-endian in sizeof(T) bytes, at `offset` in its record.
template <typename T>
struct Field {
    using Type = T;
    size_t offset;
    constexpr size_t End() const { return offset + sizeof(T); }
};

// Bytes copied as they are (the tag, a user's name).
struct Bytes {
    size_t offset;
    size_t count;
    constexpr size_t End() const { return offset + count; }
};

namespace header {
constexpr Bytes kInfoId{0, 8};
constexpr Field<uint32_t> kStructSize{8};  // bytes of the whole block
constexpr Field<uint32_t> kMaxUsableSize{12};
constexpr Field<uint32_t> kUsedTotalSizePeak{16};
constexpr Field<uint32_t> kUsedIonSizePeak{20};
constexpr Field<uint32_t> kCaptureGoingCount{24};
constexpr Field<uint32_t> kSysFreeMem{28};
constexpr Field<uint32_t> kScene{32};
constexpr Field<uint64_t> kMemoryPeakTime{36};
constexpr Field<uint64_t> kExifTime{44};
constexpr size_t kBytes = 52;
}  // namespace header

namespace pool {
constexpr Field<uint64_t> kPoolSize{0};       // MB
constexpr Field<uint32_t> kPoolUserCount{8};  // user records that follow
constexpr size_t kBytes = 12;
}  // namespace pool

namespace user {
constexpr Bytes kUserName{0, 64};  // zero-terminated
constexpr Field<uint64_t> kUserSize{64};
constexpr Field<uint32_t> kMemoryCnt{72};  // item records that follow
constexpr size_t kBytes = 76;
}  // namespace user

namespace item {
constexpr Field<uint32_t> kWidth{0};
constexpr Field<uint32_t> kHeight{4};
constexpr Field<uint64_t> kSize{8};
constexpr Field<uint32_t> kAllocElapsed{16};
constexpr Field<uint64_t> kExistTime{20};
constexpr Field<uint8_t> kCameraState{28};
constexpr Field<uint32_t> kUseFreq{29};
constexpr Field<uint8_t> kBeingUsed{33};  // 0 or 1
constexpr size_t kBytes = 34;
}  // namespace item

namespace process {
constexpr Field<uint32_t> kPid{0};      // the process id's 32 bits
constexpr Field<uint32_t> kPadding{4};  // 0
constexpr Field<uint64_t> kIonSize{8};
constexpr Field<uint64_t> kRssSize{16};
constexpr Field<uint64_t> kReserved0{24};
constexpr Field<uint64_t> kNativePss{32};
constexpr Field<uint64_t> kJavaPss{40};
constexpr Field<uint64_t> kReserved1{48};
constexpr size_t kBytes = 56;
}  // namespace process

constexpr char kTag[8] = {'q', 'C', 'a', 'M', 'm', 'E', 'm', '\0'};
constexpr size_t kProcessCount = RELATED_PROCESS_COUNT;
constexpr size_t kEmptyBytes = header::kBytes + 2 * pool::kBytes + kProcessCount * process::kBytes;

// Each record's fields follow one another without a gap and fill the record.
template <typename Last>
constexpr bool Contiguous(size_t end, Last last, size_t bytes) {
    return last.offset == end && last.End() == bytes;
}
template <typename First, typename... Rest>
constexpr bool Contiguous(size_t end, First first, Rest... rest) {
    return first.offset == end && Contiguous(first.End(), rest...);
}
static_assert(Contiguous(0, header::kInfoId, header::kStructSize, header::kMaxUsableSize,
                         header::kUsedTotalSizePeak, header::kUsedIonSizePeak,
                         header::kCaptureGoingCount, header::kSysFreeMem, header::kScene,
                         header::kMemoryPeakTime, header::kExifTime, header::kBytes),
              "header fields");
static_assert(Contiguous(0, pool::kPoolSize, pool::kPoolUserCount, pool::kBytes), "pool head");
static_assert(Contiguous(0, user::kUserName, user::kUserSize, user::kMemoryCnt, user::kBytes),
              "user head");
static_assert(Contiguous(0, item::kWidth, item::kHeight, item::kSize, item::kAllocElapsed,
                         item::kExistTime, item::kCameraState, item::kUseFreq, item::kBeingUsed,
                         item::kBytes),
              "item record");
static_assert(Contiguous(0, process::kPid, process::kPadding, process::kIonSize, process::kRssSize,
                         process::kReserved0, process::kNativePss, process::kJavaPss,
                         process::kReserved1, process::kBytes),
              "process record");
static_assert(item::kBytes == sizeof(_camera_memory_item_info), "the packed item record");
static_assert(user::kUserName.count == sizeof(_camera_memory_user_info::userName), "user name");
static_assert(header::kInfoId.count == sizeof(kTag), "tag");
static_assert(kEmptyBytes == CAMERA_MEMORY_INFO_EMPTY_SIZE, "empty block");

}  // namespace memory_block
}  // namespace PelkCamera
