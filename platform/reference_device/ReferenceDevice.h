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

namespace refdevice {

// The platform memory device of this library and its control. One object per process, created
// on first use and never destroyed: callers may still release buffers while the process exits.
class ReferenceDevice final : public PelkCamera::PlatformIonDevice, public ReferenceDeviceControl {
public:
    static ReferenceDevice& Instance();

    int32_t SendRequest(std::shared_ptr<PelkCamera::IonRequest> request) override;
    bool CanMapApva(uint64_t usage) override;
    bool CanMapIova(uint64_t usage) override;
    bool IsSecureMemUsage(uint64_t usage) override;
    bool CanGetPhyAddr(uint64_t usage) override;

    Outstanding GetOutstanding() const override;
    uint64_t RequestCount(uint32_t requestType) const override;
    uint32_t SecureTaOpenCount() const override;
    void InjectFault(uint32_t requestType, const FaultPlan& plan) override;
    void ClearFaults() override;
    uint32_t HeldCount() const override;
    bool WaitForHeld(uint32_t count, uint32_t timeoutMs) const override;
    void ReleaseHeld() override;
    native_handle* CreateNativeHandle(int32_t fd, uint32_t stride) override;
    void DeleteNativeHandle(native_handle* handle) override;
    uint32_t ReleaseAll() override;
    std::string LastRefusal() const override;
    uint64_t HeldBytes() const override;

private:
    static constexpr uint32_t kLastRequestType = PelkCamera::ION_REQ_UNIMPORT;

    ReferenceDevice();
    ~ReferenceDevice() override = default;

    int32_t Refuse(int32_t status, const std::string& text);

    FaultInjector m_faults;
    RequestGate m_gate;
    std::array<std::atomic<uint64_t>, kLastRequestType + 1> m_requestCounts{};  // by type
    // Guards m_ledger. Requests are served one at a time; the work of each is a few system
    // calls, and held requests wait at the gate before the lock is taken.
    mutable std::mutex m_mutex;
    MemoryLedger m_ledger;
};

}  // namespace refdevice
