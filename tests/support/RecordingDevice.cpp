/*
 * Puts a recorder between the library and a reference device: each request and usage query is
 * noted in a history and then passed on to the device, which gives the actual answer. A request is
 * copied twice, on arrival and after the answer, so a test can compare what went in with what came
 * out. RecordingDevice keeps no state here; its methods forward to one process-wide
 * RecordingIonDevice, which holds the history under a mutex and leaves faults, fixed answers and
 * resource counts to the reference device. Tests share that object, so Reset is what separates one
 * test from the next.
 */
#include "RecordingDevice.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <typeinfo>

#include "Mutex.h"
#include "ReferenceDevice.h"
#include "ThreadAnnotations.h"

namespace testsupport {

using namespace PelkCamera;

namespace {

// Copies `request` into `out` when it really is a `Record`. The record classes have no exported
// type information, and some runtimes compare that of such classes by address, which differs
// between the library and this device; their names are the same everywhere.
template <class Record>
bool CopyAs(const IonRequest& request, RequestRecord& out) {
    if (std::strcmp(typeid(request).name(), typeid(Record).name()) != 0) {
        return false;
    }
    // The copy lands in the alternative for Record. Only an exact name match gets this far, so an
    // object of a class derived from Record is refused rather than cut down to its base part.
    out = static_cast<const Record&>(request);
    return true;
}

using Copier = bool (*)(const IonRequest&, RequestRecord&);
// Indexed by request type; 0 is no type.
constexpr std::array<Copier, 16> kCopiers = {
    nullptr,
    CopyAs<IonReqAlloc>,
    CopyAs<IonReqFree>,
    CopyAs<IonReqMapApva>,
    CopyAs<IonReqUnMapApva>,
    CopyAs<IonReqMapIova>,
    CopyAs<IonReqSetSecMem>,
    CopyAs<IonReqUnMapIova>,
    CopyAs<IonReqPhyAddr>,
    CopyAs<IonReqResetSecMem>,
    CopyAs<IonReqSync>,
    CopyAs<IonReqSyncLocal>,
    CopyAs<IonReqOpenSecTa>,
    CopyAs<IonReqCloseSecTa>,
    CopyAs<IonReqImport>,
    CopyAs<IonReqUnImport>,
};

// Chooses the copier by the type number and lets it check the class. Type 0, type 16 and above,
// and a number that disagrees with the object's real class all leave monostate in `out`, so a
// stale record never survives there. The size test must come first, since it protects the table
// lookup.
void CopyRecord(const IonRequest& request, RequestRecord& out) {
    if (request.type >= kCopiers.size() || kCopiers[request.type] == nullptr ||
        !kCopiers[request.type](request, out)) {
        out = std::monostate{};
    }
}

// Which right of the device each usage query asks about; indexed by Query.
constexpr std::array<refdevice::Right, 4> kQueryRights = {
    refdevice::kRightCpuMap,
    refdevice::kRightDeviceMap,
    refdevice::kRightSecure,
    refdevice::kRightPhysical,
};

refdevice::Right RightOf(Query query) {
    return kQueryRights[static_cast<size_t>(query)];
}

class RecordingIonDevice : public PlatformIonDevice {
public:
    // The entry is made before the device works, so the history is in order of arrival, even when
    // requests on several threads finish in another order. The hook runs last, on the calling
    // thread and with the mutex released, so it may use the recorder itself; the caller gets its
    // status only after the hook returns.
    int32_t SendRequest(std::shared_ptr<IonRequest> request) override {
        // A null request has no type or record to note, so the device answers it without a history
        // entry or a hook call.
        if (!request) {
            return m_device.SendRequest(request);
        }
        const uint64_t sequence = Arrive(request);
        const int32_t status = m_device.SendRequest(request);
        RecordingDevice::SendHook hook = Answer(sequence, *request, status);
        if (hook) {
            hook(*request);
        }
        return status;
    }

    uint8_t CanMapApva(uint64_t usage) override {
        Asked(Query::CanMapApva, usage);
        return m_device.CanMapApva(usage);
    }
    uint8_t CanMapIova(uint64_t usage) override {
        Asked(Query::CanMapIova, usage);
        return m_device.CanMapIova(usage);
    }
    uint8_t IsSecureMemUsage(uint64_t usage) override {
        Asked(Query::IsSecureMemUsage, usage);
        return m_device.IsSecureMemUsage(usage);
    }
    uint8_t CanGetPhyAddr(uint64_t usage) override {
        Asked(Query::CanGetPhyAddr, usage);
        return m_device.CanGetPhyAddr(usage);
    }

    refdevice::ReferenceDevice& Inner() { return m_device; }

    // Brings the device back to its starting state first and takes the mutex only afterwards, so
    // the lock is not held during device calls. A request still in flight on another thread may
    // finish after this; its answer is then dropped by Answer.
    void Reset() EXCLUDES(m_mutex) {
        // Faults are cleared before anything else, because a scripted failure of the close request
        // could end the loop below with the TA still open.
        m_device.ClearFaults();
        m_device.ReleaseAll();
        // The secure TA is the one thing that is not a resource of its own: close what the test
        // left open, past the recorder.
        while (m_device.SecureTaOpenCount() > 0) {
            // A refused close would leave the open count above 0 and the loop without an end, so
            // the first failure stops it.
            if (m_device.SendRequest(std::make_shared<IonReqCloseSecTa>()) != 0) {
                break;
            }
        }
        m_device.UnfixUsageAnswers();
        m_device.SetStrict(refdevice::ReferenceDevice::StrictRequested());
        base::MutexLocker lock(m_mutex);
        // The counter grows instead of returning to 0, which keeps sequence numbers unique across
        // resets. An old number can then never match an entry made later.
        m_forgotten += m_requests.size();
        m_requests.clear();
        m_queries.clear();
        m_hook = nullptr;
        m_testMemory = 0;
    }

    std::vector<SentRequest> Requests() const EXCLUDES(m_mutex) {
        base::MutexLocker lock(m_mutex);
        return m_requests;
    }
    std::vector<QueryCall> Queries() const EXCLUDES(m_mutex) {
        base::MutexLocker lock(m_mutex);
        return m_queries;
    }
    void ClearHistory() EXCLUDES(m_mutex) {
        base::MutexLocker lock(m_mutex);
        m_forgotten += m_requests.size();
        m_requests.clear();
        m_queries.clear();
    }
    void SetHook(RecordingDevice::SendHook hook) EXCLUDES(m_mutex) {
        base::MutexLocker lock(m_mutex);
        m_hook = std::move(hook);
    }

    // Counts what the library itself still holds. Mappings that belong to imported buffers are
    // taken out, since the import is counted on its own: with 3 CPU mappings in all and 1 of them
    // on an import, the result is 2 mappings plus that import. Secure mappings are added to the
    // device mappings.
    Outstanding Count() const EXCLUDES(m_mutex) {
        refdevice::Outstanding all;
        refdevice::Outstanding imports;
        m_device.CountOutstanding(&all, &imports);
        size_t testMemory = 0;
        {
            base::MutexLocker lock(m_mutex);
            testMemory = m_testMemory;
        }
        Outstanding outstanding;
        outstanding.descriptors = all.allocDescriptors - testMemory;
        outstanding.cpuMappings = all.cpuMappings - imports.cpuMappings;
        outstanding.deviceMappings = all.DeviceMappingsTotal() + all.secureMappings -
                                     imports.DeviceMappingsTotal() - imports.secureMappings;
        outstanding.imports = all.imports;
        return outstanding;
    }

    // The device keeps one descriptor and the caller gets a duplicate of it, so closing the
    // returned one leaves the device's open. The held one is counted in m_testMemory as soon as it
    // exists, even if the duplication then fails and -1 is returned.
    int MakeTestMemory(uint64_t size, uint64_t usage) EXCLUDES(m_mutex) {
        const int32_t held = m_device.CreateCallerDescriptor(size, usage);
        if (held < 0) {
            return -1;
        }
        {
            base::MutexLocker lock(m_mutex);
            ++m_testMemory;
        }
        return fcntl(held, F_DUPFD_CLOEXEC, 0);
    }

private:
    // Keeps a copy of the record as it arrived; returns its place in the history.
    uint64_t Arrive(const std::shared_ptr<IonRequest>& request) EXCLUDES(m_mutex) {
        SentRequest sent;
        sent.type = request->type;
        // This shares the live object, which shows whatever the device writes into it later; the
        // copy made next is what preserves the input.
        sent.record = request;
        CopyRecord(*request, sent.sent);
        base::MutexLocker lock(m_mutex);
        m_requests.push_back(std::move(sent));
        // With 3 requests forgotten and this one the first since, the result is 3 + 1 - 1 = 3.
        return m_forgotten + m_requests.size() - 1;
    }

    // Completes the history's entry with the answer, unless it was forgotten meanwhile.
    RecordingDevice::SendHook Answer(uint64_t sequence, const IonRequest& request, int32_t status)
        EXCLUDES(m_mutex) {
        RequestRecord answered;
        CopyRecord(request, answered);
        base::MutexLocker lock(m_mutex);
        // After 3 requests and a ClearHistory, m_forgotten is 3: a late answer for sequence 2 has
        // no entry and is dropped, while sequence 3 finds index 0.
        if (sequence >= m_forgotten) {
            SentRequest& entry = m_requests[sequence - m_forgotten];
            entry.status = status;
            entry.answered = std::move(answered);
        }
        // Returns a copy, so the caller can run the hook after the lock is gone, even if SetHook
        // replaces it meanwhile.
        return m_hook;
    }

    void Asked(Query query, uint64_t usage) EXCLUDES(m_mutex) {
        base::MutexLocker lock(m_mutex);
        m_queries.push_back({query, usage});
    }

    refdevice::ReferenceDevice m_device;
    // Guards the history and the settings below; never held while the device works.
    mutable base::Mutex m_mutex;
    std::vector<SentRequest> m_requests GUARDED_BY(m_mutex);
    // Requests forgotten by ClearHistory and Reset, so that an answer finds its entry.
    uint64_t m_forgotten GUARDED_BY(m_mutex) = 0;
    std::vector<QueryCall> m_queries GUARDED_BY(m_mutex);
    RecordingDevice::SendHook m_hook GUARDED_BY(m_mutex);
    // Descriptors the device holds for the test's own memory, left out of the count.
    size_t m_testMemory GUARDED_BY(m_mutex) = 0;
};

// Lives until the process ends: the library may still release buffers during exit.
RecordingIonDevice& TheDevice() {
    static auto* device = new RecordingIonDevice();
    return *device;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Outstanding& outstanding) {
    return out << "{descriptors " << outstanding.descriptors << ", cpuMappings "
               << outstanding.cpuMappings << ", deviceMappings " << outstanding.deviceMappings
               << ", imports " << outstanding.imports << "}";
}

// Frees the handle structure only; native_handle_delete does not close the descriptors in it, so
// they stay with their owner.
void NativeHandleDeleter::operator()(native_handle_t* handle) const {
    native_handle_delete(handle);
}

RecordingDevice& RecordingDevice::Instance() {
    static RecordingDevice recorder;
    return recorder;
}

PlatformIonDevice* RecordingDevice::Device() {
    return &TheDevice();
}

void RecordingDevice::Reset() {
    TheDevice().Reset();
}

std::vector<SentRequest> RecordingDevice::Requests() const {
    return TheDevice().Requests();
}

std::vector<uint32_t> RecordingDevice::Types() const {
    std::vector<uint32_t> types;
    for (const SentRequest& request : Requests()) {
        types.push_back(request.type);
    }
    return types;
}

std::vector<SentRequest> RecordingDevice::RequestsOfType(uint32_t type) const {
    std::vector<SentRequest> found;
    for (const SentRequest& request : Requests()) {
        if (request.type == type) {
            found.push_back(request);
        }
    }
    return found;
}

std::vector<QueryCall> RecordingDevice::Queries() const {
    return TheDevice().Queries();
}

void RecordingDevice::ClearHistory() {
    TheDevice().ClearHistory();
}

void RecordingDevice::FailRequests(uint32_t type, int32_t status, int times) {
    refdevice::FaultPlan plan;
    plan.kind = refdevice::FaultKind::kFail;
    // kAlways is translated before the cast, because the plan's count is unsigned and has its own
    // value for "forever".
    plan.times = times == kAlways ? refdevice::kForever : static_cast<uint32_t>(times);
    plan.status = status;
    TheDevice().Inner().InjectFault(type, plan);
}

void RecordingDevice::AnswerEmpty(uint32_t type, int times) {
    refdevice::FaultPlan plan;
    plan.kind = refdevice::FaultKind::kEmptyOutput;
    plan.times = times == kAlways ? refdevice::kForever : static_cast<uint32_t>(times);
    TheDevice().Inner().InjectFault(type, plan);
}

void RecordingDevice::AnswerImportWithout(uint32_t outputs, int times) {
    refdevice::FaultPlan plan;
    plan.kind = refdevice::FaultKind::kImportLeavingOut;
    plan.times = times == kAlways ? refdevice::kForever : static_cast<uint32_t>(times);
    plan.leaveOut = outputs;
    TheDevice().Inner().InjectFault(ION_REQ_IMPORT, plan);
}

void RecordingDevice::ClearScripts() {
    TheDevice().Inner().ClearFaults();
}

void RecordingDevice::SetSendHook(SendHook hook) {
    TheDevice().SetHook(std::move(hook));
}

void RecordingDevice::SetQueryAnswer(Query query, bool answer) {
    TheDevice().Inner().FixUsageAnswer(RightOf(query), answer);
}

void RecordingDevice::ClearQueryAnswer(Query query) {
    TheDevice().Inner().UnfixUsageAnswer(RightOf(query));
}

Outstanding RecordingDevice::CountOutstanding() const {
    return TheDevice().Count();
}

// CountOutstanding does not include the secure TA, so a test that cares about it must ask here as
// well.
bool RecordingDevice::SecTaOpen() const {
    return TheDevice().Inner().SecureTaOpenCount() > 0;
}

// Unlike MakeTestMemory, this returns the device's descriptor without duplicating it and does not
// raise m_testMemory.
int RecordingDevice::MakeDescriptor(uint64_t size) {
    return TheDevice().Inner().CreateCallerDescriptor(size, 0);
}

// Lays the description out as one descriptor area followed by the integers. The descriptor is
// stored as it is, not duplicated, so desc.fd must stay open while the handle is in use. A failed
// creation gives back an empty pointer.
NativeHandlePtr RecordingDevice::CreateNativeHandle(const NativeBufferDesc& desc) {
    NativeHandlePtr handle(native_handle_create(refdevice::kNativeHandleFds, kNativeInts));
    if (!handle) {
        return handle;
    }
    // The integers are 32 bits wide, so usage and size are each split in two: a size of
    // 0x100002000 becomes low 0x2000 and high 1.
    auto low = [](uint64_t value) { return static_cast<int>(static_cast<uint32_t>(value)); };
    auto high = [](uint64_t value) {
        return static_cast<int>(static_cast<uint32_t>(value >> 32U));
    };
    handle->data[0] = desc.fd;
    int* ints = handle->data + refdevice::kNativeHandleFds;
    ints[refdevice::kIntWidth] = static_cast<int>(desc.width);
    ints[refdevice::kIntHeight] = static_cast<int>(desc.height);
    ints[refdevice::kIntStride] = static_cast<int>(desc.stride);
    ints[refdevice::kIntFormat] = static_cast<int>(desc.format);
    ints[refdevice::kIntUsageLow] = low(desc.usage);
    ints[refdevice::kIntUsageHigh] = high(desc.usage);
    ints[refdevice::kIntSizeLow] = low(desc.size);
    ints[refdevice::kIntSizeHigh] = high(desc.size);
    return handle;
}

int RecordingDevice::CreateSharedMemory(uint64_t size, uint64_t usage) {
    return TheDevice().MakeTestMemory(size, usage);
}

}  // namespace testsupport

// C linkage and default visibility keep this name unmangled and exported, so it can be found by
// name from another module. Each call returns the same device, which the caller must not delete.
extern "C" __attribute__((visibility("default"))) PelkCamera::PlatformIonDevice*
GetPlatformIonDevice() {
    return testsupport::RecordingDevice::Instance().Device();
}
