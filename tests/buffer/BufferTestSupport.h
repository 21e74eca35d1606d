#pragma once

// Shared pieces of the buffer tests that run against the recording device.

#include <android/log.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "CameraBuffer.h"
#include "CameraBufferInterface.h"
#include "CameraHandle.h"
#include "LogCapture.h"
#include "LogText.h"
#include "RecordingDevice.h"

namespace buffertest {

using PelkCamera::CameraBufferInterface;
using PelkCamera::CameraHandle;
using PelkCamera::IBufferHandle;
using PelkCamera::ICameraBuffer;
using PelkCamera::InputBufInfo;
using testsupport::RecordingDevice;

// A one-row blob: its size is the width rounded up to whole pages, whatever the usage.
constexpr unsigned int kBlobFormat = PelkCamera::CAMERA_FORMAT_BLOB;
constexpr unsigned int kYuvFormat = PelkCamera::CAMERA_FORMAT_YUV420_SP_A;
// Bit 0x1 permits cache maintenance; 0x2 does not.
constexpr unsigned long kCachedUsage = 0x1;
constexpr unsigned long kUncachedUsage = 0x2;
constexpr unsigned long kProtectedUsage = RecordingDevice::kProtectedUsage | kCachedUsage;
constexpr uint64_t kPage = 4096;

// Every test starts on a fresh recording device, keeps the log, and ends with nothing
// outstanding on the device once the test body has dropped its buffers.
class RecordingBufferTest : public ::testing::Test {
protected:
    void SetUp() override { Device().Reset(); }
    void TearDown() override {
        EXPECT_TRUE(Device().CountOutstanding().None()) << Device().CountOutstanding() << "\n"
                                                        << m_log.Dump();
    }

    static RecordingDevice& Device() { return RecordingDevice::Instance(); }

    static std::shared_ptr<ICameraBuffer> Blob(uint64_t size, unsigned long usage = kCachedUsage,
                                               std::string requestor = "blob") {
        return CameraBufferInterface::AllocCamBuffer(static_cast<unsigned int>(size), 1,
                                                     kBlobFormat, usage, std::move(requestor));
    }

    static InputBufInfo Window(uint64_t offset, uint64_t size) {
        InputBufInfo info{};
        info.width = static_cast<uint32_t>(size);
        info.height = 1;
        info.format = kBlobFormat;
        info.usage = kCachedUsage;
        info.stride = static_cast<uint32_t>(size);
        info.offset = offset;
        info.size = size;
        info.shareMemIova = 0;
        return info;
    }

    static std::shared_ptr<CameraHandle> HandleOf(const std::shared_ptr<ICameraBuffer>& buffer) {
        return CameraHandle::Convert(buffer->GetCameraHandle());
    }

    static size_t CountOf(uint32_t type) { return Device().RequestsOfType(type).size(); }

    // Lines of `tag` at `prio` that read exactly "<method><<line>>: [CBA]<text>".
    size_t CountLogged(const std::string& tag, int prio, const std::string& method,
                       const std::string& text) const {
        return testsupport::CountLines(m_log, prio, method, testsupport::kModuleText + text, tag);
    }

    testsupport::LogCapture m_log;
};

}  // namespace buffertest
