#pragma once

// Controls of the host stand-ins for tests and tools. Not part of the device build.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TelvoManager.h"

namespace host {

// --- Log.
// Receives every line that passes the filter (priority, tag, formatted message) instead of
// stderr, while installed. Pass an empty function to restore stderr.
using LogHook = std::function<void(int prio, const std::string& tag, const std::string& msg)>;
void SetLogHook(LogHook hook);
// Replaces the filter read from ANDROID_LOG_TAGS, in its "*:P" form.
void SetLogFilter(const std::string& filterText);
// Number of messages formatted since start (tests check that filtered messages cost nothing).
uint64_t LogFormatCount();

// --- Properties.
// Forgets every value, so the next read seeds from the environment again.
void ResetProperties();

// --- Trace collector.
struct TraceLine {
    std::string label;
    std::string text;
};
std::vector<TraceLine> TraceLines();
void ClearTraceLines();

// --- Event framework.
// Delivers an event to every client that subscribed `eventId`, on the agency's delivery thread.
void PublishEvent(uint32_t eventId, const std::string& text);
// Waits until every published event has been delivered.
void WaitForEventDelivery();
// Makes GetEventAgency() answer the host agency (true) or empty (false).
void SetEventAgencyAvailable(bool available);

// --- Monitoring client.
struct ReportedEvent {
    int innerId;
    std::shared_ptr<pelk::TelvoEventBase> event;
};
std::vector<ReportedEvent> ReportedEvents();
void ClearReportedEvents();

// --- Memory-statistics device ("/dev/pelklog_exception", answered from /proc).
// Output fields of a scripted answer, in bytes.
struct MemstatAnswer {
    uint64_t nativePss = 0;
    uint64_t javaPss = 0;
    uint64_t rss = 0;
    uint64_t ionPid = 0;
};
// Answers requests for `pid` with `answer` instead of its /proc figures (pid need not exist).
void SetMemstatAnswer(int32_t pid, const MemstatAnswer& answer);
// Makes every open (or every request) fail with this errno value; 0 serves them again.
void SetMemstatOpenError(int errnoValue);
void SetMemstatRequestError(int errnoValue);
// The pid of every request that reached the device, in order (refused ones included).
std::vector<int32_t> MemstatRequestedPids();
// Forgets the scripted answers, the recorded pids and the errors.
void ResetMemstat();
// Descriptors of the device open in this process now.
uint32_t MemstatOpenDescriptors();

}  // namespace host
