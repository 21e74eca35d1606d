// The memory-information block written into image maker data, and the record it is assembled
// from. The block is little-endian and packed; its layout is read by tools outside this library.

#define LOG_TAG "CameraMemoryMonitor"

#include <securec.h>

#include <algorithm>
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

#include "CameraHandleMonitor.h"
#include "CameraLog.h"
#include "CameraMemoryMonitor.h"
#include "Mutex.h"

namespace PelkCamera {

namespace {

constexpr const char* kInfoId = "qCaMmEm";
constexpr unsigned kKbShift = 10;
constexpr unsigned kMbShift = 20;

// Record sizes in the block.
constexpr size_t kHeaderBytes = 52;
constexpr size_t kPoolHeaderBytes = 12;
constexpr size_t kUserBytes = 76;
constexpr size_t kItemBytes = sizeof(_camera_memory_item_info);
constexpr size_t kProcessBytes = 56;
constexpr size_t kUserNameBytes = sizeof(_camera_memory_user_info::userName);
static_assert(kHeaderBytes + 2 * kPoolHeaderBytes + RELATED_PROCESS_COUNT * kProcessBytes ==
                  CAMERA_MEMORY_INFO_EMPTY_SIZE,
              "empty block size");

constexpr const char* kInfoIdCall =
    "snprintf_s(info.infoID, sizeof(info.infoID), sizeof(info.infoID) - 1, \"%s\", kInfoId)";
constexpr const char* kUserNameCall =
    "snprintf_s(user.userName, sizeof(user.userName), sizeof(user.userName) - 1, \"%s\", "
    "item.userName.c_str())";

// Writes little-endian values one byte at a time, so no field needs an aligned address.
class BlockWriter {
public:
    explicit BlockWriter(uint8_t* at) : m_at(at) {}

    template <typename T>
    void Put(T value) {
        const auto bits = static_cast<uint64_t>(value);
        for (size_t index = 0; index < sizeof(T); ++index) {
            *m_at++ = static_cast<uint8_t>(bits >> (8 * index));
        }
    }
    void PutBytes(const void* bytes, size_t count) {
        std::memcpy(m_at, bytes, count);
        m_at += count;
    }
    uint8_t* At() const { return m_at; }

private:
    uint8_t* m_at;
};

// How much of each pool the block holds: one entry per user written (a prefix of the pool's
// users), giving how many of its items are written (a prefix of its items).
struct BlockPlan {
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
    BlockPlan plan;
    plan.bytes = CAMERA_MEMORY_INFO_EMPTY_SIZE;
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
            plan.bytes += kUserBytes + kItemBytes * itemInfos.size();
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
        return std::tie(a.user, a.item) > std::tie(b.user, b.item);
    };
    std::sort(items.begin(), items.end(), smallerFirst);
    for (const Record& item : items) {
        if (plan.bytes <= capacity) {
            break;
        }
        --plan.itemsOf[item.pool][item.user];
        plan.bytes -= kItemBytes;
        ++plan.itemsLeftOut;
    }
    std::sort(users.begin(), users.end(), smallerFirst);
    for (const Record& user : users) {
        if (plan.bytes <= capacity) {
            break;
        }
        plan.itemsOf[user.pool].pop_back();
        plan.bytes -= kUserBytes;
        ++plan.usersLeftOut;
    }
    return plan;
}

void WritePoolSection(BlockWriter& writer, const _camera_memory_pool_info& pool,
                      const std::vector<uint32_t>& itemsOf) {
    writer.Put<uint64_t>(pool.poolSize);
    writer.Put<uint32_t>(static_cast<uint32_t>(itemsOf.size()));
    for (size_t user = 0; user < itemsOf.size(); ++user) {
        const _camera_memory_user_info& userInfo = pool.userInfos[user];
        writer.PutBytes(userInfo.userName, kUserNameBytes);
        writer.Put<uint64_t>(userInfo.userSize);
        writer.Put<uint32_t>(itemsOf[user]);
        for (size_t index = 0; index < itemsOf[user]; ++index) {
            const _camera_memory_item_info& item = userInfo.itemInfos[index];
            writer.Put<uint32_t>(item.width);
            writer.Put<uint32_t>(item.height);
            writer.Put<uint64_t>(item.size);
            writer.Put<uint32_t>(item.allocElapsed);
            writer.Put<uint64_t>(item.existTime);
            writer.Put<uint8_t>(item.cameraState);
            writer.Put<uint32_t>(item.useFreq);
            writer.Put<uint8_t>(item.beingUsed);
        }
    }
}

void WriteHeader(BlockWriter& writer, const _camera_memory_info& info, uint32_t structSize) {
    writer.PutBytes(info.infoID, sizeof(info.infoID));
    writer.Put<uint32_t>(structSize);
    writer.Put<uint32_t>(info.maxUsableSize);
    writer.Put<uint32_t>(info.usedTotalSizePeak);
    writer.Put<uint32_t>(info.usedIonSizePeak);
    writer.Put<uint32_t>(info.captureGoingCount);
    writer.Put<uint32_t>(info.sysFreeMem);
    writer.Put<uint32_t>(info.scene);
    writer.Put<uint64_t>(info.memoryPeakTime);
    writer.Put<uint64_t>(info.exifTime);
}

void WriteProcesses(BlockWriter& writer, const CameraRelatedProcMemInfo* processes) {
    for (uint32_t index = 0; index < RELATED_PROCESS_COUNT; ++index) {
        const CameraRelatedProcMemInfo& process = processes[index];
        writer.Put<uint32_t>(static_cast<uint32_t>(process.pid));
        writer.Put<uint32_t>(0);
        writer.Put<uint64_t>(process.ionSize);
        writer.Put<uint64_t>(process.rssSize);
        writer.Put<uint64_t>(process.reserved0);
        writer.Put<uint64_t>(process.nativePss);
        writer.Put<uint64_t>(process.javaPss);
        writer.Put<uint64_t>(process.reserved1);
    }
}

// The name a user record stores: the text up to its first NUL, at most 63 characters.
std::string StoredUserName(const std::string& name) {
    std::string stored(name.c_str());
    if (stored.size() >= kUserNameBytes) {
        stored.resize(kUserNameBytes - 1);
    }
    return stored;
}

}  // namespace

uint8_t* CameraMemoryMonitor::SaveCameraMemoryInfoPeakToExif(uint8_t* ptr,
                                                             _camera_memory_info& info,
                                                             std::string jpegName) {
    return SaveCameraMemoryInfoPeakToExif(ptr, CAMERA_MEMORY_INFO_DEFAULT_CAPACITY, info,
                                          std::move(jpegName));
}

uint8_t* CameraMemoryMonitor::SaveCameraMemoryInfoPeakToExif(uint8_t* ptr, size_t capacity,
                                                             _camera_memory_info& info,
                                                             std::string jpegName) {
    {
        base::MutexLocker lock(m_exifMutex);
        if (m_exifRecords.size() >= EXIF_RECORDS_KEPT) {
            m_exifRecords.pop_front();
        }
        m_exifRecords.push_back({jpegName, MemoryMonitorNowUs()});
    }
    GetCameraMemoryInfo(info, true);
    uint8_t* end = ptr;
    if (ptr == nullptr || capacity < CAMERA_MEMORY_INFO_EMPTY_SIZE) {
        CB_LOGE("no room for the block of %s: buffer %p, capacity %zu, at least %zu needed",
                jpegName.c_str(), static_cast<void*>(ptr), capacity, CAMERA_MEMORY_INFO_EMPTY_SIZE);
    } else {
        const BlockPlan plan = PlanBlock(info, capacity);
        if (plan.itemsLeftOut != 0 || plan.usersLeftOut != 0) {
            CB_LOGW("block of %s left out %zu items and %zu users to fit in %zu bytes",
                    jpegName.c_str(), plan.itemsLeftOut, plan.usersLeftOut, capacity);
        }
        info.structSize = static_cast<uint32_t>(plan.bytes);
        BlockWriter writer(ptr);
        WriteHeader(writer, info, info.structSize);
        WritePoolSection(writer, info.memoryPoolQivInfo, plan.itemsOf[0]);
        WritePoolSection(writer, info.memoryPoolHalInfo, plan.itemsOf[1]);
        WriteProcesses(writer, info.camRelatedProcMemInfo);
        end = writer.At();
    }
    CheckMemoryExceed(info, std::move(jpegName));
    return end;
}

void CameraMemoryMonitor::GetCameraMemoryInfo(_camera_memory_info& info, bool fromPeak) {
    CameraMemoryInfo working;
    if (fromPeak) {
        base::MutexLocker lock(m_peakMutex);
        working = m_memoryInfoPeak;
    } else {
        if (std::shared_ptr<CameraHandleMonitor> registry = CameraHandleMonitor::Instance()) {
            registry->GetHandleInfo(working.memoryPoolQiv);
        }
        base::MutexLocker lock(m_poolMutex);
        working.memoryPoolHalSize = m_memoryPoolHalSize.load();
        working.memoryPoolHal = m_memoryPoolHal;
    }
    if (snprintf_s(info.infoID, sizeof(info.infoID), sizeof(info.infoID) - 1, "%s", kInfoId) < 0) {
        CB_LOGE("%s failed", kInfoIdCall);
    }
    info.structSize = 0;
    info.maxUsableSize = working.maxUsableSize >> kKbShift;
    info.usedTotalSizePeak = working.usedTotalSize >> kKbShift;
    info.usedIonSizePeak = working.usedIonSize >> kKbShift;
    info.captureGoingCount = working.captureGoingCount;
    info.sysFreeMem = working.sysFreeMem;
    info.scene = Scene();
    info.memoryPeakTime = working.peakTime;
    info.exifTime = MemoryMonitorNowUs();
    for (CameraMemoryItemInfo& item : working.memoryPoolQiv) {
        AbbreviateString(item.userName);
    }
    for (CameraMemoryItemInfo& item : working.memoryPoolHal) {
        AbbreviateString(item.userName);
    }
    info.memoryPoolQivInfo.poolSize = working.memoryPoolQivSize >> kMbShift;
    FillMemoryPoolInfo(info.memoryPoolQivInfo, working.memoryPoolQiv);
    info.memoryPoolHalInfo.poolSize = working.memoryPoolHalSize >> kMbShift;
    FillMemoryPoolInfo(info.memoryPoolHalInfo, working.memoryPoolHal);
    std::copy(std::begin(working.camRelatedProcMemInfo), std::end(working.camRelatedProcMemInfo),
              std::begin(info.camRelatedProcMemInfo));
}

void CameraMemoryMonitor::FillMemoryPoolInfo(_camera_memory_pool_info& info,
                                             std::list<CameraMemoryItemInfo>& items) {
    info.poolUserCount = 0;
    info.userInfos.clear();
    for (const CameraMemoryItemInfo& item : items) {
        _camera_memory_item_info record{};
        record.width = item.width;
        record.height = item.height;
        record.size = item.size;
        record.allocElapsed = item.allocElapsed;
        const uint64_t now = MemoryMonitorNowUs();
        record.existTime = now > item.allocTime ? now - item.allocTime : 0;
        record.cameraState = static_cast<uint8_t>(item.cameraState);
        record.useFreq = item.useFreq;
        record.beingUsed = item.beingUsed ? 1 : 0;

        // Users are told apart by the name as stored, so a requestor whose name is cut still
        // gathers all its items in one record.
        const std::string stored = StoredUserName(item.userName);
        auto user = std::find_if(info.userInfos.begin(), info.userInfos.end(),
                                 [&](const _camera_memory_user_info& candidate) {
                                     return stored == candidate.userName;
                                 });
        if (user != info.userInfos.end()) {
            user->itemInfos.push_back(record);
            if (__builtin_add_overflow(user->userSize, item.size, &user->userSize)) {
                CB_LOGE("size of user %s passes 64 bits with item size %lu", stored.c_str(),
                        static_cast<unsigned long>(item.size));
            }
            ++user->memoryCnt;
            continue;
        }
        _camera_memory_user_info fresh{};
        if (snprintf_s(fresh.userName, sizeof(fresh.userName), sizeof(fresh.userName) - 1, "%s",
                       item.userName.c_str()) < 0) {
            CB_LOGE("%s failed", kUserNameCall);
        }
        fresh.userSize = item.size;
        fresh.memoryCnt = 1;
        fresh.itemInfos.push_back(record);
        info.userInfos.push_back(std::move(fresh));
        ++info.poolUserCount;
    }
    std::stable_sort(info.userInfos.begin(), info.userInfos.end(),
                     [](const _camera_memory_user_info& a, const _camera_memory_user_info& b) {
                         return a.userSize > b.userSize;
                     });
    for (_camera_memory_user_info& user : info.userInfos) {
        std::stable_sort(user.itemInfos.begin(), user.itemInfos.end(),
                         [](const _camera_memory_item_info& a, const _camera_memory_item_info& b) {
                             return a.size > b.size;
                         });
    }
}

}  // namespace PelkCamera
