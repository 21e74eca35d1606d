#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <cutils/native_handle.h>

#include "CameraBufferTypes.h"
#include "CameraHandle.h"
#include "ICameraBuffer.h"
#include "Mutex.h"
#include "ThreadAnnotations.h"

// Lock order of the library: the one chart is camera_buffer/LockChart.md.

namespace PelkCamera {

class CameraBufferAllocator;
class CameraHandleMonitor;

// The only implementation of ICameraBuffer: a thin object around a shared CameraHandle. A
// creation path runs once on a fresh object; on failure the object is dropped and the handle's
// destructor gives back whatever the path obtained.
//
// First-use mappings of one handle (CPU address, physical address, device addresses and the
// device mapping size) are requested under that handle's m_firstMapMutex, so concurrent first
// calls make one request between them; a CPU address already known is read without a lock
// (HandleAtomics.h). A derived buffer's device addresses live on the handle that owns the memory
// and are requested there under s_srcIovaMutex (order: camera_buffer/LockChart.md).
class CameraBuffer : public ICameraBuffer {
public:
    static constexpr uint8_t BUFFER_TYPE_NONE = 0xFF;
    static constexpr uint8_t BUFFER_TYPE_PACK = 1;
    static constexpr uint8_t BUFFER_TYPE_SHARE = 2;
    static constexpr uint8_t BUFFER_TYPE_OWN = 3;
    static constexpr uint8_t BUFFER_TYPE_IMPORT = 4;

    // Empty when no memory is left (logged) or the allocator or the handle monitor is missing.
    static std::shared_ptr<CameraBuffer> CreateCameraBuffer(std::string requestor);

    int AllocBufferOwnData(unsigned int width, unsigned int height, unsigned int format,
                           unsigned long usage);
    // Stride in pixels, 0 on failure. Allocates no memory.
    unsigned int CalcImageStride(unsigned int width, unsigned int height, unsigned int format,
                                 unsigned long usage);
    // The same for a buffer of `requestor`, with no buffer of its own.
    static unsigned int CalcImageStride(unsigned int width, unsigned int height,
                                        unsigned int format, unsigned long usage,
                                        const char* requestor);
    int ImportBuffer(const native_handle* handle);
    int AllocBufferNone(std::shared_ptr<IBufferHandle> handle);
    int CloneBufferHandle(std::shared_ptr<ICameraBuffer> source);
    // The window [info.offset, info.offset + info.size) counts from the start of the underlying
    // memory and must lie inside the source's own window.
    int AllocBufferShare(std::shared_ptr<ICameraBuffer> source, InputBufInfo info);

    uint32_t GetWidth() const override;
    uint32_t GetHeight() const override;
    uint64_t GetSize() const override;
    uint32_t GetStride() const override;
    uint32_t GetSliceHeight() const override;
    uint64_t GetUsage() const override;
    uint32_t GetFormat() const override;
    int32_t GetSharedFd() const override;
    void* GetApva() const override;
    uint64_t GetIova(unsigned int devType, unsigned int mapSize) const override;
    uint64_t GetIovaSize() const override;
    uint32_t GetShareMemIova() const override;
    uint64_t GetPhyAddr() const override;
    uint64_t GetUOffset() const override;
    uint64_t GetVOffset() const override;
    uint32_t GetUStride() const override;
    uint32_t GetVStride() const override;
    uint32_t GetByteStride() const override;
    uint64_t GetOffset() const override;
    uint64_t GetSrcMemPoolSize() const override;
    uint64_t GetNativeBufferInfo() const override;
    uint32_t GetNativeBufferType() const override;
    void SetWidth(unsigned int width) const override;
    void SetHeight(unsigned int height) const override;
    void SetUOffset(unsigned long offset) const override;
    void SetVOffset(unsigned long offset) const override;
    int CacheInvalidate() const override;
    int CacheClean() const override;
    int CacheInvalidateLocal(unsigned long size, unsigned long offset) const override;
    int LocalCacheClean(unsigned long size, unsigned long offset) const override;
    std::shared_ptr<IBufferHandle> GetCameraHandle() override;
    void SetSatCameraId(unsigned int id) override;
    uint32_t GetSatCameraId() const override;
    void SetSatBufferType(unsigned int type) override;
    uint32_t GetSatBufferType() const override;
    void SetBufferSource(unsigned int source) override;
    uint8_t GetBufferSource() const override;
    ~CameraBuffer() override;

private:
    explicit CameraBuffer(std::string requestor);
    // Whether whole-buffer cache calls must be limited to this buffer's window.
    bool CoversWindowOnly() const;

    // A new handle for this buffer that describes the memory of `source` without owning any of
    // it; the geometry is left for the caller. Empty when the handle cannot be made.
    std::shared_ptr<CameraHandle> NewDerivedHandle(const std::shared_ptr<CameraHandle>& source);
    // Registers the derived m_handle, marks the buffer shared and returns its CPU address, which
    // maps the window when the source had none.
    void* FinishDerivation(const std::shared_ptr<CameraHandle>& source);
    bool CacheAllowed() const;
    bool RangeInWindow(unsigned long size, unsigned long offset) const;

    // Device address and default mapping size of `owner`, the handle that owns a derived buffer's
    // memory, requested there when it has none.
    static uint64_t OwnerIova(const CameraBufferAllocator& allocator, CameraHandle& owner,
                              unsigned int devType, unsigned int mapSize) REQUIRES(s_srcIovaMutex);
    static uint64_t OwnerIovaSize(const CameraBufferAllocator& allocator, CameraHandle& owner)
        REQUIRES(s_srcIovaMutex);

    // Serialises the look-up-then-request of every device address that a derived buffer asks of
    // the handle owning its memory and finds missing, so that the windows of one allocation share
    // one mapping per device type; an address already there is read without it. Library-wide;
    // outermost lock of camera_buffer/LockChart.md.
    static base::Mutex s_srcIovaMutex;

    // The handle that owns the memory, for a buffer that derived its handle (a window or a
    // clone), taken once at derivation: its device addresses are the buffer's. m_handle's chain
    // of sources keeps it alive; null for every other buffer.
    CameraHandle* OwnerOfMemory() const;

    std::shared_ptr<CameraHandle> m_handle;
    CameraHandle* m_memoryOwner = nullptr;
    uint8_t m_bufferType = BUFFER_TYPE_NONE;
    uint32_t m_satCameraId = 0;
    uint32_t m_satBufferType = 0;
    uint8_t m_bufferSource = 0xFF;
    std::string m_requestor;
    std::shared_ptr<CameraBufferAllocator> m_allocator;
    std::shared_ptr<CameraHandleMonitor> m_monitor;
};

}  // namespace PelkCamera
