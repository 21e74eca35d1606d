#pragma once

// Control of the reference platform device for tests and tools. The device library exports it
// beside "GetPlatformIonDevice" as "GetReferenceDeviceControl"; reach it through dlsym on the
// loaded "libplatform_device.so", nothing links against the library.

#include <cerrno>
#include <cstdint>
#include <string>

struct native_handle;

namespace refdevice {

// Usage bit of protected (secure) memory: never CPU-mapped, never IOMMU-mapped, no physical
// address; its device address comes from the secure-memory requests.
constexpr uint64_t kUsageProtected = 0x4000;

// A device library loaded with this variable set to 1 starts in the strict mode.
constexpr const char* kStrictEnvironment = "REFERENCE_DEVICE_STRICT";

// Device types with an address space of their own.
constexpr uint32_t kFirstDevType = 256;
constexpr uint32_t kLastDevType = 270;
constexpr uint32_t kDevTypeCount = kLastDevType - kFirstDevType + 1;

// Layout of the native handles the device produces and imports: one descriptor, then these
// ints. 64-bit values are split into their low and high 32 bits.
constexpr int kNativeHandleFds = 1;
enum NativeHandleInt : int {
    kIntWidth = 0,
    kIntHeight,
    kIntStride,
    kIntFormat,
    kIntUsageLow,
    kIntUsageHigh,
    kIntSizeLow,
    kIntSizeHigh,
    kNativeHandleInts,
};

// What the device holds on behalf of its callers right now.
struct Outstanding {
    uint32_t buffers = 0;           // pieces of memory some descriptor of the device still holds
    uint32_t allocDescriptors = 0;  // descriptors of allocations, not yet freed
    uint32_t imports = 0;           // imports, not yet un-imported
    uint32_t cpuMappings = 0;       // CPU mappings (including those an import made)
    // Device-address references per device type (index = type - 256): each successful map
    // request counts once until its unmap, also when it answered an address already mapped.
    uint32_t deviceMappings[kDevTypeCount] = {};
    uint32_t secureMappings = 0;  // secure-memory setups, not yet reset

    uint32_t DeviceMappingsTotal() const {
        uint32_t total = 0;
        for (uint32_t count : deviceMappings) {
            total += count;
        }
        return total;
    }
    bool Empty() const {
        return buffers == 0 && allocDescriptors == 0 && imports == 0 && cpuMappings == 0 &&
               DeviceMappingsTotal() == 0 && secureMappings == 0;
    }
};

enum class FaultKind : uint32_t {
    kServe,        // serve the request normally (once let go, when the plan holds it)
    kFail,         // answer the plan's status and do nothing
    kEmptyOutput,  // do nothing and answer 0, with the outputs empty: fd -1, addresses 0,
                   // importId -1; requests without outputs are answered 0 without their work
    // Imports only (other requests are served): make the import and answer 0, but leave out of
    // the answer the outputs the plan's `leaveOut` names. The import is held under its id all the
    // same, and its un-import must repeat the answer as given.
    kImportLeavingOut,
};

// Outputs of an import that a kImportLeavingOut plan leaves out of its answer.
enum ImportOutput : uint32_t {
    // apva 0: the import makes no CPU mapping at all, as a device that leaves that to its caller.
    kImportCpuAddress = 1U << 0,
    kImportDescriptor = 1U << 1,  // fd -1
    kImportSize = 1U << 2,        // size 0
};

constexpr uint32_t kForever = UINT32_MAX;

// How the device misbehaves for one request type.
struct FaultPlan {
    FaultKind kind = FaultKind::kFail;
    uint32_t times = 1;     // requests that are hit; kForever: every one from now on
    uint32_t skip = 0;      // matching requests served normally before the first hit
    int32_t status = -EIO;  // answer of kFail
    bool hold = false;      // keep each hit (any kind) in the device until ReleaseHeld; while it
                            // waits no device lock is held, so other requests are served
    uint32_t devType = 0;   // device-address requests only: hit only this type (0: any)
    uint32_t leaveOut = 0;  // kImportLeavingOut: ImportOutput bits
};

class ReferenceDeviceControl {
public:
    virtual Outstanding GetOutstanding() const = 0;
    // Requests of this type received since the library was loaded, refused ones included.
    virtual uint64_t RequestCount(uint32_t requestType) const = 0;
    // Opens of the secure TA not yet matched by a close.
    virtual uint32_t SecureTaOpenCount() const = 0;

    // Replaces the plan of `requestType`; a plan with times 0 removes it.
    virtual void InjectFault(uint32_t requestType, const FaultPlan& plan) = 0;
    // Removes every plan and lets every held request go.
    virtual void ClearFaults() = 0;

    // Requests that a holding plan hit and that wait in the device now.
    virtual uint32_t HeldCount() const = 0;
    // Waits until at least `count` requests are held; false when `timeoutMs` passed first. The
    // timeout only keeps a request that never arrives from hanging the caller.
    virtual bool WaitForHeld(uint32_t count, uint32_t timeoutMs) const = 0;
    // Lets every request held now go on: it is then failed, emptied or served by its plan.
    virtual void ReleaseHeld() = 0;

    // A native handle of the allocation or import behind `fd` (a descriptor this device handed
    // out), holding a duplicate of it; null when `fd` is not one of the device's. Give it back
    // with DeleteNativeHandle, which closes the duplicate.
    virtual native_handle* CreateNativeHandle(int32_t fd, uint32_t stride) = 0;
    virtual void DeleteNativeHandle(native_handle* handle) = 0;

    // Gives back everything the device holds (mappings, device addresses, descriptors), for a
    // test or tool that left resources behind on purpose; addresses handed out become invalid.
    // Returns the number of resources given back.
    virtual uint32_t ReleaseAll() = 0;

    // Why the last refused request was refused (empty when none was).
    virtual std::string LastRefusal() const = 0;

    // New memory of `size` bytes whose descriptor the device makes for a caller outside the
    // library, as another allocator hands one over: the device maps it like an allocation and
    // frees it with the second kind of free (isAllocFd 0). -1 when refused.
    virtual int32_t CreateCallerDescriptor(uint64_t size, uint64_t usage) = 0;

    // The strict mode behaves as a real device may: a CPU mapping is exactly the size asked, an
    // un-import gives back only what the import made, an unmap of a device address must repeat a
    // size its map asked for or was answered, and nothing is given back on a caller's behalf (what
    // a descriptor closed behind the device's back held stays outstanding). The generous mode,
    // the default, covers for its callers in each of these. Applies to requests from now on;
    // what was obtained before keeps its size.
    virtual void SetStrict(bool strict) = 0;
    virtual bool IsStrict() const = 0;

    // Bytes of memory the device's allocations hold now (each piece of memory once, at the size
    // it was allocated with), imports of that memory included.
    virtual uint64_t HeldBytes() const = 0;

protected:
    ~ReferenceDeviceControl() = default;
};

using GetReferenceDeviceControlFn = ReferenceDeviceControl* (*)();

}  // namespace refdevice

extern "C" refdevice::ReferenceDeviceControl* GetReferenceDeviceControl();
