// The handle half of the exported monitoring functions: each reaches the one monitor with the
// caller's arguments.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CameraBufferInterface.h"
#include "MonitorTestSupport.h"

namespace monitortest {
namespace {

using PelkCamera::CameraBufferInterface;

using MonitorFacadeTest = MonitorTest;

// Both exported totals must agree with the monitor's own: 4096 + 8192 = 12288, then 4096 once the
// larger buffer is gone. The two buffers share a descriptor number and address, so the result
// rests on the sizes alone.
TEST_F(MonitorFacadeTest, BothTotalsAreTheMonitorsAndSayNothing) {
    std::vector<std::shared_ptr<CameraHandle>> handles;
    for (uint64_t size : {4096U, 8192U}) {
        handles.push_back(MakeHandle("preview"));
        m_monitor->AddMonitorCameraHandle(*handles.back(), nullptr);
        Allocate(*m_monitor, *handles.back(), OwnMemory{size, 64, 70, 0x7f0000005000});
    }
    // Drops the lines from the setup, so the check below covers just the three getters.
    m_log.Clear();

    EXPECT_EQ(CameraBufferInterface::GetTotalAllocSize(), 12288U);
    EXPECT_EQ(CameraBufferInterface::GetTotalMemoryConsume(), 12288U);
    EXPECT_EQ(m_monitor->GetTotalAllocSize(), 12288U);
    EXPECT_TRUE(m_log.Lines().empty()) << m_log.Dump();

    // Released before the pop, which drops the last reference; the other order would leave a leak
    // and keep the 8192 counted.
    ReleaseAll(*m_monitor, *handles.back());
    handles.pop_back();
    EXPECT_EQ(CameraBufferInterface::GetTotalAllocSize(), 4096U);
    EXPECT_EQ(CameraBufferInterface::GetTotalMemoryConsume(), 4096U);
    // Lets the remaining handle go without a leak when the vector is destroyed.
    ReleaseAll(*m_monitor, *handles.back());
}

TEST_F(MonitorFacadeTest, CallersHandlesAreRegisteredOnlyWhenTheyAreCameraHandles) {
    // Stays registered throughout, so one live record is the baseline each case returns to.
    std::shared_ptr<IBufferHandle> cameraSource = CameraBufferInterface::CreateCamHandle("source");
    CameraBufferInterface::AddMonitorCameraHandle(cameraSource, nullptr);
    ASSERT_EQ(m_peer.LiveRecordCount(), 1U);

    struct Case {
        const char* name;
        // A factory, so the array holds no reference and the resets at the end of a pass really
        // destroy the handle.
        std::function<std::shared_ptr<IBufferHandle>()> handle;
        std::shared_ptr<IBufferHandle> source;
        const char* type;  // null: nothing may be registered
    };
    // The expected type follows from the source: none gives OwnHnd, a camera handle
    // CloneCameraHnd, another kind of handle CloneImageBuf. The last two cases supply no camera
    // handle and must be turned away.
    const Case cases[] = {
        {"own handle", [] { return CameraBufferInterface::CreateCamHandle("own"); }, nullptr,
         "OwnHnd"},
        {"handle over a camera handle",
         [] { return CameraBufferInterface::CreateCamHandle("window"); }, cameraSource,
         "CloneCameraHnd"},
        {"handle over a caller's buffer",
         [] { return CameraBufferInterface::CreateCamHandle("clone"); },
         std::make_shared<ForeignHandle>(), "CloneImageBuf"},
        {"caller's own kind of handle",
         [] { return std::make_shared<ForeignHandle>(PelkCamera::CAMERA_HANDLE_VERSION + 1); },
         nullptr, nullptr},
        {"no handle", [] { return std::shared_ptr<IBufferHandle>(); }, cameraSource, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_log.Clear();
        std::shared_ptr<IBufferHandle> handle = c.handle();
        auto camera = std::dynamic_pointer_cast<CameraHandle>(handle);
        // The null check matters for the "no handle" case, which also names cameraSource but has
        // no object to store it in.
        if (camera && c.source == cameraSource) {
            camera->m_srcHandle = std::static_pointer_cast<CameraHandle>(cameraSource);
        }

        CameraBufferInterface::AddMonitorCameraHandle(handle, c.source);

        // A rejected handle costs one conversion failure line and no record; the rest of the pass
        // needs a camera handle and is skipped.
        if (c.type == nullptr) {
            EXPECT_EQ(m_log.Count("Convert IBufferHandle to CameraHandle FAIL!", "CameraHandle"),
                      1U)
                << m_log.Dump();
            EXPECT_EQ(m_log.Lines().size(), 1U) << m_log.Dump();
            EXPECT_EQ(m_peer.LiveRecordCount(), 1U) << "only the source is registered";
            continue;
        }
        ASSERT_TRUE(camera);
        std::optional<CameraHandleMonitorTestPeer::Info> record = m_peer.LiveRecord(*camera);
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->sourceHandleType, c.type);
        EXPECT_EQ(record->requestor, camera->m_requestor);
        EXPECT_TRUE(m_log.Lines().empty()) << m_log.Dump();
        // Both pointers share ownership, so the handle ends, and its record with it, only after
        // the second reset.
        handle.reset();
        camera.reset();
        EXPECT_EQ(m_peer.LiveRecordCount(), 1U) << "the handle's end unregisters it";
    }
}

TEST_F(MonitorFacadeTest, GrallocHandlesAreAddedAndRemovedWithTheCallersRequestor) {
    ForeignHandle gralloc;
    ForeignHandle source;
    CameraBufferInterface::AddMonitorGrallocHandle(gralloc, source, "hal");
    std::optional<CameraHandleMonitorTestPeer::GrallocInfo> record = m_peer.GrallocRecord(gralloc);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->sourceHandle, &source);
    EXPECT_EQ(record->requestor, "hal");

    // The success line carries both requestors: "hal", stored when the handle was added, and "hal
    // teardown" from this call.
    CameraBufferInterface::DelMonitorGrallocHandle(gralloc, "hal teardown");
    EXPECT_EQ(m_log.Count("[CBA]delete handle(" + LowAddrText(&gralloc) +
                              ", src=" + LowAddrText(&source) +
                              ", hal) monitor gralloc handle success, requestor(hal teardown)",
                          kMonitorTag),
              1U)
        << m_log.Dump();
    EXPECT_FALSE(m_peer.GrallocRecord(gralloc).has_value());
}

}  // namespace
}  // namespace monitortest
