/*
 * Decides whether an arriving request meets a planned fault, with at most one plan per request
 * type. Plans change under the lock, and PlansChanged follows each insertion or removal so that
 * Armed stays in step.
 */
#include "FaultInjector.h"

namespace refdevice {

void FaultInjector::PlansChanged() {
    // The plans themselves are read under the lock; the count only tells whether to take it.
    m_planCount.store(m_plans.size(), std::memory_order_relaxed);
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
    if (!Armed()) {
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
    // With skip 2 and times 1, two matching requests pass, the third is hit and the plan goes.
    // Requests of another device type use up neither count.
    if (plan.skip > 0) {
        --plan.skip;
        return {};
    }
    // Copied out first, because erasing the entry below destroys the plan.
    FaultHit hit{true, plan.kind, plan.status, plan.hold, plan.leaveOut};
    if (plan.times != kForever && --plan.times == 0) {
        m_plans.erase(it);
        PlansChanged();
    }
    return hit;
}

}  // namespace refdevice
