#pragma once

// A platform memory device for tests that records every request the library sends.
//
// The library "libplatform_device.so" built from RecordingDevice.cpp exports the entry point
// "GetPlatformIonDevice". A test executable that links the target `recording_platform_device`
// has it loaded at start, and the library's own dlopen of "libplatform_device.so" then returns
// this loaded object (loaded objects are matched by soname), so the allocator talks to the
// recorder.
//
// Behaviour:
// - Every request is kept in send order as a copy of the record taken when it arrived (the
//   library reuses some records for several sends), together with the answer and a copy of the
//   record as answered.
// - Outputs are believable: an allocation is a real memfd of the requested size, closed when it
//   is freed; a CPU mapping is a real shared mapping of that descriptor, so tests can write
//   through it; device addresses are page aligned and unique per (descriptor, device type); a
//   second map of the same pair answers the same address and holds one more reference, which one
//   more unmap gives back; physical addresses are unique per allocation; an import dups the
//   descriptor of the native handle, maps it and gives it an address for device type 256.
// - Bad requests (unknown type, a descriptor or address the device did not hand out, a range
//   outside the mapping, a malformed native handle) are refused with kRefused and produce nothing.
// - A free of a descriptor that still has CPU or device mappings (or secure memory) is refused
//   with kBusy, and the descriptor stays. An un-import gives back every mapping made through the
//   import's descriptor.
// - Usage queries answer by the protected bit 0x4000, like the reference device: CPU map, device
//   map and physical address allowed unless protected; secure when protected. Each query can be
//   given a fixed answer instead.
// - A scripted answer per request type: fail (N times or always) with a given status, or answer
//   success but leave the output empty (fd -1, apva 0, iova 0, phyAddr 0, importId -1); requests
//   without outputs then succeed without doing anything.
// - A hook runs during each send, after the device did its work and before it answers (for
//   instance to advance a fake clock in the middle of a request).
// - Thread-safe. Reset() gives back everything still outstanding and forgets all settings.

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

// Counts of what the device handed out and was not given back yet.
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

// Geometry carried by a native handle the device imports: one descriptor, then kNativeInts ints.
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
    static constexpr uint64_t kProtectedUsage = 0x4000;
    static constexpr int32_t kRefused = -22;  // status of a request the device cannot serve
    static constexpr int32_t kBusy = -16;     // status of a free while mappings remain
    static constexpr int kAlways = -1;        // `times` for a script that never runs out
    static constexpr int kNativeInts = 8;     // width, height, stride, format, usage, size

    using SendHook = std::function<void(const PelkCamera::IonRequest& request)>;

    // The one recorder of the process; GetPlatformIonDevice() answers Device().
    static RecordingDevice& Instance();
    PelkCamera::PlatformIonDevice* Device();

    // Gives back every outstanding resource, forgets the requests, queries, scripts, hook and
    // query answers, and closes the secure TA.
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
    void ClearScripts();

    // Runs during every send (outside the device's lock); an empty function removes it.
    void SetSendHook(SendHook hook);

    // `query` answers `answer` whatever the usage, until Reset() or ClearQueryAnswer().
    void SetQueryAnswer(Query query, bool answer);
    void ClearQueryAnswer(Query query);

    Outstanding CountOutstanding() const;
    bool SecTaOpen() const;

    // A descriptor of `size` bytes the device knows as if it had allocated it (outstanding until
    // a free request gives it back). -1 when no memory could be made.
    int MakeDescriptor(uint64_t size);

    // A native handle the device can import. The handle does not own `desc.fd`.
    static NativeHandlePtr CreateNativeHandle(const NativeBufferDesc& desc);
    // A fresh memfd of `size` bytes that the device does not know; the caller closes it.
    static int CreateSharedMemory(uint64_t size);

private:
    RecordingDevice() = default;
};

}  // namespace testsupport
