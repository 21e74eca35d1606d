#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "CameraBufferExport.h"
#include "IBufferHandle.h"

namespace PelkCamera {

// Version tag of a CameraHandle behind an IBufferHandle.
constexpr uint32_t CAMERA_HANDLE_VERSION = 0x05121314;

// Bits of CameraHandle::m_flags: what the handle holds.
constexpr uint32_t HANDLE_FLAG_CREATED = 0x01;   // made by one of the library's creation paths
constexpr uint32_t HANDLE_FLAG_APVA = 0x02;      // CPU mapping held
constexpr uint32_t HANDLE_FLAG_IOVA = 0x04;      // device mappings or secure-memory setup held
constexpr uint32_t HANDLE_FLAG_ALLOC_FD = 0x10;  // descriptor of an allocation held
constexpr uint32_t HANDLE_FLAG_EXT_FD = 0x20;    // descriptor of the second kind, set by callers
constexpr uint32_t HANDLE_FLAG_IMPORTED = 0x40;  // memory imported from a native handle

// Camera device types that own a device address space: 256 to 270.
constexpr uint32_t DEV_TYPE_DEFAULT = 256;
constexpr uint32_t DEV_TYPE_MAX = 270;

// One piece of camera buffer memory and everything the library obtained for it. Always owned
// through std::shared_ptr<CameraHandle>; the destructor gives back every platform resource that
// m_flags records and removes the handle from the handle monitor.
class CAMERA_BUFFER_EXPORT CameraHandle : public IBufferHandle {
public:
    explicit CameraHandle(std::string requestor);
    ~CameraHandle() override;

    CameraHandle(const CameraHandle&) = delete;
    CameraHandle& operator=(const CameraHandle&) = delete;

    // Makes a handle without throwing. Returns an empty pointer (and logs) when no memory is
    // left. The returned pointer owns the handle and deletes it through the virtual destructor.
    static std::shared_ptr<CameraHandle> CreateCameraHandle(std::string requestor);

    // Returns the CameraHandle behind `handle`, sharing ownership with it, or an empty pointer
    // (and logs) when `handle` is empty or not a CameraHandle.
    static std::shared_ptr<CameraHandle> Convert(std::shared_ptr<IBufferHandle> handle);

    // Records the device address of device type `devType` (256 to 270); other types are logged
    // and ignored.
    void SetIova(unsigned long iova, unsigned int devType) CAMERA_BUFFER_EXCLUDES(m_iovaMutex);

    CAMERA_BUFFER_HIDDEN unsigned int GetHandleVersion() const override;

    // A copy of m_iovaMap (maximum load factor included), taken under m_iovaMutex.
    CAMERA_BUFFER_HIDDEN std::unordered_map<unsigned int, unsigned long> GetIovaMap()
        CAMERA_BUFFER_EXCLUDES(m_iovaMutex);

    // True for a handle of the library's own making (HANDLE_FLAG_CREATED) whose descriptor was
    // never set: it still holds the default 0, and neither it nor the handle that owns its memory
    // got a descriptor from an allocation, an import or its caller's HANDLE_FLAG_EXT_FD. In a
    // process whose descriptor 0 is closed that number is whatever was opened next (another
    // buffer's memory, say), so nothing may be mapped or flushed through it.
    CAMERA_BUFFER_HIDDEN bool DescriptorUnset() const;

    // The address recorded for `devType`, 0 when there is none; taken under m_iovaMutex.
    CAMERA_BUFFER_HIDDEN unsigned long IovaOf(unsigned int devType)
        CAMERA_BUFFER_EXCLUDES(m_iovaMutex);

    uintptr_t m_apva = 0;  // base of the CPU mapping; 0 = not mapped
    uint64_t m_phyAddr = 0;
    uint32_t m_flags = 0;  // HANDLE_FLAG_* bits
    std::string m_requestor;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    uint64_t m_usage = 0;
    uint32_t m_format = 0;
    uint64_t m_offset = 0;  // window offset inside the underlying memory (split buffers)
    std::vector<uint8_t> m_extData;
    uint64_t m_size = 0;
    uint64_t m_imageSize = 0;
    uint32_t m_stride = 0;  // pixels
    uint32_t m_sliceHeight = 0;
    uint32_t m_byteStride = 0;
    uint32_t m_uStride = 0;
    uint32_t m_vStride = 0;
    uint64_t m_uOffset = 0;
    uint64_t m_vOffset = 0;
    // Guards m_iovaMap, for one map operation at a time; a leaf of the library's lock order
    // (the chart in camera_buffer/LockChart.md).
    std::mutex m_iovaMutex;
    std::unordered_map<unsigned int, unsigned long> m_iovaMap
        CAMERA_BUFFER_GUARDED_BY(m_iovaMutex);  // device type -> address
    uint64_t m_iovaSize = 0;
    uint64_t m_extIovaSize = 0;  // caller's mapping length of the last non-default device type
    int32_t m_sharedFd = 0;      // -1 once the allocator released it
    int32_t m_importId = -1;
    std::shared_ptr<IBufferHandle> m_grallocHandle;
    std::shared_ptr<CameraHandle> m_srcHandle;  // source of a split or clone; keeps it alive
    uint32_t m_shareMemIova = 0;
    uint64_t m_nativeBufferInfo = 0;
    uint32_t m_nativeBufferType = 0;
    // Serialises the first CPU, physical and device mapping requests made on this handle, so
    // that two threads asking at once make one request between them. Held across those device
    // requests; its place in the lock order: the chart in camera_buffer/LockChart.md.
    std::mutex m_firstMapMutex;
};

}  // namespace PelkCamera
