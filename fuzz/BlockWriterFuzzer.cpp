// Arbitrary pools through the block writer, into a buffer of an arbitrary capacity. Whatever the
// pools, the writer never writes past the capacity (the buffer is exactly that long, so
// AddressSanitizer sees any overrun), and what it writes is a block that a reader can walk:
// its length is its structSize and every count matches the records that follow.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CameraBufferInterface.h"
#include "FuzzSupport.h"
#include "MemoryBlockReader.h"

namespace {

using fuzzsupport::Require;
using PelkCamera::CameraBufferInterface;
using PelkCamera::CameraMemoryItemInfo;

constexpr size_t kMostItems = 400;
constexpr size_t kLargestCapacity = 64 * 1024;

// Items of a few users (names repeat, so users group), some names longer than a user record
// holds, sizes from nothing to the largest a pool total can take.
std::vector<CameraMemoryItemInfo> ItemsOf(FuzzedDataProvider& input) {
    std::vector<CameraMemoryItemInfo> items(input.ConsumeIntegralInRange<size_t>(0, kMostItems));
    for (size_t index = 0; index < items.size(); ++index) {
        CameraMemoryItemInfo& item = items[index];
        item.itemName = "item" + std::to_string(index);
        const size_t user = input.ConsumeIntegralInRange<size_t>(0, 7);
        item.userName =
            std::string(input.ConsumeIntegralInRange<size_t>(1, 90), static_cast<char>('A' + user));
        item.size = input.ConsumeIntegral<uint64_t>() >> input.ConsumeIntegralInRange(0, 63);
        item.width = input.ConsumeIntegral<uint32_t>();
        item.height = input.ConsumeIntegral<uint32_t>();
        item.beingUsed = input.ConsumeBool();
    }
    return items;
}

void CheckWritten(const uint8_t* block, size_t written, size_t capacity) {
    Require(written <= capacity, "the block stays within its capacity");
    if (written == 0) {
        Require(capacity < PelkCamera::CAMERA_MEMORY_INFO_EMPTY_SIZE,
                "a capacity that holds an empty block gets one");
        return;
    }
    const cambuf::BlockReadResult result = cambuf::ReadMemoryBlock(block, written);
    Require(result.ok, "the written block reads back: " + result.refusal.reason + " at " +
                           std::to_string(result.refusal.offset));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (fuzzsupport::QuietLog(), true);
    (void)quiet;
    FuzzedDataProvider input(data, size);
    std::vector<CameraMemoryItemInfo> items = ItemsOf(input);
    const size_t capacity = input.ConsumeIntegralInRange<size_t>(0, kLargestCapacity);
    for (CameraMemoryItemInfo& item : items) {
        CameraBufferInterface::InsertMemoryPoolHalItem(item);
    }
    CameraBufferInterface::SetCameraMemoryInfoPeak({3, 2, 1}, 0, 0);

    // Exactly `capacity` bytes, so a write past them is an overrun the sanitizer reports.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity == 0 ? 1 : capacity]);
    PelkCamera::_camera_memory_info info{};
    uint8_t* end =
        CameraBufferInterface::SaveCameraMemoryInfoPeakToExif(buffer.get(), capacity, info, "fuzz");
    CheckWritten(buffer.get(), static_cast<size_t>(end - buffer.get()), capacity);

    for (CameraMemoryItemInfo& item : items) {
        CameraBufferInterface::DeleteMemoryPoolHalItem(item);
    }
    return 0;
}
