#pragma once

// The one header a caller of the camera buffer library includes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <cutils/native_handle.h>

#include "CameraBufferExport.h"
#include "CameraBufferFormats.h"
#include "CameraBufferTypes.h"
#include "CameraHandle.h"
#include "IBufferHandle.h"
#include "ICameraBuffer.h"

namespace PelkCamera {

// Exported entry points of the library. Every function may be called from any thread; none
// throws, except that StartIllegalMemDebug lets the standard thread-creation error through.
class CAMERA_BUFFER_EXPORT CameraBufferInterface {
public:
    CameraBufferInterface() = delete;

    // --- Buffers. Every producer returns a buffer owned by the caller, or an empty pointer on
    // failure (the reason is logged). `requestor` names the caller in logs and records.

    // Allocates own memory for an image and maps it into the CPU.
    static std::shared_ptr<ICameraBuffer> AllocCamBuffer(unsigned int width, unsigned int height,
                                                         unsigned int format, unsigned long usage,
                                                         std::string requestor);
    // Wraps the caller's own CameraHandle; the buffer shares its ownership.
    static std::shared_ptr<ICameraBuffer> PackCamBuffer(std::shared_ptr<IBufferHandle> handle,
                                                        std::string requestor);
    // A new buffer over the same memory and geometry; keeps the source's memory alive.
    static std::shared_ptr<ICameraBuffer> CloneCamBuffer(std::shared_ptr<ICameraBuffer> buffer,
                                                         std::string requestor);
    // A new buffer over a window of the source's memory, described by `info`.
    static std::shared_ptr<ICameraBuffer> SplitCamBuffer(std::shared_ptr<ICameraBuffer> buffer,
                                                         InputBufInfo info, std::string requestor);
    // Imports the memory of a native handle; the native handle stays the caller's.
    static std::shared_ptr<ICameraBuffer> ImportCamBuffer(const native_handle* handle,
                                                          std::string requestor);
    // Stride in pixels that an allocation of this geometry would get; 0 on failure.
    static uint32_t CalcImageStride(unsigned int width, unsigned int height, unsigned int format,
                                    unsigned long usage);
    // An empty CameraHandle with HANDLE_FLAG_CREATED, not registered with the handle monitor;
    // empty pointer on failure.
    static std::shared_ptr<IBufferHandle> CreateCamHandle(std::string requestor);
    static int OpenSecTa();
    static int CloseSecTa();

    // --- Monitoring.
    static void DumpCameraBufferInfo();
    static uint64_t GetTotalAllocSize();
    static void StartCountMemory();
    static void StopCountMemory();
    static void PrintCountMemory();
    static uint64_t GetTotalMemoryConsume();
    static void StartIllegalMemDebug(unsigned int intervalMs);
    static void StopIllegalMemDebug();
    static void AddMonitorCameraHandle(std::shared_ptr<IBufferHandle> handle,
                                       std::shared_ptr<IBufferHandle> source);
    static void AddMonitorGrallocHandle(IBufferHandle& handle, IBufferHandle& source,
                                        std::string requestor);
    static void DelMonitorGrallocHandle(IBufferHandle& handle, std::string requestor);
    static void InsertMemoryPoolHalItem(CameraMemoryItemInfo& item);
    static void DeleteMemoryPoolHalItem(CameraMemoryItemInfo& item);
    static void UpdateMemoryPoolHalItem(CameraMemoryItemInfo& item);
    static uint64_t GetMemoryPoolHalSize();
    static void SetCameraMemoryInfoPeak(CameraMemoryProcessInfo info,
                                        unsigned int captureGoingCount, unsigned int auxCount);
    // Writes the memory-information block of the last peak at `data` and returns the address
    // just past it (`data` itself when nothing was written). `info` stays the caller's and holds
    // every user and item. At most CAMERA_MEMORY_INFO_DEFAULT_CAPACITY bytes are written.
    static unsigned char* SaveCameraMemoryInfoPeakToExif(unsigned char* data,
                                                         _camera_memory_info& info,
                                                         std::string name);
    // The same within `capacity` bytes: a block that does not fit leaves out the smallest items,
    // then the smallest users, and its counts say what it holds (its sizes stay the totals).
    static unsigned char* SaveCameraMemoryInfoPeakToExif(unsigned char* data, size_t capacity,
                                                         _camera_memory_info& info,
                                                         std::string name);
    static void SetCameraState(CameraState state);
    static void SetCameraInfo(std::string packageName, unsigned int scene);
    static void SetCameraQivCapture(bool on);
    static void DumpMemoryInfo(_camera_memory_info& info, std::string name);
    static void SaveMemoryCurrent(CameraMemoryProcessInfo info, unsigned int captureGoingCount);
    static void SetCameraRelatedPid(CameraRelatedProcess owner, int pid);
    static void EnableFdtrackIfNeeded();
    // Free system memory in MB, -1 when it cannot be read.
    static int GetMeminfoMemFree();
};

}  // namespace PelkCamera
