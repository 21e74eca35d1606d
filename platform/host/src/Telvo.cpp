#include "TelvoManager.h"

#include <vector>

#include "Mutex.h"
#include "host/HostPlatform.h"

namespace {
base::Mutex g_reportMutex;  // guards g_reported
std::vector<host::ReportedEvent> g_reported GUARDED_BY(g_reportMutex);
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
    base::MutexLocker lock(g_reportMutex);
    g_reported.push_back({event->getInnerID(), std::move(event)});
    return 0;
}

}  // namespace pelk

namespace host {

std::vector<ReportedEvent> ReportedEvents() {
    base::MutexLocker lock(g_reportMutex);
    return g_reported;
}

void ClearReportedEvents() {
    base::MutexLocker lock(g_reportMutex);
    g_reported.clear();
}

}  // namespace host
