#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "FaultInjector.h"
#include "MemoryLedger.h"
#include "PlatformIonDevice.h"
#include "ReferenceDeviceControl.h"
#include "RequestGate.h"
#include "ThreadAnnotations.h"
#include "UsageRules.h"

namespace refdevice {

// The platform memory device and its control. The device library makes one for the process
// (DeviceLibrary.cpp); the tests' recording layer makes its own and forwards every request to it.
// Neither is ever destroyed: callers may still release buffers while the process exits.
class ReferenceDevice final : public PelkCamera::PlatformIonDevice, public ReferenceDeviceControl {
public:
    ReferenceDevice();
    ~ReferenceDevice() override = default;
    ReferenceDevice(const ReferenceDevice&) = delete;
    ReferenceDevice& operator=(const ReferenceDevice&) = delete;

    // Whether the environment asks for the strict mode; read when a device is made.
    static bool StrictRequested();

    int32_t SendRequest(std::shared_ptr<PelkCamera::IonRequest> request) override;
    uint8_t CanMapApva(uint64_t usage) override;
    uint8_t CanMapIova(uint64_t usage) override;
    uint8_t IsSecureMemUsage(uint64_t usage) override;
    uint8_t CanGetPhyAddr(uint64_t usage) override;

    Outstanding GetOutstanding() const override REFDEVICE_EXCLUDES(m_mutex);
    uint64_t RequestCount(uint32_t requestType) const override;
    uint32_t SecureTaOpenCount() const override REFDEVICE_EXCLUDES(m_mutex);
    void InjectFault(uint32_t requestType, const FaultPlan& plan) override;
    void ClearFaults() override;
    uint32_t HeldCount() const override;
    bool WaitForHeld(uint32_t count, uint32_t timeoutMs) const override;
    void ReleaseHeld() override;
    native_handle* CreateNativeHandle(int32_t fd, uint32_t stride) override
        REFDEVICE_EXCLUDES(m_mutex);
    void DeleteNativeHandle(native_handle* handle) override;
    uint32_t ReleaseAll() override REFDEVICE_EXCLUDES(m_mutex);
    std::string LastRefusal() const override REFDEVICE_EXCLUDES(m_mutex);
    int32_t CreateCallerDescriptor(uint64_t size, uint64_t usage) override
        REFDEVICE_EXCLUDES(m_mutex);
    void SetStrict(bool strict) override REFDEVICE_EXCLUDES(m_mutex);
    bool IsStrict() const override REFDEVICE_EXCLUDES(m_mutex);

    // For a controller in the same process (the recording layer): fix what every usage may do,
    // for the usage queries and for memory made from now on alike.
    void FixUsageAnswer(Right right, bool allowed);
    void UnfixUsageAnswer(Right right);
    void UnfixUsageAnswers();
    // GetOutstanding, and the part of it that the live imports hold of their own, at one moment.
    void CountOutstanding(Outstanding* all, Outstanding* heldByImports) const
        REFDEVICE_EXCLUDES(m_mutex);
    uint64_t HeldBytes() const override REFDEVICE_EXCLUDES(m_mutex);

private:
    static constexpr uint32_t kLastRequestType = PelkCamera::ION_REQ_UNIMPORT;

    int32_t Refuse(int32_t status, const std::string& text) REFDEVICE_EXCLUDES(m_mutex);

    FaultInjector m_faults;
    RequestGate m_gate;
    std::array<std::atomic<uint64_t>, kLastRequestType + 1> m_requestCounts{};  // by type
    UsageRules m_rules;  // answers the queries without a lock; the ledger reads it too
    // Guards m_ledger. Requests are served one at a time; the work of each is a few system
    // calls, and held requests wait at the gate before the lock is taken.
    mutable std::mutex m_mutex;
    MemoryLedger m_ledger REFDEVICE_GUARDED_BY(m_mutex);
};

}  // namespace refdevice
