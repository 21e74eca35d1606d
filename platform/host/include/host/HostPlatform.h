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
// Makes GetEventAgency() answer empty (true) or the host agency (false).
void SetEventAgencyAvailable(bool available);

// --- Monitoring client.
struct ReportedEvent {
    int innerId;
    std::shared_ptr<pelk::TelvoEventBase> event;
};
std::vector<ReportedEvent> ReportedEvents();
void ClearReportedEvents();

}  // namespace host
