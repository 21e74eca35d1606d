#pragma once

#include <cstddef>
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

// Bytes SaveCameraMemoryInfoPeakToExif may write when the caller gives no capacity. Image maker
// data lives in one EXIF segment of at most 64 KiB beside other entries, so a block stays well
// inside it; a block with more users and items than this holds leaves out the smallest ones.
constexpr size_t CAMERA_MEMORY_INFO_DEFAULT_CAPACITY = 32 * 1024;
// The smallest block: header, two empty pool sections and the three process records.
constexpr size_t CAMERA_MEMORY_INFO_EMPTY_SIZE = 244;

// The records below cross into image data or are exchanged with callers built elsewhere, so their
// layouts are part of the interface. None of the checked offsets lies behind a string, and a
// vector is 24 bytes in every standard library the library is built with.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(sizeof(InputBufInfo) == 56, "InputBufInfo size");
static_assert(offsetof(InputBufInfo, width) == 0, "InputBufInfo::width");
static_assert(offsetof(InputBufInfo, height) == 4, "InputBufInfo::height");
static_assert(offsetof(InputBufInfo, format) == 8, "InputBufInfo::format");
static_assert(offsetof(InputBufInfo, usage) == 16, "InputBufInfo::usage");
static_assert(offsetof(InputBufInfo, stride) == 24, "InputBufInfo::stride");
static_assert(offsetof(InputBufInfo, offset) == 32, "InputBufInfo::offset");
static_assert(offsetof(InputBufInfo, size) == 40, "InputBufInfo::size");
static_assert(offsetof(InputBufInfo, shareMemIova) == 48, "InputBufInfo::shareMemIova");

static_assert(sizeof(CameraState) == 4, "CameraState size");
static_assert(sizeof(CameraRelatedProcess) == 4, "CameraRelatedProcess size");

static_assert(sizeof(CameraRelatedProcMemInfo) == 56, "CameraRelatedProcMemInfo size");
static_assert(offsetof(CameraRelatedProcMemInfo, pid) == 0, "CameraRelatedProcMemInfo::pid");
static_assert(offsetof(CameraRelatedProcMemInfo, ionSize) == 8,
              "CameraRelatedProcMemInfo::ionSize");
static_assert(offsetof(CameraRelatedProcMemInfo, rssSize) == 16,
              "CameraRelatedProcMemInfo::rssSize");
static_assert(offsetof(CameraRelatedProcMemInfo, reserved0) == 24,
              "CameraRelatedProcMemInfo::reserved0");
static_assert(offsetof(CameraRelatedProcMemInfo, nativePss) == 32,
              "CameraRelatedProcMemInfo::nativePss");
static_assert(offsetof(CameraRelatedProcMemInfo, javaPss) == 40,
              "CameraRelatedProcMemInfo::javaPss");
static_assert(offsetof(CameraRelatedProcMemInfo, reserved1) == 48,
              "CameraRelatedProcMemInfo::reserved1");

static_assert(sizeof(CameraMemoryProcessInfo) == 12, "CameraMemoryProcessInfo size");
static_assert(offsetof(CameraMemoryProcessInfo, maxUsableSize) == 0,
              "CameraMemoryProcessInfo::maxUsableSize");
static_assert(offsetof(CameraMemoryProcessInfo, usedTotalSize) == 4,
              "CameraMemoryProcessInfo::usedTotalSize");
static_assert(offsetof(CameraMemoryProcessInfo, usedIonSize) == 8,
              "CameraMemoryProcessInfo::usedIonSize");

static_assert(sizeof(_camera_memory_item_info) == 34, "_camera_memory_item_info size");
static_assert(offsetof(_camera_memory_item_info, width) == 0, "_camera_memory_item_info::width");
static_assert(offsetof(_camera_memory_item_info, height) == 4, "_camera_memory_item_info::height");
static_assert(offsetof(_camera_memory_item_info, size) == 8, "_camera_memory_item_info::size");
static_assert(offsetof(_camera_memory_item_info, allocElapsed) == 16,
              "_camera_memory_item_info::allocElapsed");
static_assert(offsetof(_camera_memory_item_info, existTime) == 20,
              "_camera_memory_item_info::existTime");
static_assert(offsetof(_camera_memory_item_info, cameraState) == 28,
              "_camera_memory_item_info::cameraState");
static_assert(offsetof(_camera_memory_item_info, useFreq) == 29,
              "_camera_memory_item_info::useFreq");
static_assert(offsetof(_camera_memory_item_info, beingUsed) == 33,
              "_camera_memory_item_info::beingUsed");

static_assert(sizeof(_camera_memory_user_info) == 104, "_camera_memory_user_info size");
static_assert(offsetof(_camera_memory_user_info, userName) == 0,
              "_camera_memory_user_info::userName");
static_assert(offsetof(_camera_memory_user_info, userSize) == 64,
              "_camera_memory_user_info::userSize");
static_assert(offsetof(_camera_memory_user_info, memoryCnt) == 72,
              "_camera_memory_user_info::memoryCnt");
static_assert(offsetof(_camera_memory_user_info, itemInfos) == 80,
              "_camera_memory_user_info::itemInfos");

static_assert(sizeof(_camera_memory_pool_info) == 40, "_camera_memory_pool_info size");
static_assert(offsetof(_camera_memory_pool_info, poolSize) == 0,
              "_camera_memory_pool_info::poolSize");
static_assert(offsetof(_camera_memory_pool_info, poolUserCount) == 8,
              "_camera_memory_pool_info::poolUserCount");
static_assert(offsetof(_camera_memory_pool_info, userInfos) == 16,
              "_camera_memory_pool_info::userInfos");

static_assert(sizeof(_camera_memory_info) == 300, "_camera_memory_info size");
static_assert(offsetof(_camera_memory_info, infoID) == 0, "_camera_memory_info::infoID");
static_assert(offsetof(_camera_memory_info, structSize) == 8, "_camera_memory_info::structSize");
static_assert(offsetof(_camera_memory_info, maxUsableSize) == 12,
              "_camera_memory_info::maxUsableSize");
static_assert(offsetof(_camera_memory_info, usedTotalSizePeak) == 16,
              "_camera_memory_info::usedTotalSizePeak");
static_assert(offsetof(_camera_memory_info, usedIonSizePeak) == 20,
              "_camera_memory_info::usedIonSizePeak");
static_assert(offsetof(_camera_memory_info, captureGoingCount) == 24,
              "_camera_memory_info::captureGoingCount");
static_assert(offsetof(_camera_memory_info, sysFreeMem) == 28, "_camera_memory_info::sysFreeMem");
static_assert(offsetof(_camera_memory_info, scene) == 32, "_camera_memory_info::scene");
static_assert(offsetof(_camera_memory_info, memoryPeakTime) == 36,
              "_camera_memory_info::memoryPeakTime");
static_assert(offsetof(_camera_memory_info, exifTime) == 44, "_camera_memory_info::exifTime");
static_assert(offsetof(_camera_memory_info, memoryPoolQivInfo) == 52,
              "_camera_memory_info::memoryPoolQivInfo");
static_assert(offsetof(_camera_memory_info, memoryPoolHalInfo) == 92,
              "_camera_memory_info::memoryPoolHalInfo");
static_assert(offsetof(_camera_memory_info, camRelatedProcMemInfo) == 132,
              "_camera_memory_info::camRelatedProcMemInfo");
#pragma GCC diagnostic pop

}  // namespace PelkCamera
