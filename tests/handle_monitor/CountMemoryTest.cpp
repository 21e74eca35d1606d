// The memory-counting window under the debug property, which is read at every call.

#include <gtest/gtest.h>

#include <cutils/properties.h>

#include <memory>
#include <string>
#include <vector>

#include "CameraBufferInterface.h"
#include "DumpLines.h"
#include "MonitorTestSupport.h"
#include "host/HostPlatform.h"

namespace monitortest {
namespace {

using PelkCamera::CameraBufferInterface;

// Keeps the handles it allocates alive in m_handles, so that a test decides when a buffer goes and
// TearDown releases whatever is left.
class CountMemoryTest : public MonitorTest {
protected:
    void SetUp() override { host::ResetProperties(); }
    void TearDown() override {
        for (const std::shared_ptr<CameraHandle>& handle : m_handles) {
            ReleaseAll(*m_monitor, *handle);
        }
        m_handles.clear();
        host::ResetProperties();
    }

    // A failed ASSERT in a helper leaves only the helper; the test is marked as failed but runs
    // on.
    static void SetDebug(const char* value) {
        ASSERT_EQ(property_set(CameraHandleMonitor::DEBUG_PROPERTY, value), 0);
    }

    // Registers the handle before allocating for it, with the size in bytes. The reference stays
    // good while m_handles holds the handle: growth of the vector moves the pointers, not the
    // handles.
    CameraHandle& Own(const std::string& requestor, uint64_t size) {
        std::shared_ptr<CameraHandle> handle = MakeHandle(requestor);
        m_monitor->AddMonitorCameraHandle(*handle, nullptr);
        Allocate(*m_monitor, *handle, OwnMemory{size, 64, 60, 0x7f0000002000});
        m_handles.push_back(handle);
        return *handle;
    }

    // Finds the handle by address and does nothing for one that is not in the list. Afterwards the
    // caller's reference may dangle, so it must not be used again.
    void Drop(CameraHandle& handle) {
        for (auto it = m_handles.begin(); it != m_handles.end(); ++it) {
            if (it->get() == &handle) {
                ReleaseAll(*m_monitor, handle);
                m_handles.erase(it);
                // erase invalidates the iterator, so the loop must not go on.
                return;
            }
        }
    }

    // What one PrintCountMemory logs; empty when it logs nothing.
    std::vector<std::string> Printed() {
        // Clearing drops all earlier lines too, so a test has to check what another call logged
        // before it calls this.
        m_log.Clear();
        m_monitor->PrintCountMemory();
        return TextsOf(m_log, "PrintCountMemory");
    }

    std::vector<std::shared_ptr<CameraHandle>> m_handles;
};

TEST_F(CountMemoryTest, WindowAddsUpOwnAllocationsUntilTheNextStart) {
    SetDebug("1");
    m_monitor->StartCountMemory();
    EXPECT_EQ(TextsOf(m_log, "StartCountMemory"), std::vector<std::string>{"enter"});
    EXPECT_EQ(Printed(), std::vector<std::string>{"memSize[0]Kb"});

    CameraHandle& preview = Own("preview", 4096);
    Own("capture", 8192);
    // A window over own memory is not memory of its own.
    std::shared_ptr<CameraHandle> window = MakeHandle("window");
    // If the window were counted, its 4096 bytes would raise the total from 12 to 16.
    window->m_size = 4096;
    window->m_srcHandle = m_handles.front();
    m_monitor->AddMonitorCameraHandle(*window, window->m_srcHandle);
    // The window goes first, so that it no longer refers to the preview when the preview is
    // dropped.
    window.reset();
    EXPECT_EQ(Printed(), std::vector<std::string>{"memSize[12]Kb"});

    // A buffer that goes during the window stays counted.
    Drop(preview);
    EXPECT_EQ(Printed(), std::vector<std::string>{"memSize[12]Kb"});

    m_log.Clear();
    m_monitor->StopCountMemory();
    EXPECT_EQ(TextsOf(m_log, "StopCountMemory"), std::vector<std::string>{"enter"});
    // Were this counted, the print would show 12 + 1024 = 1036.
    Own("after the window", 1 << 20);
    EXPECT_EQ(Printed(), std::vector<std::string>{"memSize[12]Kb"})
        << "the stop keeps the window's total";
    EXPECT_FALSE(m_peer.Counting());

    m_monitor->StartCountMemory();
    EXPECT_EQ(Printed(), std::vector<std::string>{"memSize[0]Kb"}) << "a new start resets it";
    // 2048 bytes give 2; neither the 12 of the first window nor the buffer allocated between the
    // windows may show up.
    Own("second window", 2048);
    EXPECT_EQ(Printed(), std::vector<std::string>{"memSize[2]Kb"});
    for (const DumpLine& line : LinesOf(m_log, "PrintCountMemory")) {
        EXPECT_EQ(line.prio, kPrioDebug);
    }
}

TEST_F(CountMemoryTest, AddressReusedInTheWindowCountsOnce) {
    SetDebug("1");
    m_monitor->StartCountMemory();
    // Declared before both handles, so it is destroyed after them.
    HandleSlot slot;
    std::shared_ptr<CameraHandle> first = slot.Make("first");
    m_monitor->AddMonitorCameraHandle(*first, nullptr);
    Allocate(*m_monitor, *first, OwnMemory{4096, 64, 61, 0x7f0000003000});
    ReleaseAll(*m_monitor, *first);
    first.reset();

    std::shared_ptr<CameraHandle> second = slot.Make("second");
    m_monitor->AddMonitorCameraHandle(*second, nullptr);
    Allocate(*m_monitor, *second, OwnMemory{10240, 64, 62, 0x7f0000004000});

    // 10240 bytes are 10 Kb. The second allocation takes the place of the first at this address;
    // adding both would print 14.
    EXPECT_EQ(Printed(), std::vector<std::string>{"memSize[10]Kb"});
    EXPECT_EQ(m_peer.CountRecord(*second)->requestor, "second");
    // These handles are not in m_handles, so TearDown would not release them.
    ReleaseAll(*m_monitor, *second);
}

TEST_F(CountMemoryTest, SwitchIsReadAtEveryCall) {
    struct Case {
        const char* name;
        const char* value;  // null: unset
        bool on;
    };
    // Among these values the nonzero numbers switch counting on, negative ones included; a text
    // that is no number counts as off.
    const Case cases[] = {
        {"unset", nullptr, false}, {"zero", "0", false},      {"one", "1", true},
        {"two", "2", true},        {"minus one", "-1", true}, {"not a number", "yes", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host::ResetProperties();
        if (c.value != nullptr) {
            SetDebug(c.value);
        }
        // Set directly, because with the switch off StopCountMemory would leave the flag as it is.
        m_peer.SetCounting(false);
        m_log.Clear();

        m_monitor->StartCountMemory();
        EXPECT_EQ(m_peer.Counting(), c.on);
        EXPECT_EQ(CameraHandleMonitor::IsIllegalMemDebugOn(), c.on);
        EXPECT_EQ(Printed().size(), c.on ? 1U : 0U);
        // Drops the lines of the start and the print, so that the count below sees the stop alone.
        m_log.Clear();
        m_monitor->StopCountMemory();
        EXPECT_FALSE(m_peer.Counting());
        EXPECT_EQ(m_log.Count("", kMonitorTag), c.on ? 1U : 0U) << m_log.Dump();
    }

    // Switched off in the middle of a window: the stop and the print do nothing, and the window
    // runs on until the switch is on again.
    SetDebug("1");
    m_monitor->StartCountMemory();
    SetDebug("0");
    m_log.Clear();
    m_monitor->StopCountMemory();
    EXPECT_TRUE(Printed().empty());
    EXPECT_EQ(m_log.Count("", kMonitorTag), 0U) << m_log.Dump();
    // Whether an allocation is counted depends on the open window and not on the switch, so these
    // 4096 bytes appear as 4 Kb once printing works again.
    Own("while off", 4096);
    SetDebug("1");
    EXPECT_EQ(Printed(), std::vector<std::string>{"memSize[4]Kb"});
}

TEST_F(CountMemoryTest, FacadeReachesTheWindow) {
    SetDebug("1");
    CameraBufferInterface::StartCountMemory();
    // The peer looks at the monitor's own flag, so this shows that the static call reached the
    // same monitor; 3072 bytes then print as 3.
    EXPECT_TRUE(m_peer.Counting());
    Own("preview", 3072);
    m_log.Clear();
    CameraBufferInterface::PrintCountMemory();
    EXPECT_EQ(TextsOf(m_log, "PrintCountMemory"), std::vector<std::string>{"memSize[3]Kb"});
    CameraBufferInterface::StopCountMemory();
    EXPECT_FALSE(m_peer.Counting());
}

}  // namespace
}  // namespace monitortest
