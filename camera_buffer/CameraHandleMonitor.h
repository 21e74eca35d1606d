#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "CameraHandle.h"
#include "IBufferHandle.h"
#include "ThreadAnnotations.h"

namespace PelkCamera {

// Process-wide registry of the library's camera handles and of the gralloc handles callers
// associate with them, with timing and leak checks. Records are keyed by the handle's address
// and never dereference it.
class CameraHandleMonitor {
public:
    struct CameraHandleInfo {
        IBufferHandle* sourceHandle = nullptr;  // the source when it is a camera handle
        std::string sourceHandleType;           // "OwnHnd", "CloneCameraHnd" or "CloneImageBuf"
        std::string requestor;
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t stride = 0;
        uint32_t format = 0;
        uint64_t usage = 0;
        int32_t fd = 0;
        bool productFd = false;  // the handle itself obtained the descriptor
        std::unordered_map<uint32_t, uint64_t> iovaMap;
        bool productIova = false;  // the handle itself holds device mappings
        uint64_t apva = 0;
        bool productApva = false;  // the handle itself holds the CPU mapping
        uint64_t phyAddr = 0;
        bool leak = false;  // unregistered while still holding something
        uint64_t size = 0;
        uint64_t offset = 0;
        time_t createTime = 0;
        time_t dumpTime = 0;
        uint32_t elapsedAllocFd = 0;  // microseconds
        uint32_t elapsedMapApva = 0;
        uint32_t elapsedMapIova = 0;
        uint64_t allocTimeUs = 0;  // microseconds since the epoch
        uint32_t cameraQivState = 0;
    };

    struct GrallocHandleInfo {
        IBufferHandle* sourceHandle = nullptr;
        std::string sourceHandleType;  // always "CloneCameraHnd"
        std::string requestor;
        time_t createTime = 0;
        time_t dumpTime = 0;
    };

    static constexpr uint32_t TIMEOUT_LIMIT_US = 9000000;
    static constexpr size_t TIMEOUT_TEXT_SIZE = 150;

    // Never empty.
    static std::shared_ptr<CameraHandleMonitor> Instance();
    ~CameraHandleMonitor();

    void AddMonitorCameraHandle(CameraHandle& handle, std::shared_ptr<IBufferHandle> source);
    void AddOneSplitRecord(CameraHandle& handle, CameraHandle& source);
    void AddMonitorGrallocHandle(IBufferHandle& handle, IBufferHandle& source,
                                 std::string requestor);
    void AddMonitorImageAttr(CameraHandle& handle);
    void AddMonitorFd(CameraHandle& handle);
    void AddMonitorApva(CameraHandle& handle);
    void AddMonitorIova(CameraHandle& handle, uint32_t devType);
    void AddMonitorPhyAddr(CameraHandle& handle);
    void DelMonitorCameraHandle(CameraHandle& handle);
    void RemoveOneSplitSetRecord(CameraHandle& handle);
    void RemoveOneSplitRecord(CameraHandle& handle);
    void DelMonitorGrallocHandle(IBufferHandle& handle, std::string requestor);
    void DelMonitorFd(CameraHandle& handle);
    void DelMonitorApva(CameraHandle& handle);
    void DelMonitorIova(CameraHandle& handle);

    // Records the duration of a timed request ("AllocMem", "RequestApva" or "RequestIova").
    // 0: recorded; 0x80010F02: unknown handle or name; 0x80010F03: timeout text could not be
    // formatted; 0x80010F04: the request took longer than TIMEOUT_LIMIT_US.
    int CheckTime(std::string function, uint32_t elapsedUs, CameraHandle& handle);

private:
    CameraHandleMonitor() = default;
    friend class CameraHandleMonitorTestPeer;
};

}  // namespace PelkCamera
