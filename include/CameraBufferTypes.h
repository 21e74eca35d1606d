#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

namespace PelkCamera {

// Status codes returned by the library. 0 is success; callers treat any other value as a
// failure, since some operations pass the platform device's own value through.
constexpr int CAMERA_BUFFER_OK = 0;
// A required object or input is missing.
constexpr int CAMERA_BUFFER_E_MISSING = static_cast<int>(0x80010F01U);
// An argument is invalid or unsupported.
constexpr int CAMERA_BUFFER_E_INVALID = static_cast<int>(0x80010F02U);
// A platform request was refused or failed, or an internal formatting step failed.
constexpr int CAMERA_BUFFER_E_PLATFORM = static_cast<int>(0x80010F03U);
// A platform request took longer than the time limit.
constexpr int CAMERA_BUFFER_E_TIMEOUT = static_cast<int>(0x80010F04U);

// Describes a window cut out of an existing buffer (SplitCamBuffer).
struct InputBufInfo {
    uint32_t width;
    uint32_t height;
    uint32_t format;
    uint64_t usage;
    uint32_t stride;
    uint64_t offset;  // byte offset of the window inside the source buffer's memory
    uint64_t size;    // byte size of the window
    uint32_t shareMemIova;
};

// Camera states reported by the camera HAL. Each state is a single bit; 0 means no state yet.
enum CameraState : uint32_t {
    CAMERA_STATE_NONE = 0x0,
    CAMERA_STATE_OPEN = 0x1,
    CAMERA_STATE_CONFIG = 0x2,
    CAMERA_STATE_PREVIEW = 0x4,
    CAMERA_STATE_CAPTURE = 0x8,
    CAMERA_STATE_RECORD = 0x10,
    CAMERA_STATE_RECORD_CAPTURE = 0x20,
};

// Index of the camera-related processes in every array of three process records.
enum CameraRelatedProcess : uint32_t {
    RELATED_PROCESS_CAMERA_APP = 0,
    RELATED_PROCESS_CAMERA_SERVER = 1,
    RELATED_PROCESS_CAMERA_PROVIDER = 2,
    RELATED_PROCESS_COUNT = 3,
};

// Memory of one camera-related process; written byte for byte into the memory-information
// block, so the layout is fixed (56 bytes, little-endian).
struct CameraRelatedProcMemInfo {
    int32_t pid;
    uint32_t padding;  // always 0
    uint64_t ionSize;
    uint64_t rssSize;
    uint64_t reserved0;  // always 0
    uint64_t nativePss;
    uint64_t javaPss;
    uint64_t reserved1;  // always 0
};

// One memory pool item, reported by the camera HAL or made from a handle of this library.
struct CameraMemoryItemInfo {
    std::string itemName;  // "none" for items of the library's own pool
    std::string userName;
    uint64_t allocTime;     // microseconds since the epoch
    uint32_t allocElapsed;  // microseconds
    uint32_t cameraState;   // CameraState that applied to the allocation
    uint32_t width;
    uint32_t height;
    uint64_t size;  // bytes
    uint32_t useFreq;
    bool beingUsed;
    uint32_t sysFreeMem;  // MB; 0 when not sampled
    CameraRelatedProcMemInfo camRelatedProcMemInfo[RELATED_PROCESS_COUNT];
};

// Camera memory figures given with a peak (SetCameraMemoryInfoPeak), in KB.
struct CameraMemoryProcessInfo {
    uint32_t maxUsableSize;
    uint32_t usedTotalSize;
    uint32_t usedIonSize;
};

#pragma pack(push, 1)
// One item of the memory-information block; the record and the block bytes are the same.
struct _camera_memory_item_info {
    uint32_t width;
    uint32_t height;
    uint64_t size;
    uint32_t allocElapsed;
    uint64_t existTime;
    uint8_t cameraState;
    uint32_t useFreq;
    uint8_t beingUsed;
};
#pragma pack(pop)

struct _camera_memory_user_info {
    char userName[64];
    uint64_t userSize;
    uint32_t memoryCnt;
    std::vector<_camera_memory_item_info> itemInfos;
};

struct _camera_memory_pool_info {
    uint64_t poolSize;  // MB
    uint32_t poolUserCount;
    std::vector<_camera_memory_user_info> userInfos;
};

#pragma pack(push, 4)
// The memory-information block as assembled for the caller (tag "qCaMmEm"). The caller owns it.
struct _camera_memory_info {
    char infoID[8];
    uint32_t structSize;
    uint32_t maxUsableSize;      // MB
    uint32_t usedTotalSizePeak;  // MB
    uint32_t usedIonSizePeak;    // MB
    uint32_t captureGoingCount;
    uint32_t sysFreeMem;  // MB
    uint32_t scene;
    uint64_t memoryPeakTime;  // microseconds since the epoch
    uint64_t exifTime;        // microseconds since the epoch
    _camera_memory_pool_info memoryPoolQivInfo;
    _camera_memory_pool_info memoryPoolHalInfo;
    CameraRelatedProcMemInfo camRelatedProcMemInfo[RELATED_PROCESS_COUNT];
};
#pragma pack(pop)

}  // namespace PelkCamera
