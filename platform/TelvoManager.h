/*
 * Carries reports of memory overuse and slow allocation from the code that detects them to the
 * monitoring service. A sender fills a record, wraps a copy of it in a WrapperEvent whose template
 * number names the event kind, and passes that as a shared TelvoEventBase to the one TelvoManager.
 * The base class exposes only the number, so whoever reads the event must derive the matching
 * record type from it. The checks at the end tie the records to fixed offsets, so moving or
 * resizing a checked field stops the build.
 */
#pragma once

// The device's event-monitoring client and the fault records it sends. Record layouts are fixed
// by the monitoring service and are checked below on the device's string layout.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "LayoutCheck.h"

namespace pelk {

enum TelvoEvent : int {
    TELVO_MEMORY_EXCEED_THRESHOLD = 28,
    TELVO_MEMORY_ALLOC_TIMEOUT = 29,
};

// On the device the string takes 24 bytes and the seven 4-byte fields 28, which makes 52; the
// string's 8-byte alignment rounds the record up to 56.
struct ProcessMemInfo {
    std::string name;
    int32_t pid = 0;
    uint32_t ionSize = 0;  // MB, like the five values after it
    uint32_t rssSize = 0;
    uint32_t reserved0 = 0;
    uint32_t nativePss = 0;
    uint32_t javaPss = 0;
    uint32_t reserved1 = 0;
};

struct AllocInfo {
    std::string name;
    // The cut drops the high bits, so an allocation of 5 GiB would be recorded as 1 GiB.
    uint32_t size = 0;          // bytes, cut to 32 bits
    uint32_t allocElapsed = 0;  // microseconds
    uint64_t allocTime = 0;     // microseconds since the epoch
    uint32_t sysFreeMem = 0;    // MB
    std::vector<ProcessMemInfo> procMemInfo;
};

struct telvoMemoryExceedThreshold {
    uint32_t maxUsable = 0;  // MB
    uint32_t maxUsed = 0;    // MB
    std::vector<ProcessMemInfo> procMemInfo;
    uint32_t sysFreeMem = 0;  // MB
    uint32_t goingCnt = 0;
    std::string jpeg;
    uint32_t scene = 0;
    // Fills bytes 68 to 80 on the device, which is what puts trigEventId at 80.
    uint32_t reserved[3] = {0, 0, 0};
    int32_t trigEventId = 0;
    uint32_t reserved1 = 0;
    uint64_t peakTime = 0;  // microseconds since the epoch
    std::string time;
};

struct telvoMemoryAllocTimeout {
    std::string package;
    uint32_t scene = 0;
    uint32_t state = 0;
    uint32_t reserved0 = 0;
    uint32_t isQiv = 0;
    int32_t trigEventId = 0;
    uint32_t reserved1 = 0;
    uint32_t timeoutCnt = 0;
    std::vector<AllocInfo> allocInfos;
    uint64_t checkTime = 0;       // microseconds since the epoch
    uint64_t stateStartTime = 0;  // microseconds since the epoch
    std::string time;
};

class TelvoEventBase {
public:
    // Declared ahead of the destructor so that it takes the first virtual slot; swapping the two
    // would change the table that separately built code calls through.
    virtual int getInnerID() const = 0;
    virtual ~TelvoEventBase() = default;
};

// An event of kind N carrying a copy of a record of type T.
template <int N, typename T>
class WrapperEvent : public TelvoEventBase {
public:
    // The event owns its copy, so the caller may change or destroy its record as soon as the
    // constructor returns.
    explicit WrapperEvent(const T& record) : m_record(record) {}
    int getInnerID() const override { return N; }
    const T& GetRecord() const { return m_record; }

private:
    T m_record;
};

class TelvoManager {
public:
    static TelvoManager& GetInstance();
    // Sends one event to the monitoring service.
    int reportMsgImpl(std::shared_ptr<TelvoEventBase> event);

private:
    TelvoManager() = default;
};

CB_LAYOUT_CHECKS_BEGIN
CB_ASSERT_OFFSET(ProcessMemInfo, name, 0);
CB_ASSERT_DEVICE_OFFSET(ProcessMemInfo, pid, 24);
CB_ASSERT_DEVICE_OFFSET(ProcessMemInfo, ionSize, 28);
CB_ASSERT_DEVICE_OFFSET(ProcessMemInfo, rssSize, 32);
CB_ASSERT_DEVICE_OFFSET(ProcessMemInfo, reserved0, 36);
CB_ASSERT_DEVICE_OFFSET(ProcessMemInfo, nativePss, 40);
CB_ASSERT_DEVICE_OFFSET(ProcessMemInfo, javaPss, 44);
CB_ASSERT_DEVICE_OFFSET(ProcessMemInfo, reserved1, 48);
CB_ASSERT_DEVICE_SIZE(ProcessMemInfo, 56);

CB_ASSERT_OFFSET(AllocInfo, name, 0);
CB_ASSERT_DEVICE_OFFSET(AllocInfo, size, 24);
CB_ASSERT_DEVICE_OFFSET(AllocInfo, allocElapsed, 28);
CB_ASSERT_DEVICE_OFFSET(AllocInfo, allocTime, 32);
CB_ASSERT_DEVICE_OFFSET(AllocInfo, sysFreeMem, 40);
CB_ASSERT_DEVICE_OFFSET(AllocInfo, procMemInfo, 48);
CB_ASSERT_DEVICE_SIZE(AllocInfo, 72);

CB_ASSERT_OFFSET(telvoMemoryExceedThreshold, maxUsable, 0);
CB_ASSERT_OFFSET(telvoMemoryExceedThreshold, maxUsed, 4);
CB_ASSERT_OFFSET(telvoMemoryExceedThreshold, procMemInfo, 8);
CB_ASSERT_OFFSET(telvoMemoryExceedThreshold, sysFreeMem, 32);
CB_ASSERT_OFFSET(telvoMemoryExceedThreshold, goingCnt, 36);
// The checks up to here hold on every layout, because only integers and a vector come before; the
// fields after this string need the device-only check.
CB_ASSERT_OFFSET(telvoMemoryExceedThreshold, jpeg, 40);
CB_ASSERT_DEVICE_OFFSET(telvoMemoryExceedThreshold, scene, 64);
CB_ASSERT_DEVICE_OFFSET(telvoMemoryExceedThreshold, trigEventId, 80);
CB_ASSERT_DEVICE_OFFSET(telvoMemoryExceedThreshold, peakTime, 88);
CB_ASSERT_DEVICE_OFFSET(telvoMemoryExceedThreshold, time, 96);
CB_ASSERT_DEVICE_SIZE(telvoMemoryExceedThreshold, 120);

CB_ASSERT_OFFSET(telvoMemoryAllocTimeout, package, 0);
CB_ASSERT_DEVICE_OFFSET(telvoMemoryAllocTimeout, scene, 24);
CB_ASSERT_DEVICE_OFFSET(telvoMemoryAllocTimeout, state, 28);
CB_ASSERT_DEVICE_OFFSET(telvoMemoryAllocTimeout, isQiv, 36);
CB_ASSERT_DEVICE_OFFSET(telvoMemoryAllocTimeout, trigEventId, 40);
CB_ASSERT_DEVICE_OFFSET(telvoMemoryAllocTimeout, timeoutCnt, 48);
// The count before it ends at byte 52, and the vector's 8-byte alignment moves it to 56.
CB_ASSERT_DEVICE_OFFSET(telvoMemoryAllocTimeout, allocInfos, 56);
CB_ASSERT_DEVICE_OFFSET(telvoMemoryAllocTimeout, checkTime, 80);
CB_ASSERT_DEVICE_OFFSET(telvoMemoryAllocTimeout, stateStartTime, 88);
CB_ASSERT_DEVICE_OFFSET(telvoMemoryAllocTimeout, time, 96);
CB_ASSERT_DEVICE_SIZE(telvoMemoryAllocTimeout, 120);
CB_LAYOUT_CHECKS_END

}  // namespace pelk
