#include "FaultInjector.h"

namespace refdevice {

void FaultInjector::PlansChanged() {
    m_planCount.store(m_plans.size(), std::memory_order_release);
}

void FaultInjector::Set(uint32_t requestType, const FaultPlan& plan) {
    base::MutexLocker lock(m_mutex);
    if (plan.times == 0) {
        m_plans.erase(requestType);
    } else {
        m_plans[requestType] = plan;
    }
    PlansChanged();
}

void FaultInjector::Clear() {
    base::MutexLocker lock(m_mutex);
    m_plans.clear();
    PlansChanged();
}

FaultHit FaultInjector::Take(uint32_t requestType, uint32_t devType) {
    // A plan set by another thread while this request arrives may or may not meet it, as it
    // would if the request had taken the lock a moment earlier.
    if (m_planCount.load(std::memory_order_acquire) == 0) {
        return {};
    }
    base::MutexLocker lock(m_mutex);
    auto it = m_plans.find(requestType);
    if (it == m_plans.end()) {
        return {};
    }
    FaultPlan& plan = it->second;
    if (plan.devType != 0 && plan.devType != devType) {
        return {};
    }
    if (plan.skip > 0) {
        --plan.skip;
        return {};
    }
    FaultHit hit{true, plan.kind, plan.status, plan.hold, plan.leaveOut};
    if (plan.times != kForever && --plan.times == 0) {
        m_plans.erase(it);
        PlansChanged();
    }
    return hit;
}

}  // namespace refdevice
