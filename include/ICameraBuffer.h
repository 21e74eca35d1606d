#pragma once

#include <cstdint>
#include <memory>

#include "CameraBufferExport.h"
#include "IBufferHandle.h"

namespace PelkCamera {

// A camera buffer as callers receive it. Getters of addresses map the memory on first use; a
// failed mapping yields a null address or 0. Statuses are 0 on success (CameraBufferTypes.h).
// The geometry setters are const: they change the shared handle, not the buffer object.
class CAMERA_BUFFER_EXPORT ICameraBuffer {
public:
    virtual uint32_t GetWidth() const = 0;
    virtual uint32_t GetHeight() const = 0;
    virtual uint64_t GetSize() const = 0;
    virtual uint32_t GetStride() const = 0;
    virtual uint32_t GetSliceHeight() const = 0;
    virtual uint64_t GetUsage() const = 0;
    virtual uint32_t GetFormat() const = 0;
    virtual int32_t GetSharedFd() const = 0;
    virtual void* GetApva() const = 0;
    virtual uint64_t GetIova(unsigned int devType, unsigned int mapSize) const = 0;
    virtual uint64_t GetIovaSize() const = 0;
    virtual uint32_t GetShareMemIova() const = 0;
    virtual uint64_t GetPhyAddr() const = 0;
    virtual uint64_t GetUOffset() const = 0;
    virtual uint64_t GetVOffset() const = 0;
    virtual uint32_t GetUStride() const = 0;
    virtual uint32_t GetVStride() const = 0;
    virtual uint32_t GetByteStride() const = 0;
    virtual uint64_t GetOffset() const = 0;
    virtual uint64_t GetSrcMemPoolSize() const = 0;
    virtual uint64_t GetNativeBufferInfo() const = 0;
    virtual uint32_t GetNativeBufferType() const = 0;
    virtual void SetWidth(unsigned int width) const = 0;
    virtual void SetHeight(unsigned int height) const = 0;
    virtual void SetUOffset(unsigned long offset) const = 0;
    virtual void SetVOffset(unsigned long offset) const = 0;
    virtual int CacheInvalidate() const = 0;
    virtual int CacheClean() const = 0;
    // `offset` counts from the start of the underlying memory, like GetOffset().
    virtual int CacheInvalidateLocal(unsigned long size, unsigned long offset) const = 0;
    virtual int LocalCacheClean(unsigned long size, unsigned long offset) const = 0;
    // One more owner of the buffer's handle.
    virtual std::shared_ptr<IBufferHandle> GetCameraHandle() = 0;
    virtual void SetSatCameraId(unsigned int id) = 0;
    virtual uint32_t GetSatCameraId() const = 0;
    virtual void SetSatBufferType(unsigned int type) = 0;
    virtual uint32_t GetSatBufferType() const = 0;
    virtual void SetBufferSource(unsigned int source) = 0;
    virtual uint8_t GetBufferSource() const = 0;
    virtual ~ICameraBuffer();
};

}  // namespace PelkCamera
