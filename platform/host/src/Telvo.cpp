#include "TelvoManager.h"

#include <mutex>
#include <vector>

#include "host/HostPlatform.h"

namespace {
std::mutex g_reportMutex;  // guards g_reported
std::vector<host::ReportedEvent> g_reported;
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
    std::lock_guard<std::mutex> lock(g_reportMutex);
    g_reported.push_back({event->getInnerID(), std::move(event)});
    return 0;
}

}  // namespace pelk

namespace host {

std::vector<ReportedEvent> ReportedEvents() {
    std::lock_guard<std::mutex> lock(g_reportMutex);
    return g_reported;
}

void ClearReportedEvents() {
    std::lock_guard<std::mutex> lock(g_reportMutex);
    g_reported.clear();
}

}  // namespace host
