#define LOG_TAG "CameraHandleMonitor"

#include "CameraHandleMonitor.h"

#include <cutils/properties.h>
#include <securec.h>

#include <algorithm>
#include <utility>

#include "CameraBufferTypes.h"
#include "CameraLog.h"
#include "CameraMemoryMonitor.h"
#include "HandleAtomics.h"
#include "MemoryPoolItem.h"
#include "NoThrowShared.h"
#include "SingletonSlot.h"

namespace PelkCamera {

namespace {

constexpr const char* kOwnHandle = CameraHandleMonitor::SOURCE_TYPE_OWN;
constexpr const char* kCloneCameraHandle = CameraHandleMonitor::SOURCE_TYPE_CLONE_CAMERA;
constexpr const char* kCloneImageBuffer = CameraHandleMonitor::SOURCE_TYPE_CLONE_IMAGE;

constexpr uint32_t kFdFlags = HANDLE_FLAG_ALLOC_FD | HANDLE_FLAG_EXT_FD;

using CameraHandleInfo = CameraHandleMonitor::CameraHandleInfo;

// Which duration of the record each timed request of the allocator reports.
struct TimedRequest {
    const char* name;
    uint32_t CameraHandleInfo::*elapsed;
};
constexpr TimedRequest kTimedRequests[] = {
    {"AllocMem", &CameraHandleInfo::elapsedAllocFd},
    {"RequestApva", &CameraHandleInfo::elapsedMapApva},
    {"RequestIova", &CameraHandleInfo::elapsedMapIova},
};

const TimedRequest* FindTimedRequest(const std::string& name) {
    for (const TimedRequest& request : kTimedRequests) {
        if (name == request.name) {
            return &request;
        }
    }
    return nullptr;
}

// Logged on behalf of `caller`, so the line names the operation that missed the record.
void LogNotInMonitor(const char* caller, int line, const void* handle,
                     const std::string& requestor) {
    __android_log_print(LOG_PRIO_WARN, LOG_TAG,
                        "%s<%d>: [%s]can't find this handle(%p) in monitor, requestor(%s)", caller,
                        line, kModuleTag, LowAddr(handle), requestor.c_str());
}

constexpr const char* kClearRecordCall =
    "memset_s(&handleInfo, sizeof(handleInfo), 0, sizeof(handleInfo))";

// Records hold strings and a map, which a byte fill would corrupt, so value-initialisation
// clears them. The bounded call still checks the record's destination and bounds, with nothing
// left for it to fill; false when it refuses them, which the caller reports as a failed clearing
// and goes on.
template <typename Record>
bool ClearRecord(Record& record) {
    record = Record{};
    return memset_s(&record, sizeof(record), 0, 0) == 0;
}

// Geometry, descriptor and addresses: the part of a record that follows the handle.
void CopyHandleState(CameraHandle& handle, CameraHandleInfo& record) {
    // Set when the record is made and seldom changed since: copied only when it differs.
    if (record.requestor != handle.m_requestor) {
        record.requestor = handle.m_requestor;
    }
    record.width = handle.m_width;
    record.height = handle.m_height;
    record.stride = handle.m_stride;
    record.format = handle.m_format;
    record.usage = handle.m_usage;
    // A first mapping of another thread may be storing these meanwhile (a caller registering a
    // handle it is also using).
    record.fd = LoadSharedFd(handle);
    record.apva = LoadApva(handle);
    record.phyAddr = LoadPhyAddr(handle);
    record.size = handle.m_size;
    record.offset = handle.m_offset;
    // Straight from the handle's table, without a copy of it in between.
    // Most handles have no device mapping: two empty tables are left alone.
    std::lock_guard<std::mutex> lock(handle.m_iovaMutex);
    if (!record.iovaMap.empty()) {
        record.iovaMap.clear();
    }
    if (!handle.m_iovaMap.empty()) {
        record.iovaMap.insert(handle.m_iovaMap.begin(), handle.m_iovaMap.end());
    }
}

SingletonSlot<CameraHandleMonitor> g_instance;

}  // namespace

// Finds the record on behalf of a method of this file, naming that method in the warning.
#define FIND_RECORD_OR_WARN(handle) FindRecordOrWarn((handle), __func__, __LINE__)
// Updates the live record on behalf of a method of this file. The update runs under the registry
// lock; one that touches more of what that lock guards says so with REQUIRES.
#define UPDATE_RECORD(handle, update) UpdateRecord((handle), __func__, __LINE__, (update))

std::shared_ptr<CameraHandleMonitor> CameraHandleMonitor::Instance() {
    return g_instance.GetOrCreate(
        [] { return MakeSharedNoThrow<CameraHandleMonitor>(ConstructionKey()); });
}

CameraHandleMonitor::CameraHandleMonitor(ConstructionKey /*key*/) {
    // Made through MakeSharedNoThrow: running out of memory here means no monitor.
    m_staleRows.reserve(kStaleRowsBound);
}

CameraHandleMonitor::~CameraHandleMonitor() {
    // The loop reads the containers below; it ends before they go.
    EndDebugLoop();
    {
        base::MutexLocker lock(m_cameraHandleMutex);
        m_staleRows.clear();
        m_countMemoryMap.clear();
        m_cameraHandleMap.clear();
        m_leakedHandleMap.clear();
        m_dumpPages.clear();
        m_freeDumpSlots.clear();
    }
    {
        base::MutexLocker lock(m_grallocHandleMutex);
        m_grallocHandleMap.clear();
    }
    {
        base::MutexLocker lock(m_illegalMemRecMutex);
        m_illegalMemRec.clear();
    }
    base::MutexLocker lock(m_timeoutRecMutex);
    m_timeoutRec.clear();
}

CameraHandleInfo* CameraHandleMonitor::FindRecordOrWarn(CameraHandle& handle, const char* caller,
                                                        int line) {
    auto record = m_cameraHandleMap.find(&handle);
    if (record == m_cameraHandleMap.end()) {
        LogNotInMonitor(caller, line, &handle, handle.m_requestor);
        return nullptr;
    }
    return &record->second;
}

template <typename Update>
void CameraHandleMonitor::UpdateRecord(CameraHandle& handle, const char* caller, int line,
                                       Update&& update) {
    base::MutexLocker lock(m_cameraHandleMutex);
    CameraHandleInfo* record = FindRecordOrWarn(handle, caller, line);
    if (record != nullptr) {
        update(*record);
        MirrorRecord(&handle, *record);
    }
}

bool CameraHandleMonitor::DebugSwitchOn() {
    return property_get_int32(DEBUG_PROPERTY, 0) != 0;
}

void CameraHandleMonitor::AddMonitorCameraHandle(CameraHandle& handle,
                                                 std::shared_ptr<IBufferHandle> source) {
    // The source's kind is the source's to say; asked before the lock.
    const bool cameraSource = source && source->GetHandleVersion() == CAMERA_HANDLE_VERSION;
    base::MutexLocker lock(m_cameraHandleMutex);
    // Only live records count here: a record kept after a leak stays apart, so the allocator
    // handing the dead handle's address to a new handle does not make that one untracked.
    // The record is made where it is kept, empty, and filled there: one record, never copied.
    CameraHandleInfo* made = NewRecord(handle);
    if (made == nullptr) {
        CB_LOGW("this handle(%p) is already record! requestor(%s)", LowAddr(&handle),
                handle.m_requestor.c_str());
        return;
    }
    CameraHandleInfo& record = *made;
    // A fresh record is empty already; the bounded call checks its destination and bounds.
    if (memset_s(&record, sizeof(record), 0, 0) != 0) {
        CB_LOG_TRACED(LOG_PRIO_WARN, DVLX_LABEL_WARNING, "%s failed", kClearRecordCall);
    }
    if (!source) {
        record.sourceHandleType = kOwnHandle;
    } else if (cameraSource) {
        record.sourceHandle = source.get();
        record.sourceHandleType = kCloneCameraHandle;
    } else {
        record.sourceHandleType = kCloneImageBuffer;
    }
    CopyHandleState(handle, record);
    record.createTime = time(nullptr);
    record.dumpsBefore = m_dumpCount;
    // The memory accounting stamps the allocation time and camera state into the record.
    CameraMemoryMonitor::WithInstance(
        [&record](CameraMemoryMonitor& memory) { memory.InsertMemoryPoolQivItem(record); });

    if (cameraSource) {
        // `source` keeps the source handle alive for the rest of this call.
        AddOneSplitRecord(handle, static_cast<CameraHandle&>(*source));
    }
    if (m_isCountingMemory && record.sourceHandleType == kOwnHandle) {
        CameraHandleInfo& counted = m_countMemoryMap[&handle];
        counted = record;
        // The counted copy is no listed record: it has no row of its own, nor a stale entry.
        counted.dumpSlot = kNoDumpSlot;
        counted.staleEntry = kNotStale;
    }
    MirrorRecord(&handle, record);
}

void CameraHandleMonitor::AddOneSplitRecord(CameraHandle& handle, CameraHandle& source) {
    base::MutexLocker lock(m_splitRecordMutex);
    m_splitRecordMap[&source].insert(&handle);
    m_splitSetCount.store(m_splitRecordMap.size(), std::memory_order_relaxed);
}

void CameraHandleMonitor::AddMonitorGrallocHandle(IBufferHandle& handle, IBufferHandle& source,
                                                  std::string requestor) {
    base::MutexLocker lock(m_grallocHandleMutex);
    if (m_grallocHandleMap.count(&handle) != 0) {
        CB_LOGW("this handle(%p) is already record! requestor(%s)", LowAddr(&handle),
                requestor.c_str());
        return;
    }
    GrallocHandleInfo handleInfo;
    if (!ClearRecord(handleInfo)) {
        CB_LOG_TRACED(LOG_PRIO_WARN, DVLX_LABEL_WARNING, "%s failed", kClearRecordCall);
    }
    handleInfo.sourceHandle = &source;
    handleInfo.sourceHandleType = kCloneCameraHandle;
    handleInfo.requestor = std::move(requestor);
    handleInfo.createTime = time(nullptr);
    m_grallocHandleMap.emplace(&handle, std::move(handleInfo));
}

void CameraHandleMonitor::RecordImageAttr(CameraHandle& handle, CameraHandleInfo& record) {
    record.size = handle.m_size;
    record.stride = handle.m_stride;
    if (m_isCountingMemory) {
        CameraHandleInfo& counted = m_countMemoryMap[&handle];
        counted.size = handle.m_size;
        counted.stride = handle.m_stride;
    }
}

void CameraHandleMonitor::AddMonitorImageAttr(CameraHandle& handle) {
    UPDATE_RECORD(handle, [&](CameraHandleInfo& record)
                              REQUIRES(m_cameraHandleMutex) { RecordImageAttr(handle, record); });
}

void CameraHandleMonitor::RecordFd(const CameraHandle& handle, CameraHandleInfo& record) {
    record.fd = handle.m_sharedFd;
    if ((handle.m_flags & kFdFlags) != 0) {
        record.productFd = true;
    }
}

void CameraHandleMonitor::RecordApva(CameraHandle& handle, CameraHandleInfo& record) {
    RefreshRecord(handle, record);
    record.apva = handle.m_apva;
    if ((handle.m_flags & HANDLE_FLAG_APVA) != 0) {
        record.productApva = true;
    }
    if ((handle.m_flags & HANDLE_FLAG_ALLOC_FD) != 0) {
        m_totalAllocSize += record.size;
        record.countedSize += record.size;
    }
}

void CameraHandleMonitor::AddMonitorFd(CameraHandle& handle) {
    UPDATE_RECORD(handle, [&](CameraHandleInfo& record)
                              REQUIRES(m_cameraHandleMutex) { RecordFd(handle, record); });
}

void CameraHandleMonitor::AddMonitorApva(CameraHandle& handle) {
    UPDATE_RECORD(handle, [&](CameraHandleInfo& record)
                              REQUIRES(m_cameraHandleMutex) { RecordApva(handle, record); });
}

void CameraHandleMonitor::UpdateCameraHandle(CameraHandle& handle) {
    auto entry = m_cameraHandleMap.find(&handle);
    if (entry == m_cameraHandleMap.end()) {
        CB_LOGW("this handle(%p) is never record! requestor(%s)", LowAddr(&handle),
                handle.m_requestor.c_str());
        return;
    }
    RefreshRecord(handle, entry->second);
    MirrorRecord(&handle, entry->second);
}

void CameraHandleMonitor::RefreshRecord(CameraHandle& handle, CameraHandleInfo& record) {
    CopyHandleState(handle, record);
    // The marks follow what the handle still holds. Clearing them here instead would hide a
    // descriptor whose release later fails: the leak check would find nothing to report.
    record.productFd = (handle.m_flags & kFdFlags) != 0;
    record.productApva = (handle.m_flags & HANDLE_FLAG_APVA) != 0;
    record.productIova = (handle.m_flags & HANDLE_FLAG_IOVA) != 0;
    record.leak = false;
}

void CameraHandleMonitor::AddMonitorIova(CameraHandle& handle, uint32_t devType) {
    UPDATE_RECORD(handle, [&](CameraHandleInfo& record) {
        record.iovaMap[devType] = handle.IovaOf(devType);
        if ((handle.m_flags & HANDLE_FLAG_IOVA) != 0) {
            record.productIova = true;
        }
    });
}

void CameraHandleMonitor::AddMonitorPhyAddr(CameraHandle& handle) {
    UPDATE_RECORD(handle, [&](CameraHandleInfo& record) { record.phyAddr = LoadPhyAddr(handle); });
}

bool CameraHandleMonitor::CheckHandelMemLeak(const CameraHandle& handle,
                                             const CameraHandleInfo& record) const {
    if (!record.productFd && !record.productIova && !record.productApva) {
        return false;
    }
    CB_LOGW(
        "memLeak error ! productFd(%d), productIova(%d), productApva(%d), handle(%p), "
        "requestor(%s)",
        record.productFd ? 1 : 0, record.productIova ? 1 : 0, record.productApva ? 1 : 0,
        LowAddr(&handle), handle.m_requestor.c_str());
    return true;
}

void CameraHandleMonitor::KeepLeakedRecord(CameraHandleMap::iterator record) {
    record->second.leak = true;
    const auto kept = m_leakedHandleMap.emplace(record->first, std::move(record->second));
    // The row and the place on the stale list go with the kept record: the live entry's erasure
    // must free neither.
    record->second.dumpSlot = kNoDumpSlot;
    record->second.staleEntry = kNotStale;
    if (kept->second.staleEntry != kNotStale) {
        m_staleRows[kept->second.staleEntry] = {kept->first, &kept->second};
    }
    EraseRecord(record);
    MirrorRecord(kept->first, kept->second);
}

CameraHandleInfo* CameraHandleMonitor::NewRecord(CameraHandle& handle) {
    if (m_spareRecordCount == 0) {
        const auto made = m_cameraHandleMap.try_emplace(&handle);
        return made.second ? &made.first->second : nullptr;
    }
    if (m_cameraHandleMap.count(&handle) != 0) {
        return nullptr;
    }
    CameraHandleMap::node_type& spare = m_spareRecords[--m_spareRecordCount];
    spare.key() = &handle;
    return &m_cameraHandleMap.insert(std::move(spare)).position->second;
}

void CameraHandleMonitor::EraseRecord(CameraHandleMap::iterator record) {
    DropMirroredRecord(record->second);
    if (m_spareRecordCount == kSpareRecords) {
        m_cameraHandleMap.erase(record);
        return;
    }
    CameraHandleMap::node_type& spare = m_spareRecords[m_spareRecordCount++];
    spare = m_cameraHandleMap.extract(record);
    // Empty, as a new record is; what the old one held goes now.
    spare.mapped() = CameraHandleInfo{};
}

CameraHandleMonitor::IfUnknown CameraHandleMonitor::IfUnknownFor(const CameraHandle& handle) {
    const bool importOnly =
        (handle.m_flags & HANDLE_FLAG_IMPORTED) != 0 && (handle.m_flags & HANDLE_FLAG_CREATED) == 0;
    return importOnly ? IfUnknown::kQuiet : IfUnknown::kWarn;
}

void CameraHandleMonitor::DelMonitorCameraHandle(CameraHandle& handle, IfUnknown ifUnknown) {
    base::MutexLocker lock(m_cameraHandleMutex);
    RemoveCameraHandle(handle, ifUnknown);
}

void CameraHandleMonitor::DelMonitorReleasedHandle(CameraHandle& handle, uint32_t released,
                                                   IfUnknown ifUnknown) {
    base::MutexLocker lock(m_cameraHandleMutex);
    ClearReleased(handle, released, ifUnknown);
    RemoveCameraHandle(handle, ifUnknown);
}

void CameraHandleMonitor::RemoveCameraHandle(CameraHandle& handle, IfUnknown ifUnknown) {
    auto entry = m_cameraHandleMap.find(&handle);
    if (entry == m_cameraHandleMap.end()) {
        if (ifUnknown == IfUnknown::kWarn) {
            LogNotInMonitor("DelMonitorCameraHandle", __LINE__, &handle, handle.m_requestor);
        }
        // A caller's handle that was never registered may still have been split.
        RemoveOneSplitSetRecord(handle);
        return;
    }
    const CameraHandleInfo& record = entry->second;
    // The set of windows cut from this handle goes with it, whatever the handle's own origin; a
    // window still listed there is one whose record was kept after a leak.
    RemoveOneSplitSetRecord(handle);
    if (CheckHandelMemLeak(handle, record)) {
        // What the handle still holds stays counted in the total and in its split set.
        KeepLeakedRecord(entry);
        return;
    }
    // Only what this record added comes off the total: a handle whose allocation failed before
    // its CPU mapping was sized but never counted.
    m_totalAllocSize =
        record.countedSize > m_totalAllocSize ? 0 : m_totalAllocSize - record.countedSize;
    if (record.sourceHandleType == kCloneCameraHandle) {
        RemoveOneSplitRecord(handle);
    }
    EraseRecord(entry);
}

void CameraHandleMonitor::RemoveOneSplitSetRecord(CameraHandle& handle) {
    // A set of this handle's windows was made by a split of it, which holds the handle: the
    // split's count store comes before the handle's release in the order its reference count
    // gives, so a count of 0 here cannot hide a set of this handle.
    if (m_splitSetCount.load(std::memory_order_relaxed) == 0) {
        return;
    }
    base::MutexLocker lock(m_splitRecordMutex);
    m_splitRecordMap.erase(&handle);
    m_splitSetCount.store(m_splitRecordMap.size(), std::memory_order_relaxed);
}

void CameraHandleMonitor::RemoveOneSplitRecord(CameraHandle& handle) {
    base::MutexLocker lock(m_splitRecordMutex);
    CameraHandle* source = handle.m_srcHandle.get();
    if (source == nullptr) {
        LogNotInMonitor(__func__, __LINE__, &handle, handle.m_requestor);
        return;
    }
    auto splitSet = m_splitRecordMap.find(source);
    if (splitSet == m_splitRecordMap.end()) {
        CB_LOGW("can't find this handle(%p) in split record, requestor(%s)", LowAddr(source),
                source->m_requestor.c_str());
        return;
    }
    // An emptied set goes at once: the registry keeps no set for a source without windows.
    splitSet->second.erase(&handle);
    if (splitSet->second.empty()) {
        m_splitRecordMap.erase(splitSet);
        m_splitSetCount.store(m_splitRecordMap.size(), std::memory_order_relaxed);
    }
}

void CameraHandleMonitor::DelMonitorGrallocHandle(IBufferHandle& handle, std::string requestor) {
    base::MutexLocker lock(m_grallocHandleMutex);
    auto entry = m_grallocHandleMap.find(&handle);
    if (entry == m_grallocHandleMap.end()) {
        LogNotInMonitor(__func__, __LINE__, &handle, requestor);
        return;
    }
    CB_LOGD("delete handle(%p, src=%p, %s) monitor gralloc handle success, requestor(%s)",
            LowAddr(&handle), LowAddr(entry->second.sourceHandle), entry->second.requestor.c_str(),
            requestor.c_str());
    m_grallocHandleMap.erase(entry);
}

void CameraHandleMonitor::DelMonitorFd(CameraHandle& handle) {
    UPDATE_RECORD(handle, [](CameraHandleInfo& record) {
        record.fd = -1;
        record.productFd = false;
    });
}

void CameraHandleMonitor::DelMonitorApva(CameraHandle& handle) {
    UPDATE_RECORD(handle, [](CameraHandleInfo& record) {
        record.apva = 0;
        record.productApva = false;
    });
}

void CameraHandleMonitor::DelMonitorIova(CameraHandle& handle) {
    UPDATE_RECORD(handle, [](CameraHandleInfo& record) {
        record.iovaMap.clear();
        record.productIova = false;
    });
}

int CameraHandleMonitor::StepInTime(TimedStep step, uint32_t elapsedUs, CameraHandle& handle,
                                    const StepKeep& keep) {
    const bool allocation = step != TimedStep::kCpuMapping;
    const bool timedOut = elapsedUs > TIMEOUT_LIMIT_US;
    int status = CAMERA_BUFFER_OK;
    {
        base::MutexLocker lock(m_cameraHandleMutex);
        auto entry = m_cameraHandleMap.find(&handle);
        CameraHandleInfo* record = entry == m_cameraHandleMap.end() ? nullptr : &entry->second;
        // Each part with the warning of the operation it stands for, in the allocator's order.
        if (step == TimedStep::kSizedAllocation) {
            if (record == nullptr) {
                LogNotInMonitor("AddMonitorImageAttr", __LINE__, &handle, handle.m_requestor);
            } else {
                RecordImageAttr(handle, *record);
            }
        }
        if (record == nullptr) {
            LogNotInMonitor("CheckTime", __LINE__, &handle, handle.m_requestor);
            status = CAMERA_BUFFER_E_INVALID;
        } else if (allocation) {
            record->elapsedAllocFd = elapsedUs;
            ReportAllocationTiming(handle, *record);
        } else {
            record->elapsedMapApva = elapsedUs;
        }
        if (!timedOut) {
            keep();
            if (record == nullptr) {
                LogNotInMonitor(allocation ? "AddMonitorFd" : "AddMonitorApva", __LINE__, &handle,
                                handle.m_requestor);
            } else if (allocation) {
                RecordFd(handle, *record);
            } else {
                RecordApva(handle, *record);
            }
        }
        if (record != nullptr) {
            MirrorRecord(&handle, *record);
        }
    }
    if (!timedOut) {
        return status;
    }
    RecordTimeout(allocation ? "AllocMem" : "RequestApva", elapsedUs, handle);
    return CAMERA_BUFFER_E_TIMEOUT;
}

void CameraHandleMonitor::DelMonitorResources(CameraHandle& handle, uint32_t released,
                                              IfUnknown ifUnknown) {
    if (released == 0) {
        return;
    }
    base::MutexLocker lock(m_cameraHandleMutex);
    ClearReleased(handle, released, ifUnknown);
}

void CameraHandleMonitor::ClearReleased(CameraHandle& handle, uint32_t released,
                                        IfUnknown ifUnknown) {
    if (released == 0) {
        return;
    }
    auto entry = m_cameraHandleMap.find(&handle);
    CameraHandleInfo* record = entry == m_cameraHandleMap.end() ? nullptr : &entry->second;
    // Each part as the operation it stands for does it, in the order a release runs them.
    struct Part {
        uint32_t bit;
        const char* operation;
        void (*clear)(CameraHandleInfo& record);
    };
    static constexpr Part kParts[] = {
        {HANDLE_FLAG_APVA, "DelMonitorApva",
         [](CameraHandleInfo& r) {
             r.apva = 0;
             r.productApva = false;
         }},
        {HANDLE_FLAG_IOVA, "DelMonitorIova",
         [](CameraHandleInfo& r) {
             r.iovaMap.clear();
             r.productIova = false;
         }},
        {HANDLE_FLAG_ALLOC_FD, "DelMonitorFd",
         [](CameraHandleInfo& r) {
             r.fd = -1;
             r.productFd = false;
         }},
        {HANDLE_FLAG_EXT_FD, "DelMonitorFd",
         [](CameraHandleInfo& r) {
             r.fd = -1;
             r.productFd = false;
         }},
    };
    for (const Part& part : kParts) {
        if ((released & part.bit) == 0) {
            continue;
        }
        if (record == nullptr) {
            if (ifUnknown == IfUnknown::kWarn) {
                LogNotInMonitor(part.operation, __LINE__, &handle, handle.m_requestor);
            }
        } else {
            part.clear(*record);
        }
    }
}

int CameraHandleMonitor::CheckTime(std::string function, uint32_t elapsedUs, CameraHandle& handle) {
    const bool timedOut = elapsedUs > TIMEOUT_LIMIT_US;
    {
        base::MutexLocker lock(m_cameraHandleMutex);
        // Imported and packed buffers are not registered, yet a slow step of theirs must fail
        // like any other: only a step within the limit ends here for want of a record.
        CameraHandleInfo* record = FIND_RECORD_OR_WARN(handle);
        if (record == nullptr && !timedOut) {
            return CAMERA_BUFFER_E_INVALID;
        }
        const TimedRequest* request = FindTimedRequest(function);
        if (request == nullptr) {
            CB_LOG_TRACED(LOG_PRIO_DEBUG, DVLX_LABEL_DEBUG, "Invalid input function[%s]",
                          function.c_str());
            return CAMERA_BUFFER_E_INVALID;
        }
        if (record != nullptr) {
            record->*(request->elapsed) = elapsedUs;
            if (request->elapsed == &CameraHandleInfo::elapsedAllocFd) {
                ReportAllocationTiming(handle, *record);
            }
            MirrorRecord(&handle, *record);
        }
    }
    if (!timedOut) {
        return CAMERA_BUFFER_OK;
    }
    RecordTimeout(function, elapsedUs, handle);
    return CAMERA_BUFFER_E_TIMEOUT;
}

void CameraHandleMonitor::ReportAllocationTiming(const CameraHandle& handle,
                                                 CameraHandleInfo& record) {
    // The pools see the size the allocation really got, still under the registry lock.
    CameraMemoryMonitor::WithInstance([&handle, &record](CameraMemoryMonitor& memory) {
        record.size = handle.m_size;
        memory.UpdateMemoryPoolQivItem(record);
    });
}

void CameraHandleMonitor::RecordTimeout(const std::string& function, uint32_t elapsedUs,
                                        const CameraHandle& handle) {
    // The requestor is the one part of unbounded length, so it is what gets cut when the text
    // would not fit: first the text is made without it, to learn the room it leaves.
    static constexpr const char* kFormat =
        "%s TIMEOUT! time elapse(%uus), handle(%p), size(%luKb), usage(%#lx), "
        "RequestorName(%.*s)";
    char text[TIMEOUT_TEXT_SIZE] = {};
    auto format = [&](int requestorLength) {
        return snprintf_s(text, sizeof(text), sizeof(text) - 1, kFormat, function.c_str(),
                          elapsedUs, LowAddr(&handle),
                          static_cast<unsigned long>(handle.m_size >> kKbShift),
                          static_cast<unsigned long>(handle.m_usage), requestorLength,
                          handle.m_requestor.c_str());
    };
    int written = format(0);
    if (written >= 0) {
        const size_t room = sizeof(text) - 1 - static_cast<size_t>(written);
        written = format(static_cast<int>(std::min(room, handle.m_requestor.size())));
    }
    if (written < 0) {
        CB_LOGW("snprintf_s ERROR(%d)!", written);
        return;
    }
    CB_LOGW("%s", text);
    base::MutexLocker lock(m_timeoutRecMutex);
    m_timeoutRec.emplace_back(text);
}

}  // namespace PelkCamera
