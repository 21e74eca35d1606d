#include "MemoryBlockReader.h"

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cambuf {

namespace {

using PelkCamera::_camera_memory_item_info;
using PelkCamera::_camera_memory_pool_info;
using PelkCamera::_camera_memory_user_info;
using PelkCamera::CameraRelatedProcMemInfo;

constexpr size_t kUserNameBytes = sizeof(_camera_memory_user_info::userName);

// A count of records (poolUserCount, memoryCnt) as the reader met it.
struct CountRead {
    size_t offset;
    uint32_t value;
    const char* name;
};

// A value to read in place of the one stored at `offset`, to try whether a count is the fault.
struct CountOverride {
    size_t offset = SIZE_MAX;
    uint32_t value = 0;
};

// A cursor over the block. Every read states what it reads, so a refusal can say which field
// ran out; after the first refusal every further read fails at once.
class Cursor {
public:
    Cursor(const uint8_t* data, size_t size, CountOverride override = {})
        : m_data(data), m_size(size), m_override(override) {}

    const std::vector<CountRead>& Counts() const { return m_counts; }

    size_t Offset() const { return m_offset; }
    size_t Remaining() const { return m_size - m_offset; }
    bool Failed() const { return m_failed; }
    BlockRefusal TakeRefusal() { return std::move(m_refusal); }

    bool Refuse(size_t offset, std::string reason) {
        if (!m_failed) {
            m_failed = true;
            m_refusal = {offset, std::move(reason)};
        }
        return false;
    }

    bool Need(size_t bytes, const char* what) {
        if (m_failed) {
            return false;
        }
        if (bytes > Remaining()) {
            return Refuse(m_offset, std::string(what) + " needs " + std::to_string(bytes) +
                                        " bytes, only " + std::to_string(Remaining()) + " remain");
        }
        return true;
    }

    bool Bytes(void* out, size_t bytes, const char* what) {
        if (!Need(bytes, what)) {
            return false;
        }
        std::memcpy(out, m_data + m_offset, bytes);
        m_offset += bytes;
        return true;
    }

    // Little-endian, whatever the host.
    template <typename T>
    bool Unsigned(T& out, const char* what) {
        uint8_t raw[sizeof(T)] = {};
        if (!Bytes(raw, sizeof(T), what)) {
            return false;
        }
        uint64_t value = 0;
        for (size_t i = sizeof(T); i > 0; --i) {
            value = (value << 8) | raw[i - 1];
        }
        out = static_cast<T>(value);
        return true;
    }

    // A count of the records that follow, remembered with its place.
    bool Count(uint32_t& out, const char* what) {
        const size_t offset = m_offset;
        if (!Unsigned(out, what)) {
            return false;
        }
        if (offset == m_override.offset) {
            out = m_override.value;
        }
        m_counts.push_back({offset, out, what});
        return true;
    }

    bool Signed32(int32_t& out, const char* what) {
        uint32_t value = 0;
        if (!Unsigned(value, what)) {
            return false;
        }
        std::memcpy(&out, &value, sizeof(out));
        return true;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_offset = 0;
    bool m_failed = false;
    BlockRefusal m_refusal;
    CountOverride m_override;
    std::vector<CountRead> m_counts;
};

// `count` records of at least `minBytes` each must fit in what remains (checked before any of
// them is read or reserved).
bool CountFits(Cursor& cursor, size_t countOffset, uint64_t count, size_t minBytes,
               const char* what) {
    if (cursor.Failed()) {
        return false;
    }
    const uint64_t fitting = cursor.Remaining() / minBytes;
    if (count > fitting) {
        return cursor.Refuse(countOffset,
                             std::string(what) + " " + std::to_string(count) +
                                 " runs past the end: " + std::to_string(cursor.Remaining()) +
                                 " bytes remain, room for " + std::to_string(fitting));
    }
    return true;
}

bool ReadItem(Cursor& cursor, _camera_memory_item_info& item) {
    // The record is packed: its fields are read into aligned locals, then stored.
    const size_t start = cursor.Offset();
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t size = 0;
    uint32_t allocElapsed = 0;
    uint64_t existTime = 0;
    uint8_t cameraState = 0;
    uint32_t useFreq = 0;
    uint8_t beingUsed = 0;
    const bool read =
        cursor.Need(kBlockItemBytes, "item record") && cursor.Unsigned(width, "width") &&
        cursor.Unsigned(height, "height") && cursor.Unsigned(size, "size") &&
        cursor.Unsigned(allocElapsed, "allocElapsed") && cursor.Unsigned(existTime, "existTime") &&
        cursor.Unsigned(cameraState, "cameraState") && cursor.Unsigned(useFreq, "useFreq") &&
        cursor.Unsigned(beingUsed, "beingUsed");
    if (!read) {
        return false;
    }
    if (beingUsed > 1) {
        return cursor.Refuse(start + 33,
                             "beingUsed is " + std::to_string(beingUsed) + ", not 0 or 1");
    }
    item.width = width;
    item.height = height;
    item.size = size;
    item.allocElapsed = allocElapsed;
    item.existTime = existTime;
    item.cameraState = cameraState;
    item.useFreq = useFreq;
    item.beingUsed = beingUsed;
    return true;
}

bool ReadUser(Cursor& cursor, _camera_memory_user_info& user) {
    const size_t start = cursor.Offset();
    if (!cursor.Need(kBlockUserHeadBytes, "user record") ||
        !cursor.Bytes(user.userName, kUserNameBytes, "userName")) {
        return false;
    }
    if (std::memchr(user.userName, '\0', kUserNameBytes) == nullptr) {
        return cursor.Refuse(start, "userName has no terminating zero in its 64 bytes");
    }
    const size_t countOffset = start + kUserNameBytes + sizeof(user.userSize);
    if (!cursor.Unsigned(user.userSize, "userSize") || !cursor.Count(user.memoryCnt, "memoryCnt") ||
        !CountFits(cursor, countOffset, user.memoryCnt, kBlockItemBytes, "memoryCnt")) {
        return false;
    }
    user.itemInfos.resize(user.memoryCnt);
    // userSize is not checked against the items: a block written within a capacity leaves the
    // smallest items out and still gives each user its whole size.
    for (_camera_memory_item_info& item : user.itemInfos) {
        if (!ReadItem(cursor, item)) {
            return false;
        }
    }
    return true;
}

bool ReadPool(Cursor& cursor, _camera_memory_pool_info& pool, const char* name) {
    const size_t countOffset = cursor.Offset() + sizeof(pool.poolSize);
    if (!cursor.Need(kBlockPoolHeadBytes, name) || !cursor.Unsigned(pool.poolSize, "poolSize") ||
        !cursor.Count(pool.poolUserCount, "poolUserCount") ||
        !CountFits(cursor, countOffset, pool.poolUserCount, kBlockUserHeadBytes, "poolUserCount")) {
        return false;
    }
    pool.userInfos.resize(pool.poolUserCount);
    for (_camera_memory_user_info& user : pool.userInfos) {
        if (!ReadUser(cursor, user)) {
            return false;
        }
    }
    return true;
}

bool ReadProcess(Cursor& cursor, CameraRelatedProcMemInfo& process) {
    return cursor.Need(kBlockProcessBytes, "process record") &&
           cursor.Signed32(process.pid, "pid") && cursor.Unsigned(process.padding, "padding") &&
           cursor.Unsigned(process.ionSize, "ionSize") &&
           cursor.Unsigned(process.rssSize, "rssSize") &&
           cursor.Unsigned(process.reserved0, "reserved0") &&
           cursor.Unsigned(process.nativePss, "nativePss") &&
           cursor.Unsigned(process.javaPss, "javaPss") &&
           cursor.Unsigned(process.reserved1, "reserved1");
}

bool ReadHeader(Cursor& cursor, MemoryBlock& block) {
    if (!cursor.Need(kBlockHeaderBytes, "header") ||
        !cursor.Bytes(block.infoID, sizeof(block.infoID), "infoID")) {
        return false;
    }
    if (std::memcmp(block.infoID, kBlockTag, sizeof(kBlockTag)) != 0) {
        return cursor.Refuse(0, "infoID is not the tag \"qCaMmEm\" with its terminating zero");
    }
    return cursor.Unsigned(block.structSize, "structSize") &&
           cursor.Unsigned(block.maxUsableSize, "maxUsableSize") &&
           cursor.Unsigned(block.usedTotalSizePeak, "usedTotalSizePeak") &&
           cursor.Unsigned(block.usedIonSizePeak, "usedIonSizePeak") &&
           cursor.Unsigned(block.captureGoingCount, "captureGoingCount") &&
           cursor.Unsigned(block.sysFreeMem, "sysFreeMem") &&
           cursor.Unsigned(block.scene, "scene") &&
           cursor.Unsigned(block.memoryPeakTime, "memoryPeakTime") &&
           cursor.Unsigned(block.exifTime, "exifTime");
}

// One pass over the block, with the counts it met left in `counts`.
BlockReadResult ReadOnce(const uint8_t* data, size_t size, CountOverride override,
                         std::vector<CountRead>* counts) {
    BlockReadResult result;
    Cursor cursor(data, size, override);
    MemoryBlock& block = result.block;
    if (ReadHeader(cursor, block)) {
        constexpr size_t kStructSizeOffset = 8;
        if (block.structSize > size) {
            cursor.Refuse(kStructSizeOffset, "truncated: structSize " +
                                                 std::to_string(block.structSize) + " but only " +
                                                 std::to_string(size) + " bytes are there");
        } else if (block.structSize < size) {
            cursor.Refuse(kStructSizeOffset, "structSize " + std::to_string(block.structSize) +
                                                 " is short of the " + std::to_string(size) +
                                                 " bytes of the block");
        } else if (block.structSize < kBlockEmptyBytes) {
            cursor.Refuse(kStructSizeOffset, "structSize " + std::to_string(block.structSize) +
                                                 " is below the smallest block, " +
                                                 std::to_string(kBlockEmptyBytes));
        }
    }
    if (ReadPool(cursor, block.memoryPoolQivInfo, "own pool section") &&
        ReadPool(cursor, block.memoryPoolHalInfo, "HAL pool section")) {
        for (CameraRelatedProcMemInfo& process : block.camRelatedProcMemInfo) {
            if (!ReadProcess(cursor, process)) {
                break;
            }
        }
    }
    if (!cursor.Failed() && cursor.Remaining() != 0) {
        cursor.Refuse(cursor.Offset(),
                      std::to_string(cursor.Remaining()) + " bytes follow the process records");
    }
    if (counts != nullptr) {
        *counts = cursor.Counts();
    }
    if (cursor.Failed()) {
        result.refusal = cursor.TakeRefusal();
        result.block = {};
        return result;
    }
    result.ok = true;
    return result;
}

// A count one off, or with one bit flipped, moves every record after it, so the fault shows
// only where a shifted record stops making sense, far from its cause. Each count read before
// the fault is tried, nearest first, with such neighbouring values: when one of them makes the
// whole block read, the fault is that count's. A bound on the tries keeps hostile input cheap.
constexpr size_t kCountsTried = 16;
constexpr uint32_t kCountSteps = 4;

std::vector<uint32_t> NeighbourValues(uint32_t value) {
    std::vector<uint32_t> values;
    for (uint32_t step = 1; step <= kCountSteps; ++step) {
        if (value >= step) {
            values.push_back(value - step);
        }
        if (value <= UINT32_MAX - step) {
            values.push_back(value + step);
        }
    }
    for (uint32_t bit = 0; bit < 32; ++bit) {
        values.push_back(value ^ (uint32_t{1} << bit));
    }
    return values;
}

std::optional<BlockRefusal> FindMiscount(const uint8_t* data, size_t size,
                                         const std::vector<CountRead>& counts,
                                         const BlockRefusal& found) {
    size_t tried = 0;
    for (auto count = counts.rbegin(); count != counts.rend() && tried < kCountsTried; ++count) {
        if (count->offset >= found.offset) {
            continue;  // the fault is this count's already, or lies before it
        }
        ++tried;
        for (const uint32_t value : NeighbourValues(count->value)) {
            if (ReadOnce(data, size, {count->offset, value}, nullptr).ok) {
                return BlockRefusal{count->offset,
                                    std::string(count->name) + " " + std::to_string(count->value) +
                                        " does not match the records that follow, " +
                                        std::to_string(value) +
                                        " would (read as it stands: offset " +
                                        std::to_string(found.offset) + ": " + found.reason + ")"};
            }
        }
    }
    return std::nullopt;
}

}  // namespace

BlockReadResult ReadMemoryBlock(const uint8_t* data, size_t size) {
    if (data == nullptr && size != 0) {
        BlockReadResult result;
        result.refusal = {0, "no bytes to read"};
        return result;
    }
    std::vector<CountRead> counts;
    BlockReadResult result = ReadOnce(data, size, {}, &counts);
    if (!result.ok) {
        if (std::optional<BlockRefusal> miscount =
                FindMiscount(data, size, counts, result.refusal)) {
            result.refusal = std::move(*miscount);
        }
    }
    return result;
}

}  // namespace cambuf
