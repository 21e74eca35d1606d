#pragma once

#include <atomic>
#include <cstdint>
#include <unordered_map>

#include "Mutex.h"
#include "ReferenceDeviceControl.h"
#include "ThreadAnnotations.h"

namespace refdevice {

// What a request meets when it arrives: nothing, or one hit of its type's plan.
struct FaultHit {
    bool hit = false;
    FaultKind kind = FaultKind::kServe;
    int32_t status = 0;
    bool hold = false;
    uint32_t leaveOut = 0;
};

// The fault plans per request type. Thread-safe.
class FaultInjector {
public:
    void Set(uint32_t requestType, const FaultPlan& plan) EXCLUDES(m_mutex);
    void Clear() EXCLUDES(m_mutex);
    // Whether any plan is set. One relaxed load, so that while none is a request meets neither a
    // lock nor a call; a plan set on another thread at that moment may or may not meet the
    // request, as it would a moment later, and one set before on its own thread always does.
    bool Armed() const { return m_planCount.load(std::memory_order_relaxed) != 0; }
    // Decides for one arriving request and uses up a skip or a hit of the matching plan.
    // `devType` is the request's device type, 0 for requests without one.
    FaultHit Take(uint32_t requestType, uint32_t devType) EXCLUDES(m_mutex);

private:
    // Mirrors m_plans.size(), so that a request meets no lock while no plan is set.
    void PlansChanged() REQUIRES(m_mutex);

    base::Mutex m_mutex;                                                  // guards m_plans
    std::unordered_map<uint32_t, FaultPlan> m_plans GUARDED_BY(m_mutex);  // by type
    std::atomic<size_t> m_planCount{0};
};

}  // namespace refdevice
