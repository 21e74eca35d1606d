// The facade's frame: input checks before any object exists, the stride query, handle creation
// and the secure TA pass-throughs, on the recording device.

#include <functional>
#include <string>
#include <vector>

#include "BufferTestSupport.h"

namespace buffertest {
namespace {

using PelkCamera::CAMERA_BUFFER_E_PLATFORM;
using PelkCamera::CAMERA_BUFFER_OK;

class BufferFacadeTest : public RecordingBufferTest {};

// A handle kind of the caller's own, which the library must not take for one of its handles.
class ForeignHandle : public IBufferHandle {
public:
    uint32_t GetHandleVersion() const override { return 0x05121315; }
};

TEST_F(BufferFacadeTest, RejectedInputCreatesNothingAndLogsOnce) {
    struct Case {
        const char* name;
        const char* method;
        const char* text;
        std::function<std::shared_ptr<ICameraBuffer>()> call;
    };
    const std::vector<Case> cases = {
        {"pack", "PackCamBuffer", "invalid input! handle is nullptr",
         [] { return CameraBufferInterface::PackCamBuffer(nullptr, "pack"); }},
        {"clone", "CloneCamBuffer", "invalid input! buffer is nullptr",
         [] { return CameraBufferInterface::CloneCamBuffer(nullptr, "clone"); }},
        {"split", "SplitCamBuffer", "invalid input! buffer is nullptr",
         [] { return CameraBufferInterface::SplitCamBuffer(nullptr, Window(0, kPage), "split"); }},
        {"import", "ImportCamBuffer", "handle is nullptr",
         [] { return CameraBufferInterface::ImportCamBuffer(nullptr, "import"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_log.Clear();
        EXPECT_EQ(c.call(), nullptr);
        EXPECT_EQ(CountLogged("CameraBufferInterface", ANDROID_LOG_ERROR, c.method, c.text), 1U)
            << m_log.Dump();
        // No buffer and no handle came to be: nothing else spoke and the device heard nothing.
        EXPECT_EQ(m_log.Lines().size(), 1U) << m_log.Dump();
        EXPECT_TRUE(Device().Requests().empty());
    }
}

TEST_F(BufferFacadeTest, AllocatedBufferCarriesTheRequestor) {
    std::shared_ptr<ICameraBuffer> buffer = Blob(kPage, kCachedUsage, "preview port 3");
    ASSERT_NE(buffer, nullptr) << m_log.Dump();
    EXPECT_EQ(HandleOf(buffer)->m_requestor, "preview port 3");
    const auto allocs = Device().RequestsOfType(PelkCamera::ION_REQ_ALLOC);
    ASSERT_EQ(allocs.size(), 1U);
    EXPECT_EQ(allocs[0].As<PelkCamera::IonReqAlloc>()->requestor, "preview port 3");
}

TEST_F(BufferFacadeTest, PackRefusesAForeignHandle) {
    EXPECT_EQ(CameraBufferInterface::PackCamBuffer(std::make_shared<ForeignHandle>(), "pack"),
              nullptr);
    EXPECT_EQ(CountLogged("CameraHandle", ANDROID_LOG_ERROR, "Convert",
                          "Convert IBufferHandle to CameraHandle FAIL!"),
              1U)
        << m_log.Dump();
}

TEST_F(BufferFacadeTest, CreatedHandleIsEmptyApartFromItsFlag) {
    std::shared_ptr<IBufferHandle> created = CameraBufferInterface::CreateCamHandle("hal");
    std::shared_ptr<CameraHandle> handle = CameraHandle::Convert(created);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->m_flags, PelkCamera::HANDLE_FLAG_CREATED);
    EXPECT_EQ(handle->m_requestor, "hal");
    EXPECT_EQ(handle->m_sharedFd, 0);
    EXPECT_EQ(handle->m_importId, -1);
    EXPECT_EQ(handle->m_apva, 0U);
    EXPECT_EQ(handle->m_size, 0U);
    EXPECT_TRUE(handle->GetIovaMap().empty());
    EXPECT_TRUE(Device().Requests().empty());
}

// A created handle packed before the caller filled it describes no memory, and its default
// descriptor 0 is whatever file descriptor 0 is now: no request about it reaches the device.
// Each getter and cache call is refused with its own line, and the handle keeps its defaults.
TEST_F(BufferFacadeTest, AnEmptyHandleMapsNothing) {
    std::shared_ptr<IBufferHandle> created = CameraBufferInterface::CreateCamHandle("hal");
    std::shared_ptr<CameraHandle> handle = CameraHandle::Convert(created);
    ASSERT_NE(handle, nullptr);
    handle->m_usage = kCachedUsage;  // cache calls reach the allocator
    std::shared_ptr<ICameraBuffer> packed = CameraBufferInterface::PackCamBuffer(created, "pack");
    ASSERT_NE(packed, nullptr);

    struct Case {
        const char* method;                              // the allocator's method that refuses
        std::function<bool(const ICameraBuffer&)> call;  // true: answered the refusal
    };
    const std::vector<Case> cases = {
        {"RequestApva", [](const ICameraBuffer& b) { return b.GetApva() == nullptr; }},
        {"RequestPhyAddr", [](const ICameraBuffer& b) { return b.GetPhyAddr() == 0; }},
        {"RequestIova", [](const ICameraBuffer& b) { return b.GetIova(260, 4096) == 0; }},
        {"RequestIova", [](const ICameraBuffer& b) { return b.GetIovaSize() == 0; }},
        {"CleanCache",
         [](const ICameraBuffer& b) {
             return b.CacheClean() == PelkCamera::CAMERA_BUFFER_E_INVALID;
         }},
        {"InvalidCache",
         [](const ICameraBuffer& b) {
             return b.CacheInvalidate() == PelkCamera::CAMERA_BUFFER_E_INVALID;
         }},
    };
    const std::string line = "handle(" + testsupport::LowAddrText(handle.get()) +
                             ") describes no memory! size(0), fd(0), requestor(hal)";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        m_log.Clear();
        EXPECT_TRUE(c.call(*packed));
        EXPECT_EQ(CountLogged("CameraBufferAllocator", ANDROID_LOG_ERROR, c.method, line), 1U)
            << m_log.Dump();
        EXPECT_EQ(m_log.Count("describes no memory"), 1U) << m_log.Dump();
    }
    EXPECT_TRUE(Device().Requests().empty()) << Device().Types().size();
    EXPECT_EQ(handle->m_sharedFd, 0);
    EXPECT_EQ(handle->m_flags, PelkCamera::HANDLE_FLAG_CREATED);
    EXPECT_EQ(handle->m_apva, 0U);
    EXPECT_TRUE(handle->GetIovaMap().empty());
}

TEST_F(BufferFacadeTest, StrideQueryAllocatesNothing) {
    struct Case {
        unsigned int width;
        unsigned int height;
        unsigned int format;
        unsigned long usage;
        uint32_t stride;
    };
    const std::vector<Case> cases = {
        {640, 480, kYuvFormat, 0, 640},
        {1000, 700, 0x105, 0, 1024},
        {1920, 1080, kYuvFormat, 0x1000, 2048},
        // Reaches the calculator as it is: a 1 x 1 correction would give a stride of 64.
        {0, 0, kYuvFormat, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        EXPECT_EQ(CameraBufferInterface::CalcImageStride(c.width, c.height, c.format, c.usage),
                  c.stride);
    }
    EXPECT_TRUE(Device().Requests().empty());
    // The queries made no handle, so the monitor was never asked for one it does not know.
    EXPECT_EQ(m_log.Count("in monitor, requestor(CalcStride)", "CameraHandleMonitor"), 0U)
        << m_log.Dump();
    EXPECT_TRUE(m_log.Matching("", "CameraHandleMonitor").empty()) << m_log.Dump();
    EXPECT_EQ(m_log.Count("invalid dimension input"), 0U) << m_log.Dump();
    EXPECT_EQ(m_log.Count("invalid input("), 0U) << m_log.Dump();
}

TEST_F(BufferFacadeTest, StrideQueryOfARejectedFormatIsZeroAndLogged) {
    EXPECT_EQ(CameraBufferInterface::CalcImageStride(640, 480, 0x1, 0x30), 0U);
    EXPECT_EQ(
        CountLogged("CameraBuffer", ANDROID_LOG_ERROR, "CalcImageStride",
                    "invalid input(640 x 480). format(1), usage(0x30), requestor(CalcStride)"),
        1U)
        << m_log.Dump();
    // The calculator's own lines name the query's requestor, as they did its temporary handle's.
    EXPECT_EQ(m_log.Count("Get Size And Dimensions fail, unsupported format(1), handle(",
                          "CameraBufferImageCalc"),
              1U)
        << m_log.Dump();
    EXPECT_EQ(m_log.Count("Get Size And Dimensions fail! ret(", "CameraBufferImageCalc"), 1U)
        << m_log.Dump();
    EXPECT_EQ(m_log.Count("requestor(CalcStride)", "CameraBufferImageCalc"), 2U) << m_log.Dump();
    EXPECT_TRUE(Device().Requests().empty());
}

TEST_F(BufferFacadeTest, StrideQueryPrintsDimensionsSigned) {
    EXPECT_EQ(CameraBufferInterface::CalcImageStride(0xFFFFFFFFU, 2, 0x1, 0), 0U);
    EXPECT_EQ(m_log.Count("invalid input(-1 x 2). format(1), usage(0), requestor(CalcStride)",
                          "CameraBuffer"),
              1U)
        << m_log.Dump();
}

TEST_F(BufferFacadeTest, SecureTaCallsPassTheAllocatorsStatusThrough) {
    EXPECT_EQ(CameraBufferInterface::OpenSecTa(), CAMERA_BUFFER_OK);
    EXPECT_TRUE(Device().SecTaOpen());
    EXPECT_EQ(CameraBufferInterface::CloseSecTa(), CAMERA_BUFFER_OK);
    EXPECT_FALSE(Device().SecTaOpen());

    Device().FailRequests(PelkCamera::ION_REQ_OPEN_SEC_TA, 7);
    Device().FailRequests(PelkCamera::ION_REQ_CLOSE_SEC_TA, 7);
    EXPECT_EQ(CameraBufferInterface::OpenSecTa(), CAMERA_BUFFER_E_PLATFORM);
    EXPECT_EQ(CameraBufferInterface::CloseSecTa(), CAMERA_BUFFER_E_PLATFORM);
    EXPECT_EQ(
        Device().Types(),
        (std::vector<uint32_t>{PelkCamera::ION_REQ_OPEN_SEC_TA, PelkCamera::ION_REQ_CLOSE_SEC_TA,
                               PelkCamera::ION_REQ_OPEN_SEC_TA, PelkCamera::ION_REQ_CLOSE_SEC_TA}));
}

}  // namespace
}  // namespace buffertest
