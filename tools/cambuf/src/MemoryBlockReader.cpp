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
namespace layout = PelkCamera::memory_block;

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

// A cursor over the block, one record at a time: a record is taken whole (Record) once the
// bytes it needs are there, so a refusal can say which record ran out, and its fields are then
// read at their offsets in it. After the first refusal every further record fails at once.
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

    // Takes the next `bytes` as a record: its fields are read from it, and the cursor moves
    // past it. False (refused, naming `what`) when fewer bytes remain.
    bool Record(size_t bytes, const char* what) {
        if (!Need(bytes, what)) {
            return false;
        }
        m_record = m_offset;
        m_offset += bytes;
        return true;
    }
    size_t RecordStart() const { return m_record; }

    // A field of the record taken last, little-endian whatever the host.
    template <typename T>
    T Field(layout::Field<T> field) const {
        uint64_t value = 0;
        for (size_t i = sizeof(T); i > 0; --i) {
            value = (value << 8) | m_data[m_record + field.offset + i - 1];
        }
        return static_cast<T>(value);
    }
    void CopyField(layout::Bytes field, void* out) const {
        std::memcpy(out, m_data + m_record + field.offset, field.count);
    }

    // A count of the records that follow, a field of the record taken last, remembered with
    // its place.
    uint32_t Count(layout::Field<uint32_t> field, const char* what) {
        const size_t offset = m_record + field.offset;
        const uint32_t value = offset == m_override.offset ? m_override.value : Field(field);
        m_counts.push_back({offset, value, what});
        return value;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_offset = 0;
    size_t m_record = 0;  // start of the record taken last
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
    if (!cursor.Record(layout::item::kBytes, "item record")) {
        return false;
    }
    const uint8_t beingUsed = cursor.Field(layout::item::kBeingUsed);
    if (beingUsed > 1) {
        return cursor.Refuse(cursor.RecordStart() + layout::item::kBeingUsed.offset,
                             "beingUsed is " + std::to_string(beingUsed) + ", not 0 or 1");
    }
    // The record is packed: each field goes through an aligned value.
    item.width = cursor.Field(layout::item::kWidth);
    item.height = cursor.Field(layout::item::kHeight);
    item.size = cursor.Field(layout::item::kSize);
    item.allocElapsed = cursor.Field(layout::item::kAllocElapsed);
    item.existTime = cursor.Field(layout::item::kExistTime);
    item.cameraState = cursor.Field(layout::item::kCameraState);
    item.useFreq = cursor.Field(layout::item::kUseFreq);
    item.beingUsed = beingUsed;
    return true;
}

bool ReadUser(Cursor& cursor, _camera_memory_user_info& user) {
    if (!cursor.Record(layout::user::kBytes, "user record")) {
        return false;
    }
    const size_t start = cursor.RecordStart();
    cursor.CopyField(layout::user::kUserName, user.userName);
    if (std::memchr(user.userName, '\0', layout::user::kUserName.count) == nullptr) {
        return cursor.Refuse(start, "userName has no terminating zero in its 64 bytes");
    }
    user.userSize = cursor.Field(layout::user::kUserSize);
    user.memoryCnt = cursor.Count(layout::user::kMemoryCnt, "memoryCnt");
    if (!CountFits(cursor, start + layout::user::kMemoryCnt.offset, user.memoryCnt,
                   layout::item::kBytes, "memoryCnt")) {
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
    if (!cursor.Record(layout::pool::kBytes, name)) {
        return false;
    }
    pool.poolSize = cursor.Field(layout::pool::kPoolSize);
    pool.poolUserCount = cursor.Count(layout::pool::kPoolUserCount, "poolUserCount");
    if (!CountFits(cursor, cursor.RecordStart() + layout::pool::kPoolUserCount.offset,
                   pool.poolUserCount, layout::user::kBytes, "poolUserCount")) {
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
    if (!cursor.Record(layout::process::kBytes, "process record")) {
        return false;
    }
    const uint32_t pid = cursor.Field(layout::process::kPid);
    std::memcpy(&process.pid, &pid, sizeof(process.pid));
    process.padding = cursor.Field(layout::process::kPadding);
    process.ionSize = cursor.Field(layout::process::kIonSize);
    process.rssSize = cursor.Field(layout::process::kRssSize);
    process.reserved0 = cursor.Field(layout::process::kReserved0);
    process.nativePss = cursor.Field(layout::process::kNativePss);
    process.javaPss = cursor.Field(layout::process::kJavaPss);
    process.reserved1 = cursor.Field(layout::process::kReserved1);
    return true;
}

bool ReadHeader(Cursor& cursor, MemoryBlock& block) {
    if (!cursor.Record(layout::header::kBytes, "header")) {
        return false;
    }
    cursor.CopyField(layout::header::kInfoId, block.infoID);
    if (std::memcmp(block.infoID, layout::kTag, sizeof(layout::kTag)) != 0) {
        return cursor.Refuse(0, "infoID is not the tag \"qCaMmEm\" with its terminating zero");
    }
    block.structSize = cursor.Field(layout::header::kStructSize);
    block.maxUsableSize = cursor.Field(layout::header::kMaxUsableSize);
    block.usedTotalSizePeak = cursor.Field(layout::header::kUsedTotalSizePeak);
    block.usedIonSizePeak = cursor.Field(layout::header::kUsedIonSizePeak);
    block.captureGoingCount = cursor.Field(layout::header::kCaptureGoingCount);
    block.sysFreeMem = cursor.Field(layout::header::kSysFreeMem);
    block.scene = cursor.Field(layout::header::kScene);
    block.memoryPeakTime = cursor.Field(layout::header::kMemoryPeakTime);
    block.exifTime = cursor.Field(layout::header::kExifTime);
    return true;
}

// One pass over the block, with the counts it met left in `counts`.
BlockReadResult ReadOnce(const uint8_t* data, size_t size, CountOverride override,
                         std::vector<CountRead>* counts) {
    BlockReadResult result;
    Cursor cursor(data, size, override);
    MemoryBlock& block = result.block;
    if (ReadHeader(cursor, block)) {
        constexpr size_t kStructSizeOffset = layout::header::kStructSize.offset;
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
