#pragma once

// Reads a memory-information block (tag "qCaMmEm") back into the library's own records. The
// reader works on a span of bytes it never reads past: every count is checked against the bytes
// that remain before anything is read or reserved for it, so damaged or hostile input ends in a
// refusal that names the offset, never in an overrun or a huge allocation.

#include <cstddef>
#include <cstdint>
#include <string>

#include "CameraBufferTypes.h"
#include "CameraMemoryBlockLayout.h"

namespace cambuf {

// The smallest block (a header, two empty pool sections and the process records), and the
// records whose count the block gives.
constexpr size_t kBlockEmptyBytes = PelkCamera::memory_block::kEmptyBytes;
constexpr size_t kBlockUserHeadBytes = PelkCamera::memory_block::user::kBytes;
constexpr size_t kBlockItemBytes = PelkCamera::memory_block::item::kBytes;

// What the block holds, under the library's names: the library's `_camera_memory_info` laid out
// naturally, as the block's bytes are read into it (that record keeps a 4-byte packing for the
// callers that share it, which puts the vectors of its pools at addresses their type does not
// allow). Where each field lies in the block is the library's layout header's to say.
struct MemoryBlock {
    char infoID[8];
    uint32_t structSize;
    uint32_t maxUsableSize;      // MB
    uint32_t usedTotalSizePeak;  // MB
    uint32_t usedIonSizePeak;    // MB
    uint32_t captureGoingCount;
    uint32_t sysFreeMem;  // MB
    uint32_t scene;
    uint64_t memoryPeakTime;  // microseconds since the epoch
    uint64_t exifTime;        // microseconds since the epoch
    PelkCamera::_camera_memory_pool_info memoryPoolQivInfo;
    PelkCamera::_camera_memory_pool_info memoryPoolHalInfo;
    PelkCamera::CameraRelatedProcMemInfo camRelatedProcMemInfo[PelkCamera::RELATED_PROCESS_COUNT];
};

struct BlockRefusal {
    size_t offset = 0;  // where in the block the fault lies
    std::string reason;
};

struct BlockReadResult {
    bool ok = false;
    MemoryBlock block{};   // complete only when ok
    BlockRefusal refusal;  // set only when not ok
};

// Checks and reads the block that fills `data[0, size)` exactly: `structSize` must equal `size`.
BlockReadResult ReadMemoryBlock(const uint8_t* data, size_t size);

}  // namespace cambuf
