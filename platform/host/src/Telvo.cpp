/*
 * Records reported events in a process-wide list, in the order they arrive, for host code to read
 * back or clear. Reporting, reading and clearing take the same lock.
 */
#include "TelvoManager.h"

#include <vector>

#include "Mutex.h"
#include "ProcessWide.h"
#include "host/HostPlatform.h"

namespace {
struct ReportedLog {
    base::Mutex mutex;  // guards events
    std::vector<host::ReportedEvent> events GUARDED_BY(mutex);
};

ReportedLog& Reported() {
    return host::ProcessWide<ReportedLog>();
}
}  // namespace

namespace pelk {

TelvoManager& TelvoManager::GetInstance() {
    static TelvoManager manager;
    return manager;
}

int TelvoManager::reportMsgImpl(std::shared_ptr<TelvoEventBase> event) {
    if (!event) {
        return -1;
    }
    ReportedLog& reported = Reported();
    base::MutexLocker lock(reported.mutex);
    // Braced initialisers run left to right, so the id is read before the move empties the
    // pointer.
    reported.events.push_back({event->getInnerID(), std::move(event)});
    return 0;
}

}  // namespace pelk

namespace host {

// Returns a copy, so the caller can walk it while other threads keep reporting.
std::vector<ReportedEvent> ReportedEvents() {
    ReportedLog& reported = Reported();
    base::MutexLocker lock(reported.mutex);
    return reported.events;
}

void ClearReportedEvents() {
    ReportedLog& reported = Reported();
    base::MutexLocker lock(reported.mutex);
    reported.events.clear();
}

}  // namespace host
