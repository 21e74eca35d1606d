#include "FaultInjector.h"

namespace refdevice {

void FaultInjector::Set(uint32_t requestType, const FaultPlan& plan) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (plan.times == 0) {
        m_plans.erase(requestType);
    } else {
        m_plans[requestType] = plan;
    }
}

void FaultInjector::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_plans.clear();
}

FaultHit FaultInjector::Take(uint32_t requestType, uint32_t devType) {
    std::lock_guard<std::mutex> lock(m_mutex);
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
    FaultHit hit{true, plan.kind, plan.status, plan.hold};
    if (plan.times != kForever && --plan.times == 0) {
        m_plans.erase(it);
    }
    return hit;
}

}  // namespace refdevice
