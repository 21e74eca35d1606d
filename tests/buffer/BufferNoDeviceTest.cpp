// Without a loadable platform device library every buffer producer returns empty and the
// secure TA calls report the missing allocator. This executable is built so that no
// "libplatform_device.so" can be found.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "CameraBufferInterface.h"
#include "CameraHandle.h"
#include "LogCapture.h"

namespace {

using PelkCamera::CAMERA_BUFFER_E_MISSING;
using PelkCamera::CameraBufferInterface;

class BufferNoDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        void* device = dlopen("libplatform_device.so", RTLD_NOW);
        if (device != nullptr) {
            dlclose(device);
        }
        ASSERT_EQ(device, nullptr) << "a platform device is reachable from this process";
    }

    size_t BufferLines() const {
        return m_log.Matching("", "CameraBufferInterface").size() +
               m_log.Matching("", "CameraBuffer").size();
    }

    testsupport::LogCapture m_log;
};

TEST_F(BufferNoDeviceTest, ProducersReturnEmptyWithoutMessagesOfTheirOwn) {
    EXPECT_EQ(CameraBufferInterface::AllocCamBuffer(640, 480, 0x10D, 0x1, "alloc"), nullptr);
    // The handle itself can be made without a device; only the buffer around it cannot.
    std::shared_ptr<PelkCamera::IBufferHandle> handle =
        CameraBufferInterface::CreateCamHandle("hal");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(CameraBufferInterface::PackCamBuffer(handle, "pack"), nullptr);
    EXPECT_EQ(BufferLines(), 0U) << m_log.Dump();
}

TEST_F(BufferNoDeviceTest, DroppingAHandleDoesNotTryToLoadTheDevice) {
    std::shared_ptr<PelkCamera::IBufferHandle> handle =
        CameraBufferInterface::CreateCamHandle("hal");
    ASSERT_NE(handle, nullptr);
    m_log.Clear();
    // No allocator was ever made, so the handle holds nothing the device could take back.
    handle.reset();
    EXPECT_EQ(m_log.Matching("", "CameraBufferLoader").size(), 0U) << m_log.Dump();
    EXPECT_EQ(m_log.Matching("", "CameraBufferAllocator").size(), 0U) << m_log.Dump();
}

TEST_F(BufferNoDeviceTest, StrideQueryLogsTheMissingFactory) {
    EXPECT_EQ(CameraBufferInterface::CalcImageStride(640, 480, 0x10D, 0), 0U);
    EXPECT_EQ(m_log.Count("create buffer failed", "CameraBufferInterface"), 1U) << m_log.Dump();
}

TEST_F(BufferNoDeviceTest, SecureTaReportsTheMissingAllocator) {
    EXPECT_EQ(CameraBufferInterface::OpenSecTa(), CAMERA_BUFFER_E_MISSING);
    EXPECT_EQ(CameraBufferInterface::CloseSecTa(), CAMERA_BUFFER_E_MISSING);
    EXPECT_EQ(BufferLines(), 0U) << m_log.Dump();
}

}  // namespace
