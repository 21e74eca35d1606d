/*
 * Feeds step names, durations and handles to the monitor's CheckTime and compares the results: the
 * returned status, the handle's record, the list of timeout texts and the log. The fixture gives
 * its handles a fixed size and usage, so the expected text can be rebuilt from the step, the
 * duration and the handle alone. A duration of 9000000 us still passes and 9000001 us is a
 * timeout, whether or not the handle is registered. Timeout texts pile up from call to call, so
 * tests that loop compare the list's length before and after each call.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CameraBufferTypes.h"
#include "MonitorTestSupport.h"
#include "host/HostPlatform.h"

namespace monitortest {
namespace {

using Info = CameraHandleMonitorTestPeer::Info;
using PelkCamera::CAMERA_BUFFER_E_INVALID;
using PelkCamera::CAMERA_BUFFER_E_TIMEOUT;
using PelkCamera::CAMERA_BUFFER_OK;

class CheckTimeTest : public MonitorTest {
protected:
    // 9 KB less one byte: the text's size is cut to whole kilobytes.
    static std::shared_ptr<CameraHandle> SizedHandle(const std::string& requestor) {
        std::shared_ptr<CameraHandle> handle = MakeHandle(requestor);
        // This is 9215 bytes, and 9215 / 1024 cuts to 8, so the text must say 8Kb; rounding to the
        // nearest kilobyte would give 9.
        handle->m_size = 8 * 1024 + 1023;
        handle->m_usage = 0x1030;
        return handle;
    }

    std::shared_ptr<CameraHandle> RegisteredHandle(const std::string& requestor) {
        std::shared_ptr<CameraHandle> handle = SizedHandle(requestor);
        m_monitor->AddMonitorCameraHandle(*handle, nullptr);
        return handle;
    }

    // Size and usage are written out as literals, so the result is right only for handles that
    // come from SizedHandle. Changing the numbers there means changing them here too.
    static std::string TimeoutText(const std::string& name, uint32_t elapsedUs,
                                   const CameraHandle& handle) {
        return name + " TIMEOUT! time elapse(" + std::to_string(elapsedUs) + "us), handle(" +
               LowAddrText(&handle) + "), size(8Kb), usage(0x1030), RequestorName(" +
               handle.m_requestor + ")";
    }
};

TEST_F(CheckTimeTest, DurationIsRecordedAndOnlyAboveTheLimitTimesOut) {
    using Duration = uint32_t Info::*;
    struct Case {
        const char* name;
        uint32_t elapsedUs;
        int status;
        // Points at the one field of the record that this step must fill; the other two must stay
        // 0.
        Duration recorded;
    };
    // The pairs 9000000 and 9000001 sit on both sides of the limit, which itself still passes.
    // 4000000000 is above 2147483647: read as a signed 32-bit number it would be -294967296 and
    // slip under the limit.
    const Case cases[] = {
        {"AllocMem", 0, CAMERA_BUFFER_OK, &Info::elapsedAllocFd},
        {"AllocMem", 9000000, CAMERA_BUFFER_OK, &Info::elapsedAllocFd},
        {"AllocMem", 9000001, CAMERA_BUFFER_E_TIMEOUT, &Info::elapsedAllocFd},
        {"RequestApva", 9000000, CAMERA_BUFFER_OK, &Info::elapsedMapApva},
        {"RequestApva", 9000001, CAMERA_BUFFER_E_TIMEOUT, &Info::elapsedMapApva},
        {"RequestIova", 4000000000U, CAMERA_BUFFER_E_TIMEOUT, &Info::elapsedMapIova},
    };
    const Duration durations[] = {&Info::elapsedAllocFd, &Info::elapsedMapApva,
                                  &Info::elapsedMapIova};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " " << c.elapsedUs);
        m_log.Clear();
        // Each case takes a handle of its own, because a duration left by an earlier case would
        // break the check that the other two fields are 0.
        std::shared_ptr<CameraHandle> handle = RegisteredHandle("timed");
        size_t recordsBefore = m_peer.TimeoutRecords().size();

        EXPECT_EQ(m_monitor->CheckTime(c.name, c.elapsedUs, *handle), c.status);

        Info record = *m_peer.LiveRecord(*handle);
        for (Duration duration : durations) {
            // For RequestApva with 9000001, elapsedMapApva must be 9000001 and the other two 0.
            // The duration is stored for a timeout just as for a step in time.
            EXPECT_EQ(record.*duration, duration == c.recorded ? c.elapsedUs : 0U);
        }
        std::vector<std::string> records = m_peer.TimeoutRecords();
        if (c.status == CAMERA_BUFFER_E_TIMEOUT) {
            std::string text = TimeoutText(c.name, c.elapsedUs, *handle);
            // An ASSERT, since back() on an empty list would be undefined behaviour.
            ASSERT_EQ(records.size(), recordsBefore + 1);
            EXPECT_EQ(records.back(), text);
            EXPECT_EQ(MonitorWarnings("[CBA]" + text), 1U) << m_log.Dump();
        } else {
            EXPECT_EQ(records.size(), recordsBefore);
        }
        // Counts any line with the word, so a second warning with a different text, or one for a
        // step in time, fails here although the exact match above would miss it.
        EXPECT_EQ(m_log.Count("TIMEOUT", kMonitorTag), c.status == CAMERA_BUFFER_OK ? 0U : 1U)
            << m_log.Dump();
    }
}

TEST_F(CheckTimeTest, UnknownHandleWithinTheLimitOrUnknownNameRecordsNothing) {
    std::shared_ptr<CameraHandle> registered = RegisteredHandle("known");
    std::shared_ptr<CameraHandle> stranger = MakeHandle("stranger");
    m_log.Clear();
    // The duration is exactly the limit, so the missing record alone decides the status; one
    // microsecond more would make it a timeout.
    EXPECT_EQ(m_monitor->CheckTime("AllocMem", 9000000, *stranger), CAMERA_BUFFER_E_INVALID);
    EXPECT_EQ(MonitorWarnings("[CBA]can't find this handle(" + LowAddrText(stranger.get()) +
                              ") in monitor, requestor(stranger)"),
              1U)
        << m_log.Dump();
    // rfind with position 0 can match only at the start, so this asks whether the message begins
    // with the method's name.
    EXPECT_EQ(m_log.Matching("can't find", kMonitorTag)[0].msg.rfind("CheckTime<", 0), 0U);
    EXPECT_EQ(m_log.Lines().size(), 1U) << m_log.Dump();

    // A name that is no step is refused even when its duration is over the limit.
    const std::string names[] = {
        "AllocMemory", "Alloc", "allocmem", "", "RequestIova ", std::string("AllocMem\0", 9)};
    // The names miss a real step by extra letters, a cut, case, emptiness, a trailing space and a
    // trailing NUL. The last one has 9 characters, so it differs from "AllocMem" as a std::string,
    // while a comparison of C strings would accept it.
    for (const std::string& name : names) {
        SCOPED_TRACE("name \"" + name + "\"");
        m_log.Clear();
        // The trace is kept apart from m_log and needs its own clearing, or the count of one below
        // would also take in the previous name's line.
        host::ClearTraceLines();
        EXPECT_EQ(m_monitor->CheckTime(name, 9000001, *registered), CAMERA_BUFFER_E_INVALID);

        // c_str() ends at the first NUL, so for the last name the expected text reads [AllocMem],
        // without the ninth character.
        std::string text = "  Invalid input function[" + std::string(name.c_str()) + "]";
        std::vector<testsupport::LogLine> lines = m_log.Matching(text, kMonitorTag);
        ASSERT_EQ(lines.size(), 1U) << m_log.Dump();
        EXPECT_EQ(lines[0].prio, kPrioDebug);
        EXPECT_EQ(lines[0].msg.rfind("CheckTime<", 0), 0U) << lines[0].msg;
        EXPECT_NE(lines[0].msg.find(">: CameraHandleMonitor.cpp:"), std::string::npos)
            << lines[0].msg;
        std::vector<host::TraceLine> traced = host::TraceLines();
        ASSERT_EQ(traced.size(), 1U);
        EXPECT_EQ(traced[0].label, "[DEBUG  ]:");
        // The traced text begins with the source file, while the log message puts the method's
        // name in front of it.
        EXPECT_EQ(traced[0].text.rfind("CameraHandleMonitor.cpp:", 0), 0U) << traced[0].text;
        EXPECT_NE(traced[0].text.find(text), std::string::npos) << traced[0].text;
        EXPECT_EQ(m_log.Count("TIMEOUT", kMonitorTag), 0U);
    }
    Info record = *m_peer.LiveRecord(*registered);
    // The refused durations are small enough that three of them cannot wrap a uint32_t, so a sum
    // of 0 means that each field is 0.
    EXPECT_EQ(record.elapsedAllocFd + record.elapsedMapApva + record.elapsedMapIova, 0U);
    EXPECT_TRUE(m_peer.TimeoutRecords().empty());
}

// The list keeps one entry for each timeout, even for a repeated step, while the record has one
// field per step. The call with 10 us falls between two timeouts and must leave no gap or entry.
TEST_F(CheckTimeTest, TimeoutRecordsAccumulateInCallOrder) {
    std::shared_ptr<CameraHandle> handle = RegisteredHandle("slow");
    ASSERT_EQ(m_monitor->CheckTime("AllocMem", 9500000, *handle), CAMERA_BUFFER_E_TIMEOUT);
    ASSERT_EQ(m_monitor->CheckTime("RequestApva", 10, *handle), CAMERA_BUFFER_OK);
    ASSERT_EQ(m_monitor->CheckTime("RequestIova", 12000000, *handle), CAMERA_BUFFER_E_TIMEOUT);
    ASSERT_EQ(m_monitor->CheckTime("RequestIova", 9000002, *handle), CAMERA_BUFFER_E_TIMEOUT);

    EXPECT_EQ(m_peer.TimeoutRecords(),
              (std::vector<std::string>{TimeoutText("AllocMem", 9500000, *handle),
                                        TimeoutText("RequestIova", 12000000, *handle),
                                        TimeoutText("RequestIova", 9000002, *handle)}));
    // 9000002 is smaller than the 12000000 before it, so this also shows that the field holds the
    // latest value and not the largest.
    EXPECT_EQ(m_peer.LiveRecord(*handle)->elapsedMapIova, 9000002U)
        << "the last device mapping overwrites the earlier ones";
}

// The duration outranks the missing record: over the limit the status is a timeout, otherwise the
// handle is reported as invalid. The warning about the unknown handle is logged in both cases.
TEST_F(CheckTimeTest, SlowStepOfAnUnregisteredHandleIsATimeout) {
    // Imported and packed buffers never get a record, yet their slow steps must fail.
    struct Case {
        const char* name;
        uint32_t elapsedUs;
        int status;
    };
    const Case cases[] = {
        {"AllocMem", 9000000, CAMERA_BUFFER_E_INVALID},
        {"AllocMem", 9000001, CAMERA_BUFFER_E_TIMEOUT},
        {"RequestApva", 9000001, CAMERA_BUFFER_E_TIMEOUT},
        {"RequestIova", 10, CAMERA_BUFFER_E_INVALID},
        {"RequestIova", 30000000, CAMERA_BUFFER_E_TIMEOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " " << c.elapsedUs);
        m_log.Clear();
        std::shared_ptr<CameraHandle> imported = SizedHandle("imported preview");
        size_t recordsBefore = m_peer.TimeoutRecords().size();

        EXPECT_EQ(m_monitor->CheckTime(c.name, c.elapsedUs, *imported), c.status);

        EXPECT_EQ(MonitorWarnings("[CBA]can't find this handle(" + LowAddrText(imported.get()) +
                                  ") in monitor, requestor(imported preview)"),
                  1U)
            << m_log.Dump();
        std::vector<std::string> records = m_peer.TimeoutRecords();
        if (c.status == CAMERA_BUFFER_E_TIMEOUT) {
            // With no record to draw on, the size, usage and requestor in the text must come from
            // the handle passed in.
            std::string text = TimeoutText(c.name, c.elapsedUs, *imported);
            ASSERT_EQ(records.size(), recordsBefore + 1);
            EXPECT_EQ(records.back(), text);
            EXPECT_EQ(MonitorWarnings("[CBA]" + text), 1U) << m_log.Dump();
        } else {
            EXPECT_EQ(records.size(), recordsBefore);
            EXPECT_EQ(m_log.Count("TIMEOUT", kMonitorTag), 0U) << m_log.Dump();
        }
        EXPECT_FALSE(m_peer.LiveRecord(*imported)) << "a timeout registers nothing";
    }
}

TEST_F(CheckTimeTest, TimeoutTextThatWouldNotFitLosesTheEndOfTheRequestor) {
    // Characters of requestor beyond the longest one that fits whole.
    const size_t excesses[] = {0, 1, 60, 5000};
    // An excess of 0 is the longest requestor that stays whole; 1 loses just its last character.
    for (size_t excess : excesses) {
        SCOPED_TRACE(testing::Message() << excess << " characters too many");
        m_log.Clear();
        // The empty requestor lets the fixed part be measured first. That part is 96 characters
        // plus the address's text, so an address of 10 characters leaves 149 - 106 = 43 for the
        // requestor.
        std::shared_ptr<CameraHandle> handle = SizedHandle("");
        // The address's text differs in length from handle to handle.
        const size_t fitting = 149 - TimeoutText("RequestApva", 9000001, *handle).size();
        for (size_t i = 0; i < fitting + excess; ++i) {
            // The running alphabet makes a cut at the wrong place visible, which a single repeated
            // letter would hide.
            handle->m_requestor += static_cast<char>('a' + i % 26);
        }
        m_monitor->AddMonitorCameraHandle(*handle, nullptr);
        size_t recordsBefore = m_peer.TimeoutRecords().size();

        EXPECT_EQ(m_monitor->CheckTime("RequestApva", 9000001, *handle), CAMERA_BUFFER_E_TIMEOUT);

        // The requestor keeps as much of its start as the 149 characters leave room for, and
        // the text still closes.
        std::string expected = "RequestApva TIMEOUT! time elapse(9000001us), handle(" +
                               LowAddrText(handle.get()) +
                               "), size(8Kb), usage(0x1030), RequestorName(" +
                               handle->m_requestor.substr(0, fitting) + ")";
        ASSERT_EQ(expected.size(), 149U);
        std::vector<std::string> records = m_peer.TimeoutRecords();
        ASSERT_EQ(records.size(), recordsBefore + 1);
        EXPECT_EQ(records.back(), expected);
        // The 149 characters do not include the "[CBA]" that the log puts in front.
        EXPECT_EQ(MonitorWarnings("[CBA]" + expected), 1U) << m_log.Dump();
        EXPECT_EQ(m_log.Count("snprintf_s ERROR", kMonitorTag), 0U) << m_log.Dump();
        // Shortening the text must not keep the duration from being recorded.
        EXPECT_EQ(m_peer.LiveRecord(*handle)->elapsedMapApva, 9000001U);
    }
}

}  // namespace
}  // namespace monitortest
