// The memory-information block written into image maker data from the peak snapshot, within the
// caller's capacity. Its layout (CameraMemoryBlockLayout.h) is read by tools outside this library.

#define LOG_TAG "CameraMemoryMonitor"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

#include "CameraLog.h"
#include "CameraMemoryBlockLayout.h"
#include "CameraMemoryMonitor.h"
#include "Mutex.h"

namespace PelkCamera {

namespace {

namespace layout = memory_block;

// Writes one record at a time: each field little-endian at its offset in the record, one byte
// at a time, so no field needs an aligned address.
class BlockWriter {
public:
    // No bound is checked while writing; the byte count worked out by PlanBlock is what keeps the
    // writes inside the caller's buffer.
    explicit BlockWriter(uint8_t* at) : m_at(at) {}

    // The field's type T, not the argument's, decides how many bytes are written: the value is
    // cast to T first and only sizeof(T) bytes are taken from it. A 32-bit field given 0x01020304
    // stores 04 03 02 01.
    template <typename T, typename V>
    void Put(layout::Field<T> field, V value) {
        const auto bits = static_cast<uint64_t>(static_cast<T>(value));
        for (size_t index = 0; index < sizeof(T); ++index) {
            m_at[field.offset + index] = static_cast<uint8_t>(bits >> (8 * index));
        }
    }
    // Copies exactly field.count bytes, so the source must have at least that many to read.
    void PutBytes(layout::Bytes field, const void* bytes) {
        std::memcpy(m_at + field.offset, bytes, field.count);
    }
    // Moves on past the record just written.
    void Next(size_t recordBytes) { m_at += recordBytes; }
    // After the last Next this is one past the end of the block.
    uint8_t* At() const { return m_at; }

private:
    uint8_t* m_at;
};

// How much of each pool the block holds: one entry per user written (a prefix of the pool's
// users), giving how many of its items are written (a prefix of its items).
struct BlockPlan {
    // The length of each vector is the number of users written for that pool, so a user is left
    // out by dropping the last entry.
    std::vector<uint32_t> itemsOf[2];  // [0] own pool, [1] HAL pool
    size_t bytes = 0;
    size_t itemsLeftOut = 0;
    size_t usersLeftOut = 0;
};

const _camera_memory_pool_info& PoolOf(const _camera_memory_info& info, size_t pool) {
    return pool == 0 ? info.memoryPoolQivInfo : info.memoryPoolHalInfo;
}

// The whole block, then the smallest items and then the smallest users left out until it fits
// in `capacity`. Pools come sorted largest first, so what is left out is always a tail.
BlockPlan PlanBlock(const _camera_memory_info& info, size_t capacity) {
    // The caller must have checked that capacity is at least kEmptyBytes: with every item and user
    // left out, the plan still needs that much.
    BlockPlan plan;
    plan.bytes = layout::kEmptyBytes;
    struct Record {
        uint64_t size;
        size_t pool;
        size_t user;
        size_t item;
    };
    std::vector<Record> items;
    std::vector<Record> users;
    for (size_t pool = 0; pool < 2; ++pool) {
        const std::vector<_camera_memory_user_info>& userInfos = PoolOf(info, pool).userInfos;
        for (size_t user = 0; user < userInfos.size(); ++user) {
            const std::vector<_camera_memory_item_info>& itemInfos = userInfos[user].itemInfos;
            plan.itemsOf[pool].push_back(static_cast<uint32_t>(itemInfos.size()));
            plan.bytes += layout::user::kBytes + layout::item::kBytes * itemInfos.size();
            // The item index is 0 in every user record, so the shared comparison settles equal
            // sizes by the user index alone.
            users.push_back({userInfos[user].userSize, pool, user, 0});
            for (size_t item = 0; item < itemInfos.size(); ++item) {
                items.push_back({itemInfos[item].size, pool, user, item});
            }
        }
    }
    if (plan.bytes <= capacity) {
        return plan;
    }
    // Smallest first; among equal sizes the later record first, so each list loses its tail.
    auto smallerFirst = [](const Record& a, const Record& b) {
        if (a.size != b.size) {
            return a.size < b.size;
        }
        // The pool is not compared, so equal records of the two pools may come in either order;
        // each is still the tail of its own pool.
        return std::tie(a.user, a.item) > std::tie(b.user, b.item);
    };
    std::sort(items.begin(), items.end(), smallerFirst);
    for (const Record& item : items) {
        if (plan.bytes <= capacity) {
            break;
        }
        // Lowering the count drops the user's last remaining item, which is this record's item
        // thanks to the sort order. A block 1 byte too long loses one whole item record, and the
        // rest of the capacity stays unused.
        --plan.itemsOf[item.pool][item.user];
        plan.bytes -= layout::item::kBytes;
        ++plan.itemsLeftOut;
    }
    // Users go only once every item is gone: had the item loop stopped early, the block would
    // already fit and this loop would end at its first test. That is why a dropped user frees just
    // user::kBytes.
    std::sort(users.begin(), users.end(), smallerFirst);
    for (const Record& user : users) {
        if (plan.bytes <= capacity) {
            break;
        }
        plan.itemsOf[user.pool].pop_back();
        plan.bytes -= layout::user::kBytes;
        ++plan.usersLeftOut;
    }
    return plan;
}

// The fields may be put in any order, since each has its own offset, but Next must come last
// because it moves the base of those offsets.
void WriteItem(BlockWriter& writer, const _camera_memory_item_info& item) {
    writer.Put(layout::item::kWidth, item.width);
    writer.Put(layout::item::kHeight, item.height);
    writer.Put(layout::item::kSize, item.size);
    writer.Put(layout::item::kAllocElapsed, item.allocElapsed);
    writer.Put(layout::item::kExistTime, item.existTime);
    writer.Put(layout::item::kCameraState, item.cameraState);
    writer.Put(layout::item::kUseFreq, item.useFreq);
    writer.Put(layout::item::kBeingUsed, item.beingUsed);
    writer.Next(layout::item::kBytes);
}

void WritePoolSection(BlockWriter& writer, const _camera_memory_pool_info& pool,
                      const std::vector<uint32_t>& itemsOf) {
    // The pool size, like each user's size below, stays the full figure even when records were
    // left out; only the counts shrink.
    writer.Put(layout::pool::kPoolSize, pool.poolSize);
    // The count comes from the plan and not from pool.userInfos, so a reader finds exactly as many
    // user records as announced.
    writer.Put(layout::pool::kPoolUserCount, itemsOf.size());
    writer.Next(layout::pool::kBytes);
    for (size_t user = 0; user < itemsOf.size(); ++user) {
        const _camera_memory_user_info& userInfo = pool.userInfos[user];
        writer.PutBytes(layout::user::kUserName, userInfo.userName);
        writer.Put(layout::user::kUserSize, userInfo.userSize);
        writer.Put(layout::user::kMemoryCnt, itemsOf[user]);
        writer.Next(layout::user::kBytes);
        for (size_t index = 0; index < itemsOf[user]; ++index) {
            WriteItem(writer, userInfo.itemInfos[index]);
        }
    }
}

void WriteHeader(BlockWriter& writer, const _camera_memory_info& info, uint32_t structSize) {
    writer.PutBytes(layout::header::kInfoId, info.infoID);
    writer.Put(layout::header::kStructSize, structSize);
    writer.Put(layout::header::kMaxUsableSize, info.maxUsableSize);
    writer.Put(layout::header::kUsedTotalSizePeak, info.usedTotalSizePeak);
    writer.Put(layout::header::kUsedIonSizePeak, info.usedIonSizePeak);
    writer.Put(layout::header::kCaptureGoingCount, info.captureGoingCount);
    writer.Put(layout::header::kSysFreeMem, info.sysFreeMem);
    writer.Put(layout::header::kScene, info.scene);
    writer.Put(layout::header::kMemoryPeakTime, info.memoryPeakTime);
    writer.Put(layout::header::kExifTime, info.exifTime);
    writer.Next(layout::header::kBytes);
}

// Reads kProcessCount entries whatever they hold, so the array must be at least that long.
void WriteProcesses(BlockWriter& writer, const CameraRelatedProcMemInfo* processes) {
    for (size_t index = 0; index < layout::kProcessCount; ++index) {
        const CameraRelatedProcMemInfo& process = processes[index];
        writer.Put(layout::process::kPid, process.pid);
        // The buffer is not cleared beforehand; without this write the caller's old bytes would
        // remain in the block.
        writer.Put(layout::process::kPadding, 0);
        writer.Put(layout::process::kIonSize, process.ionSize);
        writer.Put(layout::process::kRssSize, process.rssSize);
        writer.Put(layout::process::kReserved0, process.reserved0);
        writer.Put(layout::process::kNativePss, process.nativePss);
        writer.Put(layout::process::kJavaPss, process.javaPss);
        writer.Put(layout::process::kReserved1, process.reserved1);
        writer.Next(layout::process::kBytes);
    }
}

}  // namespace

// Without a capacity argument, the buffer must have room for CAMERA_MEMORY_INFO_DEFAULT_CAPACITY
// bytes.
uint8_t* CameraMemoryMonitor::SaveCameraMemoryInfoPeakToExif(uint8_t* ptr,
                                                             _camera_memory_info& info,
                                                             std::string jpegName) {
    return SaveCameraMemoryInfoPeakToExif(ptr, CAMERA_MEMORY_INFO_DEFAULT_CAPACITY, info,
                                          std::move(jpegName));
}

// Fills `info` with the peak snapshot and returns the address just past the block, or `ptr`
// unchanged when nothing was written.
uint8_t* CameraMemoryMonitor::SaveCameraMemoryInfoPeakToExif(uint8_t* ptr, size_t capacity,
                                                             _camera_memory_info& info,
                                                             std::string jpegName) {
    {
        // The lock ends with this scope, before CheckMemoryExceed can take m_eventMutex.
        // HandleDfxEvent takes m_exifMutex while holding m_eventMutex, so holding them here in the
        // opposite order could deadlock.
        base::MutexLocker lock(m_exifMutex);
        if (m_exifRecords.size() >= EXIF_RECORDS_KEPT) {
            m_exifRecords.pop_front();
        }
        // The name is copied because the logs and CheckMemoryExceed still need it. ImageTimeOf
        // later searches these records to turn an image name into a time.
        m_exifRecords.push_back({jpegName, MemoryMonitorNowUs()});
    }
    GetCameraMemoryInfo(info, true);
    uint8_t* end = ptr;
    if (ptr == nullptr || capacity < layout::kEmptyBytes) {
        CB_LOGE("no room for the block of %s: buffer %p, capacity %zu, at least %zu needed",
                jpegName.c_str(), static_cast<void*>(ptr), capacity, CAMERA_MEMORY_INFO_EMPTY_SIZE);
    } else {
        const BlockPlan plan = PlanBlock(info, capacity);
        if (plan.itemsLeftOut != 0 || plan.usersLeftOut != 0) {
            CB_LOGW("block of %s left out %zu items and %zu users to fit in %zu bytes",
                    jpegName.c_str(), plan.itemsLeftOut, plan.usersLeftOut, capacity);
        }
        // Must be set before the header is written, as the header carries this size.
        info.structSize = static_cast<uint32_t>(plan.bytes);
        BlockWriter writer(ptr);
        WriteHeader(writer, info, info.structSize);
        // The writer only moves forward, so these calls fix the order of the sections: header, own
        // pool, HAL pool, processes.
        WritePoolSection(writer, info.memoryPoolQivInfo, plan.itemsOf[0]);
        WritePoolSection(writer, info.memoryPoolHalInfo, plan.itemsOf[1]);
        WriteProcesses(writer, info.camRelatedProcMemInfo);
        end = writer.At();
    }
    // Runs even when no block was written, so a peak above the usable size is still kept for a
    // later fault event.
    CheckMemoryExceed(info, std::move(jpegName));
    return end;
}

}  // namespace PelkCamera
