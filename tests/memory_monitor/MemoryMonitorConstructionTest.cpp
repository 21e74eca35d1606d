// What a new memory monitor starts with: the trigger table, the provider's pid, the total
// memory, and the event client when the device has an event agency.

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

#include "MemoryMonitorTestSupport.h"

namespace memmontest {
namespace {

using MemoryMonitorConstructionTest = MemoryMonitorTest;

TEST_F(MemoryMonitorConstructionTest, ANewMonitorHoldsTheTriggerTableAndSubscribes) {
    // Each value is a check type and a state mask. Type 2 releases allocation records only, type 3
    // exceed records as well.
    const std::map<int32_t, std::pair<uint32_t, uint32_t>> expected = {
        {918009009, {2, 0x3}}, {918009006, {3, 0x3C}}, {918000040, {3, 0x28}}};
    // Copied into plain pairs so that the maps compare whole: an extra or missing trigger fails as
    // surely as a wrong value.
    std::map<int32_t, std::pair<uint32_t, uint32_t>> table;
    for (const auto& entry : m_peer.CheckMap()) {
        table[entry.first] = {entry.second.checkType, entry.second.stateMask};
    }
    EXPECT_EQ(table, expected);
    EXPECT_EQ(m_peer.TotalMemoryGb(), 8);
    EXPECT_EQ(m_peer.CameraState(), 0U);
    EXPECT_EQ(m_peer.QivState(), 0U);
    EXPECT_EQ(m_peer.Peak().peakTime, 0U);
    EXPECT_TRUE(m_peer.HasEventClient());
    EXPECT_EQ(CountLogged(kPrioDebug, "InitEventClient", "SubscribeEvents success"), 1U)
        << m_log.Dump();
}

TEST_F(MemoryMonitorConstructionTest, WithoutAnEventAgencyTheMonitorWorksUnsubscribed) {
    host::SetEventAgencyAvailable(false);
    // Drops the lines logged so far, so the single warning expected below must come from the
    // second monitor.
    m_log.Clear();
    std::shared_ptr<CameraMemoryMonitor> monitor = CameraMemoryMonitorTestPeer::MakeMonitor();
    // Switched back before the first check, so a failed assertion cannot leave later tests without
    // an agency.
    host::SetEventAgencyAvailable(true);
    // The fixture's own peer looks at the monitor that did subscribe, so this one needs its own.
    CameraMemoryMonitorTestPeer peer(monitor);
    EXPECT_FALSE(peer.HasEventClient());
    const std::string line = "eventAgency == nullptr is true!";
    const auto lines = m_log.Matching(line, kMemoryMonitorTag);
    ASSERT_EQ(lines.size(), 1U) << m_log.Dump();
    EXPECT_EQ(lines[0].prio, kPrioWarn);
    EXPECT_EQ(lines[0].msg.rfind("InitEventClient<", 0), 0U) << lines[0].msg;
    EXPECT_EQ(lines[0].msg.find("[CBA]"), std::string::npos) << "the plain form";

    CameraMemoryItemInfo item = HalItem("raw", "sensor", kMb, 100);
    // Pool accounting has to work without an event client.
    monitor->InsertMemoryPoolHalItem(item);
    EXPECT_EQ(monitor->GetMemoryPoolHalSize(), kMb);
}

}  // namespace
}  // namespace memmontest
