// The allocator on the reference platform device, which counts every device-mapping request as a
// reference of its own: a mapping abandoned at the time limit gives back just its reference, also
// when the device answered an address the handle already holds. (The round trip and the other
// timed steps on this device are tests/refdevice's.)

#include <dlfcn.h>

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "CameraBufferAllocator.h"
#include "CameraBufferFormats.h"
#include "CameraBufferTypes.h"
#include "CameraHandleMonitor.h"
#include "LogCapture.h"
#include "ReferenceDeviceControl.h"

namespace {

using namespace PelkCamera;

constexpr uint32_t kFormatRgba = CAMERA_FORMAT_PIXEL32_A;
constexpr uint64_t kUsage = 0x1;
constexpr int64_t kSlowReadUs = CameraHandleMonitor::TIMEOUT_LIMIT_US + 500000;

class AllocatorReferenceDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Loaded by its path first, so the library's lookup by name finds this object.
        m_library = dlopen(REFERENCE_DEVICE_PATH, RTLD_NOW);
        ASSERT_NE(nullptr, m_library) << dlerror();
        auto get = reinterpret_cast<refdevice::GetReferenceDeviceControlFn>(
            dlsym(m_library, "GetReferenceDeviceControl"));
        ASSERT_NE(nullptr, get) << "not the reference device";
        m_control = get();
        ASSERT_NE(nullptr, m_control);
        CameraBufferAllocator::SetClockForTesting([this] {
            m_nowUs += m_stepUs.load();
            return std::chrono::system_clock::time_point(std::chrono::microseconds(m_nowUs.load()));
        });
        m_allocator = CameraBufferAllocator::Instance();
        ASSERT_TRUE(m_allocator) << m_log.Dump();
    }

    void TearDown() override {
        m_handle.reset();
        CameraBufferAllocator::SetClockForTesting(nullptr);
        if (m_control != nullptr) {
            EXPECT_TRUE(m_control->GetOutstanding().Empty()) << Describe();
        }
        if (m_library != nullptr) {
            dlclose(m_library);
        }
    }

    CameraHandle& NewHandle() {
        m_handle = CameraHandle::CreateCameraHandle("alloc-ref");
        m_handle->m_width = 256;
        m_handle->m_height = 64;
        m_handle->m_format = kFormatRgba;
        m_handle->m_usage = kUsage;
        m_handle->m_flags = HANDLE_FLAG_CREATED;
        CameraHandleMonitor::Instance()->AddMonitorCameraHandle(*m_handle, nullptr);
        return *m_handle;
    }

    // From now on every timed step lasts longer than the limit.
    void MakeEveryStepSlow() { m_stepUs = kSlowReadUs; }

    std::string Describe() const {
        const refdevice::Outstanding left = m_control->GetOutstanding();
        return "buffers " + std::to_string(left.buffers) + ", descriptors " +
               std::to_string(left.allocDescriptors) + ", cpu " + std::to_string(left.cpuMappings) +
               ", device " + std::to_string(left.DeviceMappingsTotal()) + ", secure " +
               std::to_string(left.secureMappings) + "\n" + m_log.Dump();
    }

    std::atomic<int64_t> m_nowUs{1000000};
    std::atomic<int64_t> m_stepUs{1};
    void* m_library = nullptr;
    refdevice::ReferenceDeviceControl* m_control = nullptr;
    std::shared_ptr<CameraBufferAllocator> m_allocator;
    std::shared_ptr<CameraHandle> m_handle;
    testsupport::LogCapture m_log;
};

TEST_F(AllocatorReferenceDeviceTest, SlowMappingsLeaveOnlyTheReferenceTheHandleHolds) {
    CameraHandle& handle = NewHandle();
    ASSERT_EQ(CAMERA_BUFFER_OK, m_allocator->AllocMem(handle)) << m_log.Dump();
    ASSERT_EQ(CAMERA_BUFFER_OK, m_allocator->RequestIova(handle, DEV_TYPE_DEFAULT, 0));
    MakeEveryStepSlow();

    // A new type and a repeat of the mapped one: neither leaves a reference behind.
    EXPECT_EQ(CAMERA_BUFFER_OK, m_allocator->RequestIova(handle, 261, 4096));
    EXPECT_EQ(CAMERA_BUFFER_OK, m_allocator->RequestIova(handle, DEV_TYPE_DEFAULT, 0));
    EXPECT_EQ(0U, handle.GetIovaMap().count(261));
    const refdevice::Outstanding left = m_control->GetOutstanding();
    EXPECT_EQ(0U, left.deviceMappings[261 - DEV_TYPE_DEFAULT]);
    EXPECT_EQ(1U, left.deviceMappings[0]);
    EXPECT_NE(0U, handle.GetIovaMap().at(DEV_TYPE_DEFAULT));
    // TearDown: the handle's release leaves nothing on the device.
}

}  // namespace
