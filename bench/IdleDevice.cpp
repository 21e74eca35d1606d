// A platform device that does nothing, built as a libplatform_device.so of its own for the
// bookkeeping benchmark: with it, a round trip through the library times the library's own work
// (records, registry, memory accounting, clock reads, geometry) with no system call between its
// steps, and the same requests sent straight to it time what calling a device costs at all.
//
// Every request succeeds at once with fixed outputs: no system call, no lock, no allocation and
// nothing remembered. All buffers stand for the same memory, so it answers correctly for one live
// buffer at a time, which is all the benchmark keeps.

#include <cerrno>
#include <cstdint>
#include <memory>

#include "PlatformIonDevice.h"

namespace {

using namespace PelkCamera;

// Answered for every allocation and import. No descriptor stands behind it: the library gives an
// allocation's descriptor back through a free request and never closes one itself, and this
// device has nothing to close.
constexpr int32_t kDescriptor = 1000;
constexpr uint64_t kDeviceAddress = 0x40000000;
constexpr uint64_t kPhysicalAddress = 0x80000000;
// The memory behind every CPU mapping: untouched, it costs address space only. A mapping larger
// than it is refused rather than answered with an address whose end lies past it.
constexpr uint64_t kMemoryBytes = 32ULL << 20;
alignas(4096) unsigned char g_memory[kMemoryBytes];

uint64_t MemoryAddress() {
    return reinterpret_cast<uintptr_t>(g_memory);
}

int32_t MapCpu(IonReqMapApva& request) {
    if (request.size > kMemoryBytes) {
        return -ENOMEM;
    }
    request.apva = MemoryAddress();
    return 0;
}

int32_t MapDevice(IonReqMapIova& request) {
    request.iova = kDeviceAddress;
    request.iovaSize = kMemoryBytes;
    return 0;
}

int32_t Import(IonReqImport& request) {
    request.fd = kDescriptor;
    request.importId = 1;
    request.size = kMemoryBytes;
    request.apva = MemoryAddress();
    request.phyAddr = kPhysicalAddress;
    request.iova = kDeviceAddress;
    return 0;
}

// The records are the library's own, told apart by their type code: their type information may
// be another copy than this library's, so a cast by the code is what recognises them here.
int32_t Answer(IonRequest& request) {
    switch (request.type) {
        case ION_REQ_ALLOC:
            static_cast<IonReqAlloc&>(request).fd = kDescriptor;
            return 0;
        case ION_REQ_MAP_APVA:
            return MapCpu(static_cast<IonReqMapApva&>(request));
        case ION_REQ_MAP_IOVA:
            return MapDevice(static_cast<IonReqMapIova&>(request));
        case ION_REQ_SET_SEC_MEM:
            static_cast<IonReqSetSecMem&>(request).iova = kDeviceAddress;
            return 0;
        case ION_REQ_PHY_ADDR:
            static_cast<IonReqPhyAddr&>(request).phyAddr = kPhysicalAddress;
            return 0;
        case ION_REQ_IMPORT:
            return Import(static_cast<IonReqImport&>(request));
        case ION_REQ_FREE:
        case ION_REQ_UNMAP_APVA:
        case ION_REQ_UNMAP_IOVA:
        case ION_REQ_RESET_SEC_MEM:
        case ION_REQ_SYNC:
        case ION_REQ_SYNC_LOCAL:
        case ION_REQ_OPEN_SEC_TA:
        case ION_REQ_CLOSE_SEC_TA:
        case ION_REQ_UNIMPORT:
            return 0;
        default:
            return -EINVAL;
    }
}

class IdleDevice final : public PlatformIonDevice {
public:
    int32_t SendRequest(std::shared_ptr<IonRequest> request) override {
        return request ? Answer(*request) : -EINVAL;
    }
    uint8_t CanMapApva(uint64_t) override { return 1; }
    uint8_t CanMapIova(uint64_t) override { return 1; }
    uint8_t IsSecureMemUsage(uint64_t) override { return 1; }
    uint8_t CanGetPhyAddr(uint64_t) override { return 1; }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PlatformIonDevice* GetPlatformIonDevice() {
    // Never destroyed: the library may still release buffers while the process exits.
    static PlatformIonDevice* const device = new IdleDevice();
    return device;
}
