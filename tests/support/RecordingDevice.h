#pragma once

// A platform memory device for tests that records every request the library sends.
//
// The library "libplatform_device.so" built from RecordingDevice.cpp exports the entry point
// "GetPlatformIonDevice". A test executable that links the target `recording_platform_device`
// has it loaded at start, and the library's own dlopen of "libplatform_device.so" then returns
// this loaded object (loaded objects are matched by soname), so the allocator talks to the
// recorder.
//
// The recorder is a layer over the reference device: it is linked from the reference device's
// own objects and forwards every request and query to a device of its own. Memory, descriptors,
// mappings, addresses, native-handle parsing and refusals are therefore exactly the reference
// device's, in the mode its environment asks for (REFERENCE_DEVICE_STRICT=1: the strict mode);
// see the README's section on the reference device. What the layer adds:
// - Every request is kept in send order as a copy of the record taken when it arrived (the
//   library reuses some records for several sends), together with the answer and a copy of the
//   record as answered. Queries are kept too.
// - Scripted answers per request type: fail (N times or always) with a given status, or answer
//   success but leave the outputs empty (fd -1, addresses 0, importId -1); requests without
//   outputs then succeed without doing anything; or make an import but leave some of its
//   outputs out of the answer. They are the device's own fault plans.
// - Each usage query can be given a fixed answer. The device then also serves memory made from
//   then on by that answer, so a query never says one thing while the device does another: a
//   usage told "secure" gets a secure address, one told "no CPU mapping" is refused one.
// - A hook runs during each send, after the device did its work and before it answers (for
//   instance to advance a fake clock in the middle of a request).
// - Memory for a test's own imports and caller handles, which the device holds as if another
//   allocator had made it.
// - Thread-safe; no lock is held while the device works. Reset() gives back everything still
//   outstanding and forgets all settings.

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <cutils/native_handle.h>

#include "PlatformIonDevice.h"
#include "ReferenceDeviceControl.h"

namespace testsupport {

// A copy of one request record, by its type.
using RequestRecord = std::variant<
    std::monostate, PelkCamera::IonReqAlloc, PelkCamera::IonReqFree, PelkCamera::IonReqMapApva,
    PelkCamera::IonReqUnMapApva, PelkCamera::IonReqMapIova, PelkCamera::IonReqSetSecMem,
    PelkCamera::IonReqUnMapIova, PelkCamera::IonReqPhyAddr, PelkCamera::IonReqResetSecMem,
    PelkCamera::IonReqSync, PelkCamera::IonReqSyncLocal, PelkCamera::IonReqOpenSecTa,
    PelkCamera::IonReqCloseSecTa, PelkCamera::IonReqImport, PelkCamera::IonReqUnImport>;

// One request as the device saw it.
struct SentRequest {
    uint32_t type = 0;       // the record's type field
    int32_t status = 0;      // what the device answered
    RequestRecord sent;      // copy taken on arrival: the library's inputs
    RequestRecord answered;  // copy taken when answering: the outputs the library reads
    std::weak_ptr<const PelkCamera::IonRequest> record;  // the library's record itself

    // The record as sent, or null when it is of another type.
    template <class Record>
    const Record* As() const {
        return std::get_if<Record>(&sent);
    }
    template <class Record>
    const Record* AnsweredAs() const {
        return std::get_if<Record>(&answered);
    }
    // True when both sends used one and the same record object. Records stay allocated while the
    // device remembers them, so distinct records never share an address.
    bool SameRecordAs(const SentRequest& other) const {
        return !record.owner_before(other.record) && !other.record.owner_before(record);
    }
};

// Counts of what the device handed out to the library and was not given back yet. Memory made
// for the test itself (CreateSharedMemory) is not counted, nor is what an import brought with it
// (its CPU mapping and default address), which goes with the import.
struct Outstanding {
    size_t descriptors = 0;     // allocations and MakeDescriptor() descriptors
    size_t cpuMappings = 0;     // MapApva mappings
    size_t deviceMappings = 0;  // MapIova references and secure-memory setups
    size_t imports = 0;         // imports (each holds a dup of the descriptor and its mapping)

    bool None() const {
        return descriptors == 0 && cpuMappings == 0 && deviceMappings == 0 && imports == 0;
    }
    bool operator==(const Outstanding& other) const {
        return descriptors == other.descriptors && cpuMappings == other.cpuMappings &&
               deviceMappings == other.deviceMappings && imports == other.imports;
    }
};
std::ostream& operator<<(std::ostream& out, const Outstanding& outstanding);

enum class Query { CanMapApva, CanMapIova, IsSecureMemUsage, CanGetPhyAddr };

struct QueryCall {
    Query query;
    uint64_t usage;
};

// Geometry carried by a native handle the device imports, in the reference device's layout.
struct NativeBufferDesc {
    int fd = -1;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;
    uint32_t format = 0;
    uint64_t usage = 0;
    uint64_t size = 0;
};

struct NativeHandleDeleter {
    void operator()(native_handle_t* handle) const;  // frees the handle, not its descriptor
};
using NativeHandlePtr = std::unique_ptr<native_handle_t, NativeHandleDeleter>;

class RecordingDevice {
public:
    static constexpr uint64_t kProtectedUsage = refdevice::kUsageProtected;
    static constexpr int32_t kBusy = -EBUSY;  // status of a free while mappings remain
    static constexpr int kAlways = -1;        // `times` for a script that never runs out
    static constexpr int kNativeInts = refdevice::kNativeHandleInts;

    using SendHook = std::function<void(const PelkCamera::IonRequest& request)>;

    // The one recorder of the process; GetPlatformIonDevice() answers Device().
    static RecordingDevice& Instance();
    PelkCamera::PlatformIonDevice* Device();

    // Gives back every outstanding resource, forgets the requests, queries, scripts, hook and
    // query answers, closes the secure TA and puts the device back in its environment's mode.
    void Reset();

    // Every request so far, in send order.
    std::vector<SentRequest> Requests() const;
    // The type of every request so far, in send order.
    std::vector<uint32_t> Types() const;
    std::vector<SentRequest> RequestsOfType(uint32_t type) const;
    std::vector<QueryCall> Queries() const;
    void ClearHistory();  // forgets requests and queries, keeps resources and settings

    // The next `times` requests of `type` (every one with kAlways) fail with `status` and produce
    // nothing. Replaces an earlier script of that type.
    void FailRequests(uint32_t type, int32_t status, int times = 1);
    // The next `times` requests of `type` succeed but leave their outputs empty.
    void AnswerEmpty(uint32_t type, int times = 1);
    // The next `times` imports are made, and held under their id, but answered without the
    // outputs `outputs` names (refdevice::ImportOutput bits): no CPU address (nor a CPU mapping
    // behind one), fd -1, size 0.
    void AnswerImportWithout(uint32_t outputs, int times = 1);
    void ClearScripts();

    // Runs during every send (outside the device's lock); an empty function removes it.
    void SetSendHook(SendHook hook);

    // `query` answers `answer` whatever the usage, and memory made from now on is served that
    // way, until Reset() or ClearQueryAnswer().
    void SetQueryAnswer(Query query, bool answer);
    void ClearQueryAnswer(Query query);

    Outstanding CountOutstanding() const;
    bool SecTaOpen() const;

    // A descriptor of new memory of `size` bytes that the device made for a caller outside the
    // library (outstanding until a free of the second kind gives it back). -1 when refused.
    int MakeDescriptor(uint64_t size);

    // A native handle the device can import. The handle does not own `desc.fd`.
    static NativeHandlePtr CreateNativeHandle(const NativeBufferDesc& desc);
    // A descriptor of new memory of `size` bytes and `usage` for the test's own use (to import
    // it, say): the device holds the memory as if another allocator had made it, until Reset(),
    // and does not count it as outstanding. The caller closes the descriptor.
    static int CreateSharedMemory(uint64_t size, uint64_t usage = 0);

private:
    RecordingDevice() = default;
};

}  // namespace testsupport
