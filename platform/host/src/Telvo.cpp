#include "TelvoManager.h"

#include <mutex>
#include <vector>

#include "ProcessWide.h"
#include "host/HostPlatform.h"

namespace {
struct ReportedLog {
    std::mutex mutex;  // guards events
    std::vector<host::ReportedEvent> events;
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
    std::lock_guard<std::mutex> lock(reported.mutex);
    reported.events.push_back({event->getInnerID(), std::move(event)});
    return 0;
}

}  // namespace pelk

namespace host {

std::vector<ReportedEvent> ReportedEvents() {
    ReportedLog& reported = Reported();
    std::lock_guard<std::mutex> lock(reported.mutex);
    return reported.events;
}

void ClearReportedEvents() {
    ReportedLog& reported = Reported();
    std::lock_guard<std::mutex> lock(reported.mutex);
    reported.events.clear();
}

}  // namespace host
