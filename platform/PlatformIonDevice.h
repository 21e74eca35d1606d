#pragma once

// The platform memory device that the vendor library "libplatform_device.so" supplies through its
// entry point "GetPlatformIonDevice", and the request records the library sends to it. Layouts
// are the device's (64-bit, little-endian) and are checked below.

#include <cstdint>
#include <memory>
#include <string>

#include "LayoutCheck.h"

struct native_handle;

namespace PelkCamera {

class CameraHandle;

enum IonRequestType : uint32_t {
    ION_REQ_ALLOC = 1,
    ION_REQ_FREE = 2,
    ION_REQ_MAP_APVA = 3,
    ION_REQ_UNMAP_APVA = 4,
    ION_REQ_MAP_IOVA = 5,
    ION_REQ_SET_SEC_MEM = 6,
    ION_REQ_UNMAP_IOVA = 7,
    ION_REQ_PHY_ADDR = 8,
    ION_REQ_RESET_SEC_MEM = 9,
    ION_REQ_SYNC = 10,
    ION_REQ_SYNC_LOCAL = 11,
    ION_REQ_OPEN_SEC_TA = 12,
    ION_REQ_CLOSE_SEC_TA = 13,
    ION_REQ_IMPORT = 14,
    ION_REQ_UNIMPORT = 15,
};

// Cache operations of IonReqSync and IonReqSyncLocal.
enum IonSyncOp : uint32_t {
    ION_SYNC_CLEAN = 1,
    ION_SYNC_INVALIDATE = 2,
};

// Base of every request. Fields marked "out" are written by the device and valid only when
// SendRequest returned 0.
struct IonRequest {
    explicit IonRequest(uint32_t requestType) : type(requestType) {}
    virtual ~IonRequest() = default;
    uint32_t type;
};

struct IonReqAlloc : IonRequest {
    IonReqAlloc() : IonRequest(ION_REQ_ALLOC) {}
    int32_t fd = -1;  // out: descriptor of the new memory
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t format = 0;
    uint64_t size = 0;
    uint64_t usage = 0;
    CameraHandle* handle = nullptr;  // the handle being filled
    std::string requestor;
};

struct IonReqFree : IonRequest {
    IonReqFree() : IonRequest(ION_REQ_FREE) {}
    int32_t fd = -1;
    uint8_t isAllocFd = 0;  // 1: descriptor of an allocation; 0: the other descriptor kind
    uint64_t usage = 0;
};

struct IonReqMapApva : IonRequest {
    IonReqMapApva() : IonRequest(ION_REQ_MAP_APVA) {}
    int32_t fd = -1;
    uint64_t size = 0;
    uint64_t apva = 0;  // out: CPU address of the mapping
    uint64_t usage = 0;
    std::string requestor;
};

struct IonReqUnMapApva : IonRequest {
    IonReqUnMapApva() : IonRequest(ION_REQ_UNMAP_APVA) {}
    int32_t fd = -1;
    uint64_t size = 0;
    uint64_t apva = 0;
    uint64_t usage = 0;
};

struct IonReqMapIova : IonRequest {
    IonReqMapIova() : IonRequest(ION_REQ_MAP_IOVA) {}
    int32_t fd = -1;
    uint64_t usage = 0;
    uint64_t iova = 0;      // in: address recorded for the default device; out: device address
    uint64_t iovaSize = 0;  // in: recorded mapping size; out: mapping size
    uint32_t devType = 0;
    uint64_t mapSize = 0;
};

struct IonReqSetSecMem : IonRequest {
    IonReqSetSecMem() : IonRequest(ION_REQ_SET_SEC_MEM) {}
    int32_t fd = -1;
    uint64_t usage = 0;
    uint64_t size = 0;
    uint64_t iova = 0;  // in/out: device address of the secure memory
};

struct IonReqUnMapIova : IonRequest {
    IonReqUnMapIova() : IonRequest(ION_REQ_UNMAP_IOVA) {}
    int32_t fd = -1;
    uint64_t iova = 0;
    uint64_t size = 0;
    uint32_t devType = 0;
};

struct IonReqPhyAddr : IonRequest {
    IonReqPhyAddr() : IonRequest(ION_REQ_PHY_ADDR) {}
    int32_t fd = -1;
    uint64_t phyAddr = 0;  // out
};

struct IonReqResetSecMem : IonRequest {
    IonReqResetSecMem() : IonRequest(ION_REQ_RESET_SEC_MEM) {}
    int32_t fd = -1;
    uint64_t usage = 0;
    uint64_t size = 0;
    uint64_t iova = 0;
};

struct IonReqSync : IonRequest {
    IonReqSync() : IonRequest(ION_REQ_SYNC) {}
    int32_t fd = -1;
    uint64_t size = 0;
    uint64_t apva = 0;
    uint32_t op = 0;  // IonSyncOp
};

struct IonReqSyncLocal : IonRequest {
    IonReqSyncLocal() : IonRequest(ION_REQ_SYNC_LOCAL) {}
    int32_t fd = -1;
    uint64_t length = 0;
    uint64_t apva = 0;
    uint32_t op = 0;      // IonSyncOp
    uint64_t offset = 0;  // from the start of the whole underlying memory
};

struct IonReqOpenSecTa : IonRequest {
    IonReqOpenSecTa() : IonRequest(ION_REQ_OPEN_SEC_TA) {}
    uint32_t action = 0;
};

struct IonReqCloseSecTa : IonRequest {
    IonReqCloseSecTa() : IonRequest(ION_REQ_CLOSE_SEC_TA) {}
    uint32_t action = 1;
};

struct IonReqImport : IonRequest {
    IonReqImport() : IonRequest(ION_REQ_IMPORT) {}
    const native_handle* nativeHandle = nullptr;
    uint32_t width = 0;  // out, like every field below
    uint32_t height = 0;
    uint32_t stride = 0;
    uint64_t size = 0;
    uint32_t format = 0;
    uint64_t usage = 0;
    int32_t importId = -1;
    int32_t fd = 0;
    uint64_t apva = 0;
    uint64_t phyAddr = 0;
    uint64_t iova = 0;  // address for the default device
};

struct IonReqUnImport : IonRequest {
    IonReqUnImport() : IonRequest(ION_REQ_UNIMPORT) {}
    int32_t importId = -1;
    int32_t fd = -1;
    uint64_t apva = 0;
    uint64_t size = 0;
};

// The device as the library calls it, through these virtual slots in this order. Slots 1 and 2
// (the destructor) are never called: the device belongs to its library.
class PlatformIonDevice {
public:
    // 0: done, the out fields are valid; anything else: failed.
    virtual int32_t SendRequest(std::shared_ptr<IonRequest> request) = 0;
    virtual ~PlatformIonDevice() = default;
    // Usage queries answer one byte, of which bit 0 says yes. A device library built elsewhere
    // may leave other bits set, so the library reads bit 0 alone; the byte travels back as a
    // bool answer of such a library does.
    virtual uint8_t CanMapApva(uint64_t usage) = 0;
    virtual uint8_t CanMapIova(uint64_t usage) = 0;
    virtual uint8_t IsSecureMemUsage(uint64_t usage) = 0;
    virtual uint8_t CanGetPhyAddr(uint64_t usage) = 0;
};

// The entry point "GetPlatformIonDevice" of the device library. Returns null on failure.
using GetPlatformIonDeviceFn = PlatformIonDevice* (*)();

CB_LAYOUT_CHECKS_BEGIN
CB_ASSERT_OFFSET(IonRequest, type, 8);
static_assert(sizeof(IonRequest) == 16, "IonRequest size");

CB_ASSERT_OFFSET(IonReqAlloc, fd, 12);
CB_ASSERT_OFFSET(IonReqAlloc, width, 16);
CB_ASSERT_OFFSET(IonReqAlloc, height, 20);
CB_ASSERT_OFFSET(IonReqAlloc, format, 24);
CB_ASSERT_OFFSET(IonReqAlloc, size, 32);
CB_ASSERT_OFFSET(IonReqAlloc, usage, 40);
CB_ASSERT_OFFSET(IonReqAlloc, handle, 48);
CB_ASSERT_OFFSET(IonReqAlloc, requestor, 56);
CB_ASSERT_DEVICE_SIZE(IonReqAlloc, 80);

CB_ASSERT_OFFSET(IonReqFree, fd, 12);
CB_ASSERT_OFFSET(IonReqFree, isAllocFd, 16);
CB_ASSERT_OFFSET(IonReqFree, usage, 24);
static_assert(sizeof(IonReqFree) == 32, "IonReqFree size");

CB_ASSERT_OFFSET(IonReqMapApva, fd, 12);
CB_ASSERT_OFFSET(IonReqMapApva, size, 16);
CB_ASSERT_OFFSET(IonReqMapApva, apva, 24);
CB_ASSERT_OFFSET(IonReqMapApva, usage, 32);
CB_ASSERT_OFFSET(IonReqMapApva, requestor, 40);
CB_ASSERT_DEVICE_SIZE(IonReqMapApva, 64);

CB_ASSERT_OFFSET(IonReqUnMapApva, fd, 12);
CB_ASSERT_OFFSET(IonReqUnMapApva, size, 16);
CB_ASSERT_OFFSET(IonReqUnMapApva, apva, 24);
CB_ASSERT_OFFSET(IonReqUnMapApva, usage, 32);
static_assert(sizeof(IonReqUnMapApva) == 40, "IonReqUnMapApva size");

CB_ASSERT_OFFSET(IonReqMapIova, fd, 12);
CB_ASSERT_OFFSET(IonReqMapIova, usage, 16);
CB_ASSERT_OFFSET(IonReqMapIova, iova, 24);
CB_ASSERT_OFFSET(IonReqMapIova, iovaSize, 32);
CB_ASSERT_OFFSET(IonReqMapIova, devType, 40);
CB_ASSERT_OFFSET(IonReqMapIova, mapSize, 48);
static_assert(sizeof(IonReqMapIova) == 56, "IonReqMapIova size");

CB_ASSERT_OFFSET(IonReqSetSecMem, fd, 12);
CB_ASSERT_OFFSET(IonReqSetSecMem, usage, 16);
CB_ASSERT_OFFSET(IonReqSetSecMem, size, 24);
CB_ASSERT_OFFSET(IonReqSetSecMem, iova, 32);
static_assert(sizeof(IonReqSetSecMem) == 40, "IonReqSetSecMem size");

CB_ASSERT_OFFSET(IonReqUnMapIova, fd, 12);
CB_ASSERT_OFFSET(IonReqUnMapIova, iova, 16);
CB_ASSERT_OFFSET(IonReqUnMapIova, size, 24);
CB_ASSERT_OFFSET(IonReqUnMapIova, devType, 32);
static_assert(sizeof(IonReqUnMapIova) == 40, "IonReqUnMapIova size");

CB_ASSERT_OFFSET(IonReqPhyAddr, fd, 12);
CB_ASSERT_OFFSET(IonReqPhyAddr, phyAddr, 16);
static_assert(sizeof(IonReqPhyAddr) == 24, "IonReqPhyAddr size");

CB_ASSERT_OFFSET(IonReqResetSecMem, fd, 12);
CB_ASSERT_OFFSET(IonReqResetSecMem, usage, 16);
CB_ASSERT_OFFSET(IonReqResetSecMem, size, 24);
CB_ASSERT_OFFSET(IonReqResetSecMem, iova, 32);
static_assert(sizeof(IonReqResetSecMem) == 40, "IonReqResetSecMem size");

CB_ASSERT_OFFSET(IonReqSync, fd, 12);
CB_ASSERT_OFFSET(IonReqSync, size, 16);
CB_ASSERT_OFFSET(IonReqSync, apva, 24);
CB_ASSERT_OFFSET(IonReqSync, op, 32);
static_assert(sizeof(IonReqSync) == 40, "IonReqSync size");

CB_ASSERT_OFFSET(IonReqSyncLocal, fd, 12);
CB_ASSERT_OFFSET(IonReqSyncLocal, length, 16);
CB_ASSERT_OFFSET(IonReqSyncLocal, apva, 24);
CB_ASSERT_OFFSET(IonReqSyncLocal, op, 32);
CB_ASSERT_OFFSET(IonReqSyncLocal, offset, 40);
static_assert(sizeof(IonReqSyncLocal) == 48, "IonReqSyncLocal size");

CB_ASSERT_OFFSET(IonReqOpenSecTa, action, 12);
static_assert(sizeof(IonReqOpenSecTa) == 16, "IonReqOpenSecTa size");
CB_ASSERT_OFFSET(IonReqCloseSecTa, action, 12);
static_assert(sizeof(IonReqCloseSecTa) == 16, "IonReqCloseSecTa size");

CB_ASSERT_OFFSET(IonReqImport, nativeHandle, 16);
CB_ASSERT_OFFSET(IonReqImport, width, 24);
CB_ASSERT_OFFSET(IonReqImport, height, 28);
CB_ASSERT_OFFSET(IonReqImport, stride, 32);
CB_ASSERT_OFFSET(IonReqImport, size, 40);
CB_ASSERT_OFFSET(IonReqImport, format, 48);
CB_ASSERT_OFFSET(IonReqImport, usage, 56);
CB_ASSERT_OFFSET(IonReqImport, importId, 64);
CB_ASSERT_OFFSET(IonReqImport, fd, 68);
CB_ASSERT_OFFSET(IonReqImport, apva, 72);
CB_ASSERT_OFFSET(IonReqImport, phyAddr, 80);
CB_ASSERT_OFFSET(IonReqImport, iova, 88);
static_assert(sizeof(IonReqImport) == 96, "IonReqImport size");

CB_ASSERT_OFFSET(IonReqUnImport, importId, 12);
CB_ASSERT_OFFSET(IonReqUnImport, fd, 16);
CB_ASSERT_OFFSET(IonReqUnImport, apva, 24);
CB_ASSERT_OFFSET(IonReqUnImport, size, 32);
static_assert(sizeof(IonReqUnImport) == 40, "IonReqUnImport size");
CB_LAYOUT_CHECKS_END

}  // namespace PelkCamera

extern "C" PelkCamera::PlatformIonDevice* GetPlatformIonDevice();
