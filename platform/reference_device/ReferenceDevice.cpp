#include "ReferenceDevice.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include <cutils/native_handle.h>

namespace refdevice {

using namespace PelkCamera;

namespace {

// --- What "success with empty outputs" leaves in each record.
void ClearOutputs(IonReqAlloc& request) {
    request.fd = -1;
}
void ClearOutputs(IonReqMapApva& request) {
    request.apva = 0;
}
void ClearOutputs(IonReqMapIova& request) {
    request.iova = 0;
    request.iovaSize = 0;
}
void ClearOutputs(IonReqSetSecMem& request) {
    request.iova = 0;
}
void ClearOutputs(IonReqPhyAddr& request) {
    request.phyAddr = 0;
}
void ClearOutputs(IonReqImport& request) {
    request.width = 0;
    request.height = 0;
    request.stride = 0;
    request.size = 0;
    request.format = 0;
    request.usage = 0;
    request.importId = -1;
    request.fd = -1;
    request.apva = 0;
    request.phyAddr = 0;
    request.iova = 0;
}
// Records without outputs.
template <typename Record>
void ClearOutputs(Record&) {}

// How each request type is recognised, served and emptied. The record's class is checked
// against its type code before anything reads it, so a record that claims another type is
// refused instead of being read past its end.
struct RequestRoute {
    uint32_t type;
    bool (*matches)(const IonRequest& request);
    int32_t (*serve)(MemoryLedger& ledger, IonRequest& request);
    void (*empty)(IonRequest& request);
};

// The record classes are defined in both the caller's library and this one, each with its own
// hidden type information, and a runtime that compares type_info by address would never match
// them across the two. Their mangled names are the same everywhere, so those are compared. The
// class must be exactly the one of the type code: a derived impostor is refused too.
template <typename Record>
bool Matches(const IonRequest& request) {
    return std::strcmp(typeid(request).name(), typeid(Record).name()) == 0;
}

template <typename Record, int32_t (MemoryLedger::*Handler)(Record&)>
int32_t Serve(MemoryLedger& ledger, IonRequest& request) {
    return (ledger.*Handler)(static_cast<Record&>(request));
}

template <typename Record>
void Empty(IonRequest& request) {
    ClearOutputs(static_cast<Record&>(request));
}

template <typename Record, int32_t (MemoryLedger::*Handler)(Record&)>
constexpr RequestRoute Route(uint32_t type) {
    return {type, &Matches<Record>, &Serve<Record, Handler>, &Empty<Record>};
}

constexpr RequestRoute kRoutes[] = {
    Route<IonReqAlloc, &MemoryLedger::Alloc>(ION_REQ_ALLOC),
    Route<IonReqFree, &MemoryLedger::Free>(ION_REQ_FREE),
    Route<IonReqMapApva, &MemoryLedger::MapApva>(ION_REQ_MAP_APVA),
    Route<IonReqUnMapApva, &MemoryLedger::UnMapApva>(ION_REQ_UNMAP_APVA),
    Route<IonReqMapIova, &MemoryLedger::MapIova>(ION_REQ_MAP_IOVA),
    Route<IonReqSetSecMem, &MemoryLedger::SetSecMem>(ION_REQ_SET_SEC_MEM),
    Route<IonReqUnMapIova, &MemoryLedger::UnMapIova>(ION_REQ_UNMAP_IOVA),
    Route<IonReqPhyAddr, &MemoryLedger::PhyAddr>(ION_REQ_PHY_ADDR),
    Route<IonReqResetSecMem, &MemoryLedger::ResetSecMem>(ION_REQ_RESET_SEC_MEM),
    Route<IonReqSync, &MemoryLedger::Sync>(ION_REQ_SYNC),
    Route<IonReqSyncLocal, &MemoryLedger::SyncLocal>(ION_REQ_SYNC_LOCAL),
    Route<IonReqOpenSecTa, &MemoryLedger::OpenSecTa>(ION_REQ_OPEN_SEC_TA),
    Route<IonReqCloseSecTa, &MemoryLedger::CloseSecTa>(ION_REQ_CLOSE_SEC_TA),
    Route<IonReqImport, &MemoryLedger::Import>(ION_REQ_IMPORT),
    Route<IonReqUnImport, &MemoryLedger::UnImport>(ION_REQ_UNIMPORT),
};

const RequestRoute* FindRoute(uint32_t type) {
    for (const RequestRoute& route : kRoutes) {
        if (route.type == type) {
            return &route;
        }
    }
    return nullptr;
}

// The device type a fault plan may be limited to; 0 for requests without one. Only called once
// the record's class is known to be the one of its type code.
uint32_t DevTypeOf(const IonRequest& request) {
    switch (request.type) {
        case ION_REQ_MAP_IOVA:
            return static_cast<const IonReqMapIova&>(request).devType;
        case ION_REQ_UNMAP_IOVA:
            return static_cast<const IonReqUnMapIova&>(request).devType;
        default:
            return 0;
    }
}

}  // namespace

ReferenceDevice::ReferenceDevice()
    : m_ledger(static_cast<uint64_t>(sysconf(_SC_PAGESIZE)), m_rules) {
    // Nothing else can reach the ledger before the constructor returns; the lock only keeps the
    // analysis of the guarded member exact.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ledger.SetStrict(StrictRequested());
}

bool ReferenceDevice::StrictRequested() {
    const char* value = std::getenv(kStrictEnvironment);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

int32_t ReferenceDevice::Refuse(int32_t status, const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ledger.Refuse(status, "%s", text.c_str());
}

int32_t ReferenceDevice::SendRequest(std::shared_ptr<IonRequest> request) {
    if (!request) {
        return Refuse(-EINVAL, "request: no record");
    }
    const RequestRoute* route = FindRoute(request->type);
    if (route == nullptr) {
        return Refuse(-EINVAL, "request: unknown type " + std::to_string(request->type));
    }
    m_requestCounts[route->type].fetch_add(1, std::memory_order_relaxed);
    if (!route->matches(*request)) {
        return Refuse(-EINVAL, "request: the record of type " + std::to_string(request->type) +
                                   " is not of that type's class");
    }
    FaultHit fault = m_faults.Take(route->type, DevTypeOf(*request));
    if (fault.hit) {
        if (fault.hold) {
            m_gate.Hold();
        }
        if (fault.kind == FaultKind::kFail) {
            return fault.status;
        }
        if (fault.kind == FaultKind::kEmptyOutput) {
            route->empty(*request);
            return 0;
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    return route->serve(m_ledger, *request);
}

uint8_t ReferenceDevice::CanMapApva(uint64_t usage) {
    return m_rules.Allows(kRightCpuMap, usage);
}
uint8_t ReferenceDevice::CanMapIova(uint64_t usage) {
    return m_rules.Allows(kRightDeviceMap, usage);
}
uint8_t ReferenceDevice::IsSecureMemUsage(uint64_t usage) {
    return m_rules.Allows(kRightSecure, usage);
}
uint8_t ReferenceDevice::CanGetPhyAddr(uint64_t usage) {
    return m_rules.Allows(kRightPhysical, usage);
}

Outstanding ReferenceDevice::GetOutstanding() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ledger.Count();
}

uint64_t ReferenceDevice::RequestCount(uint32_t requestType) const {
    if (requestType >= m_requestCounts.size()) {
        return 0;
    }
    return m_requestCounts[requestType].load(std::memory_order_relaxed);
}

uint32_t ReferenceDevice::SecureTaOpenCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ledger.SecureTaOpenCount();
}

void ReferenceDevice::InjectFault(uint32_t requestType, const FaultPlan& plan) {
    m_faults.Set(requestType, plan);
}

void ReferenceDevice::ClearFaults() {
    m_faults.Clear();
    m_gate.Open();
}

uint32_t ReferenceDevice::HeldCount() const {
    return m_gate.HeldCount();
}

bool ReferenceDevice::WaitForHeld(uint32_t count, uint32_t timeoutMs) const {
    return m_gate.WaitForHeld(count, std::chrono::milliseconds(timeoutMs));
}

void ReferenceDevice::ReleaseHeld() {
    m_gate.Open();
}

native_handle* ReferenceDevice::CreateNativeHandle(int32_t fd, uint32_t stride) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ledger.MakeNativeHandle(fd, stride);
}

void ReferenceDevice::DeleteNativeHandle(native_handle* handle) {
    if (handle == nullptr || handle->version != static_cast<int>(sizeof(native_handle))) {
        return;
    }
    for (int i = 0; i < handle->numFds; ++i) {
        close(handle->data[i]);
    }
    std::free(handle);
}

uint32_t ReferenceDevice::ReleaseAll() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ledger.ReleaseAll();
}

std::string ReferenceDevice::LastRefusal() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ledger.LastRefusal();
}

int32_t ReferenceDevice::CreateCallerDescriptor(uint64_t size, uint64_t usage) {
    std::lock_guard<std::mutex> lock(m_mutex);
    int32_t fd = -1;
    return m_ledger.MakeCallerDescriptor(size, usage, &fd) == 0 ? fd : -1;
}

void ReferenceDevice::SetStrict(bool strict) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ledger.SetStrict(strict);
}

bool ReferenceDevice::IsStrict() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ledger.IsStrict();
}

void ReferenceDevice::FixUsageAnswer(Right right, bool allowed) {
    m_rules.Fix(right, allowed);
}

void ReferenceDevice::UnfixUsageAnswer(Right right) {
    m_rules.Unfix(right);
}

void ReferenceDevice::UnfixUsageAnswers() {
    m_rules.UnfixAll();
}

void ReferenceDevice::CountOutstanding(Outstanding* all, Outstanding* heldByImports) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    *all = m_ledger.Count();
    *heldByImports = m_ledger.CountHeldByImports();
}

uint64_t ReferenceDevice::HeldBytes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ledger.HeldBytes();
}

}  // namespace refdevice
