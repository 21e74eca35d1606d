#pragma once

// Injects faults into the reference device while the workers run: one request type after the
// other, over all fifteen, each plan failing or emptying a few requests of its type.
//
// Some faults leave resources on the device that the library cannot know about: a free, an
// unmapping or an un-import that is answered "done" without being done, or an un-import that
// fails (imports are not in the registry, so no leak check covers them). For those types each
// hit is counted exactly: the plan hits one request and holds it in the device until this
// thread has seen it arrive, then lets it go on to its fault. Every other type gets a plan of a
// few hits that stays armed for a short while.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>

#include "PlatformIonDevice.h"
#include "ReferenceDeviceControl.h"
#include "StressSupport.h"

namespace stress {

class FaultRotation {
public:
    static constexpr uint32_t kTypes = PelkCamera::ION_REQ_UNIMPORT;

    FaultRotation(refdevice::ReferenceDeviceControl* control, FaultMode mode, uint64_t seed)
        : m_control(control), m_mode(mode), m_random(seed) {}

    ~FaultRotation() { Stop(); }
    FaultRotation(const FaultRotation&) = delete;
    FaultRotation& operator=(const FaultRotation&) = delete;

    void Start() {
        if (m_mode != FaultMode::kNone) {
            m_thread = std::thread([this] { Run(); });
        }
    }

    // Only once every worker has finished: then no request is on its way, so a plan still armed
    // can be removed without losing count of a hit.
    void Stop() {
        m_stop.store(true, std::memory_order_release);
        if (m_thread.joinable()) {
            m_thread.join();
        }
        m_control->ClearFaults();
    }

    // Requests of `type` that a counted plan hit.
    uint64_t Hits(uint32_t type) const { return m_hits[type]; }
    // At most this many requests of `type` were hit: exact for the counted types, the hits the
    // armed plans allowed for the others.
    uint64_t MostHits(uint32_t type) const {
        return Counted(type) ? m_hits[type] : m_allowed[type];
    }
    uint64_t Plans() const { return m_plans; }

    static bool Counted(uint32_t type) {
        switch (type) {
            case PelkCamera::ION_REQ_FREE:
            case PelkCamera::ION_REQ_UNMAP_APVA:
            case PelkCamera::ION_REQ_OPEN_SEC_TA:
            case PelkCamera::ION_REQ_CLOSE_SEC_TA:
            case PelkCamera::ION_REQ_UNIMPORT:
                return true;
            default:
                return false;
        }
    }

private:
    // Answer of a failing plan; distinct from what the device itself refuses with.
    static constexpr int32_t kFailStatus = -5;

    void Run() {
        uint32_t type = 1 + static_cast<uint32_t>(m_random() % kTypes);
        while (!m_stop.load(std::memory_order_acquire)) {
            refdevice::FaultPlan plan;
            plan.kind = m_mode == FaultMode::kFail ? refdevice::FaultKind::kFail
                                                   : refdevice::FaultKind::kEmptyOutput;
            plan.status = kFailStatus;
            if (Counted(type)) {
                RunCounted(type, plan);
            } else {
                RunArmed(type, plan);
            }
            ++m_plans;
            type = type % kTypes + 1;
            std::this_thread::sleep_for(std::chrono::microseconds(200 + m_random() % 1500));
        }
    }

    void RunCounted(uint32_t type, refdevice::FaultPlan plan) {
        plan.times = 1;
        plan.hold = true;
        m_control->InjectFault(type, plan);
        constexpr uint32_t kPollMs = 5;
        while (!m_control->WaitForHeld(1, kPollMs)) {
            if (m_stop.load(std::memory_order_acquire)) {
                Disarm(type);
                return;
            }
        }
        ++m_hits[type];
        m_control->ReleaseHeld();
        // The request counts as held until it has woken up; the next counted plan must not
        // take it for one of its own.
        while (m_control->HeldCount() != 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }

    void RunArmed(uint32_t type, refdevice::FaultPlan plan) {
        plan.times = 1 + static_cast<uint32_t>(m_random() % 4);
        plan.skip = static_cast<uint32_t>(m_random() % 3);
        const bool deviceAddress =
            type == PelkCamera::ION_REQ_MAP_IOVA || type == PelkCamera::ION_REQ_UNMAP_IOVA;
        if (deviceAddress && m_random() % 2 == 0) {
            plan.devType = refdevice::kFirstDevType +
                           static_cast<uint32_t>(m_random() % refdevice::kDevTypeCount);
        }
        const uint64_t before = m_control->RequestCount(type);
        m_control->InjectFault(type, plan);
        m_allowed[type] += plan.times;
        // Armed until about as many requests of the type as the plan hits have arrived, or a
        // few milliseconds passed; which requests it hit does not matter.
        for (int wait = 0; wait < 20 && !m_stop.load(std::memory_order_acquire); ++wait) {
            if (m_control->RequestCount(type) >= before + plan.skip + plan.times) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        Disarm(type);
    }

    void Disarm(uint32_t type) {
        refdevice::FaultPlan none;
        none.times = 0;
        m_control->InjectFault(type, none);
    }

    refdevice::ReferenceDeviceControl* m_control;
    FaultMode m_mode;
    std::mt19937_64 m_random;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    // Written by the rotation's thread only, read after it has been joined.
    std::array<uint64_t, kTypes + 1> m_hits{};
    std::array<uint64_t, kTypes + 1> m_allowed{};
    uint64_t m_plans = 0;
};

}  // namespace stress
