#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>

#include "FaultInjector.h"
#include "MemoryLedger.h"
#include "PlatformIonDevice.h"
#include "ReferenceDeviceControl.h"
#include "RequestGate.h"
#include "UsageRules.h"

namespace refdevice {

struct RequestRoute;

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
    int32_t CreateCallerDescriptor(uint64_t size, uint64_t usage) override;
    void SetStrict(bool strict) override;
    bool IsStrict() const override;

    // For a controller in the same process (the recording layer): fix what every usage may do,
    // for the usage queries and for memory made from now on alike.
    void FixUsageAnswer(Right right, bool allowed);
    void UnfixUsageAnswer(Right right);
    void UnfixUsageAnswers();
    // GetOutstanding, and the part of it that the live imports hold of their own, at one moment.
    void CountOutstanding(Outstanding* all, Outstanding* heldByImports) const;
    uint64_t HeldBytes() const override;

private:
    static constexpr uint32_t kLastRequestType = PelkCamera::ION_REQ_UNIMPORT;
    // Requests are counted in the stripe of the CPU that sends them, so threads sending at once
    // do not fight over one cache line; a count is the sum over the stripes.
    static constexpr size_t kCountStripes = 8;
    struct alignas(64) RequestCountStripe {
        std::array<std::atomic<uint64_t>, kLastRequestType + 1> counts{};  // by type
    };
    // Type information of the record classes recognised so far, per request type. Each library
    // that sends requests brings its own copy of a record class's type information; once a copy
    // has been recognised by its name, its address alone recognises the next records.
    static constexpr size_t kKnownTypeSlots = 4;
    struct KnownTypes {
        std::array<std::atomic<const std::type_info*>, kKnownTypeSlots> slots{};
    };

    int32_t Refuse(int32_t status, const std::string& text);
    int32_t Dispatch(PelkCamera::IonRequest* request);
    // Serves a request that met a fault plan as the plan says.
    int32_t ServeHit(const RequestRoute& route, PelkCamera::IonRequest& request,
                     const FaultHit& fault);
    // Whether `request` is exactly of the class `expected` names, which its type code calls for:
    // at once for the device's own type information and for the copy recognised first for the
    // type (the library's), else by RecogniseRecord.
    bool IsRecordOf(const PelkCamera::IonRequest& request, const std::type_info& expected) {
        const std::type_info* actual = &typeid(request);
        return actual == &expected ||
               actual == m_knownTypes[request.type].slots[0].load(std::memory_order_acquire) ||
               RecogniseRecord(request, expected);
    }
    bool RecogniseRecord(const PelkCamera::IonRequest& request, const std::type_info& expected);
    void CountRequest(uint32_t type);

    FaultInjector m_faults;
    RequestGate m_gate;
    std::array<RequestCountStripe, kCountStripes> m_requestCounts{};
    std::array<KnownTypes, kLastRequestType + 1> m_knownTypes{};  // by request type
    UsageRules m_rules;  // answers the queries without a lock; the ledger reads it too
    // Thread-safe on its own, and holds no lock across a system call; held requests wait at the
    // gate before they reach it.
    MemoryLedger m_ledger;
};

}  // namespace refdevice
