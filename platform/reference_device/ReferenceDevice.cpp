#include "ReferenceDevice.h"

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <typeinfo>

#include <cutils/native_handle.h>

namespace refdevice {

using namespace PelkCamera;

// How each request type is recognised, served and emptied. The record's class is checked
// against its type code before anything reads it, so a record that claims another type is
// refused instead of being read past its end.
struct RequestRoute {
    uint32_t type;
    const std::type_info* recordType;
    int32_t (*serve)(MemoryLedger& ledger, IonRequest& request);
    void (*empty)(IonRequest& request);
};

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
    return {type, &typeid(Record), &Serve<Record, Handler>, &Empty<Record>};
}

// Indexed by type code - 1.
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

constexpr bool RoutesFollowTheirTypes() {
    for (size_t i = 0; i < std::size(kRoutes); ++i) {
        if (kRoutes[i].type != i + 1) {
            return false;
        }
    }
    return true;
}
static_assert(RoutesFollowTheirTypes(), "kRoutes must be indexed by type code - 1");

const RequestRoute* FindRoute(uint32_t type) {
    return type - 1 < std::size(kRoutes) ? &kRoutes[type - 1] : nullptr;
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
    m_ledger.SetStrict(StrictRequested());
}

bool ReferenceDevice::StrictRequested() {
    const char* value = std::getenv(kStrictEnvironment);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

int32_t ReferenceDevice::Refuse(int32_t status, const std::string& text) {
    return m_ledger.Refuse(status, "%s", text.c_str());
}

// The record classes are defined in both the caller's library and this one, each with its own
// hidden type information, and a runtime that compares type_info by address would never match
// them across the two. Their mangled names are the same everywhere, so a copy of the type
// information that has not been seen yet is recognised by its name, once, and by its address
// from then on. The class must be exactly the one of the type code: a derived impostor has a
// name of its own and is refused too.
bool ReferenceDevice::RecogniseRecord(const IonRequest& request, const std::type_info& expected) {
    const std::type_info& actual = typeid(request);
    std::array<std::atomic<const std::type_info*>, kKnownTypeSlots>& known =
        m_knownTypes[request.type].slots;
    for (const auto& slot : known) {
        const std::type_info* seen = slot.load(std::memory_order_acquire);
        if (seen == &actual) {
            return true;
        }
        if (seen == nullptr) {
            break;  // slots fill in order
        }
    }
    if (std::strcmp(actual.name(), expected.name()) != 0) {
        return false;
    }
    // Remembered in the first free slot; with all of them taken, this copy is recognised by its
    // name each time.
    for (auto& slot : known) {
        const std::type_info* seen = nullptr;
        if (slot.compare_exchange_strong(seen, &actual, std::memory_order_acq_rel) ||
            seen == &actual) {
            break;
        }
    }
    return true;
}

// By the CPU the thread runs on: threads on different CPUs count apart, and reading it costs
// less than thread-local storage in a loaded library.
void ReferenceDevice::CountRequest(uint32_t type) {
    const int cpu = sched_getcpu();
    const size_t stripe = cpu < 0 ? 0 : static_cast<size_t>(cpu) % kCountStripes;
    m_requestCounts[stripe].counts[type].fetch_add(1, std::memory_order_relaxed);
}

// Nothing the device does throws at its caller: a request that runs out of memory for its
// bookkeeping is refused.
int32_t ReferenceDevice::SendRequest(std::shared_ptr<IonRequest> request) {
    try {
        return Dispatch(request.get());
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
}

int32_t ReferenceDevice::Dispatch(IonRequest* request) {
    if (request == nullptr) {
        return Refuse(-EINVAL, "request: no record");
    }
    const RequestRoute* route = FindRoute(request->type);
    if (route == nullptr) {
        return Refuse(-EINVAL, "request: unknown type " + std::to_string(request->type));
    }
    CountRequest(route->type);
    if (!IsRecordOf(*request, *route->recordType)) {
        return Refuse(-EINVAL, "request: the record of type " + std::to_string(request->type) +
                                   " is not of that type's class");
    }
    if (m_faults.Armed()) {
        const FaultHit fault = m_faults.Take(route->type, DevTypeOf(*request));
        if (fault.hit) {
            return ServeHit(*route, *request, fault);
        }
    }
    return route->serve(m_ledger, *request);
}

int32_t ReferenceDevice::ServeHit(const RequestRoute& route, IonRequest& request,
                                  const FaultHit& fault) {
    if (fault.hold) {
        m_gate.Hold();
    }
    if (fault.kind == FaultKind::kFail) {
        return fault.status;
    }
    if (fault.kind == FaultKind::kEmptyOutput) {
        route.empty(request);
        return 0;
    }
    if (fault.kind == FaultKind::kImportLeavingOut && route.type == ION_REQ_IMPORT) {
        return m_ledger.Import(static_cast<IonReqImport&>(request), fault.leaveOut);
    }
    return route.serve(m_ledger, request);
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
    return m_ledger.Count();
}

uint64_t ReferenceDevice::RequestCount(uint32_t requestType) const {
    if (requestType > kLastRequestType) {
        return 0;
    }
    uint64_t count = 0;
    for (const RequestCountStripe& stripe : m_requestCounts) {
        count += stripe.counts[requestType].load(std::memory_order_relaxed);
    }
    return count;
}

uint32_t ReferenceDevice::SecureTaOpenCount() const {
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
    return m_ledger.ReleaseAll();
}

std::string ReferenceDevice::LastRefusal() const {
    return m_ledger.LastRefusal();
}

int32_t ReferenceDevice::CreateCallerDescriptor(uint64_t size, uint64_t usage) {
    int32_t fd = -1;
    return m_ledger.MakeCallerDescriptor(size, usage, &fd) == 0 ? fd : -1;
}

void ReferenceDevice::SetStrict(bool strict) {
    m_ledger.SetStrict(strict);
}

bool ReferenceDevice::IsStrict() const {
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
    m_ledger.Count(all, heldByImports);
}

uint64_t ReferenceDevice::HeldBytes() const {
    return m_ledger.HeldBytes();
}

}  // namespace refdevice
