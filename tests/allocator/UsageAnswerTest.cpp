// The device's usage queries count by bit 0 of their answer alone: a device that answers 2 says
// no, one that answers 3 says yes, wherever the allocator asks.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "ByteAnswerDevice.h"
#include "CameraBufferAllocatorTestPeer.h"
#include "CameraBufferFormats.h"
#include "CameraBufferTypes.h"
#include "CameraHandleMonitor.h"
#include "RecordingDevice.h"

namespace {

using namespace PelkCamera;
using allocatortest::ByteAnswerDevice;
using allocatortest::SetByteAnswer;
using testsupport::Query;
using testsupport::RecordingDevice;

constexpr uint64_t kUsage = 0x3;

RecordingDevice& Recorder() {
    return RecordingDevice::Instance();
}

// Answers of the four queries, in the order of Query.
using Answers = std::array<uint8_t, 4>;

// Answers are paired with queries by position, so this list and the order used in every Answers
// value must change together.
void SetAnswers(const Answers& answers) {
    const Query queries[] = {Query::CanMapApva, Query::CanMapIova, Query::IsSecureMemUsage,
                             Query::CanGetPhyAddr};
    for (size_t i = 0; i < answers.size(); ++i) {
        SetByteAnswer(queries[i], answers[i]);
    }
}

// CPU map, device map and physical address allowed; not secure.
constexpr Answers kPlainAnswers = {1, 1, 0, 1};

class UsageAnswerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Recorder().Reset();
        // Plain answers are set before the allocator exists and again at the start of each case,
        // so that no case depends on what the previous one left behind.
        SetAnswers(kPlainAnswers);
        m_allocator = CameraBufferAllocatorTestPeer::Over(m_device);
        ASSERT_TRUE(m_allocator);
    }

    void TearDown() override {
        // A case stopped by an ASSERT never reaches its own release, so its handle may still hold
        // memory here. Releasing through m_allocator has to come before the handles are dropped
        // and the recorder is reset.
        for (const auto& handle : m_handles) {
            m_allocator->ReleaseResource(*handle);
        }
        m_handles.clear();
        Recorder().Reset();
    }

    // A registered handle as the creation paths leave it before the allocator runs.
    CameraHandle& NewHandle() {
        auto handle = CameraHandle::CreateCameraHandle("answer-test");
        handle->m_width = 64;
        handle->m_height = 16;
        handle->m_format = CAMERA_FORMAT_PIXEL32_A;
        handle->m_usage = kUsage;
        handle->m_flags = HANDLE_FLAG_CREATED;
        CameraHandleMonitor::Instance()->AddMonitorCameraHandle(*handle, nullptr);
        // The vector shares ownership, which keeps the returned reference valid after the local
        // pointer is gone, until TearDown clears the vector.
        m_handles.push_back(handle);
        return *handle;
    }

    // Members are destroyed in reverse order, so the device, declared first, outlives the
    // allocator built over it.
    ByteAnswerDevice m_device;
    std::shared_ptr<CameraBufferAllocator> m_allocator;
    std::vector<std::shared_ptr<CameraHandle>> m_handles;
};

TEST_F(UsageAnswerTest, EachQueryCountsBitZeroOnly) {
    using Call = std::function<int(const CameraBufferAllocator&, CameraHandle&)>;
    const Call allocate = [](const CameraBufferAllocator& a, CameraHandle& h) {
        return a.AllocMem(h);
    };
    const Call physical = [](const CameraBufferAllocator& a, CameraHandle& h) {
        return a.RequestPhyAddr(h);
    };
    const Call deviceMap = [](const CameraBufferAllocator& a, CameraHandle& h) {
        return a.RequestIova(h, 257, 4096);
    };
    struct Case {
        const char* name;
        Answers answers;
        bool allocateFirst;  // the call works on memory allocated beforehand
        Call call;
        int status;
        std::vector<uint32_t> types;  // what the call sent
    };
    // In binary, 2 is 10 and 3 is 11, so only 3 has bit 0 set. With a CPU map answer of 2 the
    // memory is allocated, the mapping is refused and the memory is given back: ALLOC, FREE. With
    // 3 the mapping follows: ALLOC, MAP_APVA. The secure memory rows answer 0 for the device map,
    // so that the outcome of RequestIova hangs on the secure answer alone.
    const Case cases[] = {
        {"cpu map, 2",
         {2, 1, 0, 1},
         false,
         allocate,
         CAMERA_BUFFER_E_PLATFORM,
         {ION_REQ_ALLOC, ION_REQ_FREE}},
        {"cpu map, 3",
         {3, 1, 0, 1},
         false,
         allocate,
         CAMERA_BUFFER_OK,
         {ION_REQ_ALLOC, ION_REQ_MAP_APVA}},
        {"physical address, 2", {1, 1, 0, 2}, true, physical, CAMERA_BUFFER_E_PLATFORM, {}},
        {"physical address, 3", {1, 1, 0, 3}, true, physical, CAMERA_BUFFER_OK, {ION_REQ_PHY_ADDR}},
        {"device map, 2", {1, 2, 0, 1}, true, deviceMap, CAMERA_BUFFER_E_PLATFORM, {}},
        {"device map, 3", {1, 3, 0, 1}, true, deviceMap, CAMERA_BUFFER_OK, {ION_REQ_MAP_IOVA}},
        {"secure memory, 2", {1, 0, 2, 1}, true, deviceMap, CAMERA_BUFFER_E_PLATFORM, {}},
        {"secure memory, 3",
         {1, 0, 3, 1},
         true,
         deviceMap,
         CAMERA_BUFFER_OK,
         {ION_REQ_SET_SEC_MEM}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder().Reset();
        // The preparing AllocMem needs a plain yes for the CPU map, so the answers under test are
        // set only after it has succeeded.
        SetAnswers(kPlainAnswers);
        CameraHandle& handle = NewHandle();
        if (c.allocateFirst) {
            ASSERT_EQ(CAMERA_BUFFER_OK, m_allocator->AllocMem(handle));
            // Drops the requests of the preparation, so that the types compared below are those of
            // the tested call alone.
            Recorder().ClearHistory();
        }
        SetAnswers(c.answers);

        EXPECT_EQ(c.status, c.call(*m_allocator, handle));

        // Compared before the release, whose own requests would otherwise be added to the list. An
        // empty list means the call was refused without reaching the device.
        EXPECT_EQ(c.types, Recorder().Types());
        m_allocator->ReleaseResource(handle);
    }
}

// The release asks whether the usage is device-mapped to choose between unmapping every device
// type and resetting secure memory.
TEST_F(UsageAnswerTest, ReleaseCountsBitZeroOnly) {
    // deviceRelease is the request expected between the CPU unmapping and the free.
    struct Case {
        const char* name;
        uint8_t deviceMapAnswer;
        uint32_t deviceRelease;
    };
    const Case cases[] = {
        {"2 reads as secure memory", 2, ION_REQ_RESET_SEC_MEM},
        {"3 reads as device-mapped", 3, ION_REQ_UNMAP_IOVA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder().Reset();
        SetAnswers(kPlainAnswers);
        CameraHandle& handle = NewHandle();
        ASSERT_EQ(CAMERA_BUFFER_OK, m_allocator->AllocMem(handle));
        // The mapping is made while the device map answer is still 1. The answer changes only
        // afterwards, so both cases release the same kind of handle and differ only in what the
        // release is told.
        ASSERT_EQ(CAMERA_BUFFER_OK, m_allocator->RequestIova(handle, DEV_TYPE_DEFAULT, 0));
        Recorder().ClearHistory();
        SetByteAnswer(Query::CanMapIova, c.deviceMapAnswer);

        m_allocator->ReleaseResource(handle);

        const std::vector<uint32_t> types = Recorder().Types();
        // An ASSERT, because the checks below index three elements and would read past the end of
        // a shorter list.
        ASSERT_EQ(3U, types.size());
        EXPECT_EQ(ION_REQ_UNMAP_APVA, types[0]);
        EXPECT_EQ(c.deviceRelease, types[1]);
        EXPECT_EQ(ION_REQ_FREE, types[2]);
        // Either route must clear the device mapping flag, not only the one that sends the
        // unmapping.
        EXPECT_EQ(0U, handle.m_flags & HANDLE_FLAG_IOVA);
    }
}

}  // namespace
