#pragma once

#include <atomic>
#include <cstdint>

namespace refdevice {

// What memory of one usage may have done to it. Bits of a rights word.
enum Right : uint32_t {
    kRightCpuMap = 1U << 0,     // CPU mappings
    kRightDeviceMap = 1U << 1,  // IOMMU mappings of the device types
    kRightSecure = 1U << 2,     // a secure address through the secure-memory requests
    kRightPhysical = 1U << 3,   // its physical address may be asked for
};

// The one answer to "what may this usage do", given to the usage queries and to the ledger, so the
// device never answers a query one way and serves the request the other. By default the protected
// bit decides; a controller may fix the answer of a right for every usage (the tests' recording
// layer does, to play a device whose usages mean something else). Memory takes its rights once,
// when it is made. Read on the callers' threads without the device lock, hence atomic.
class UsageRules {
public:
    uint32_t RightsOf(uint64_t usage) const;
    bool Allows(Right right, uint64_t usage) const { return (RightsOf(usage) & right) != 0; }

    void Fix(Right right, bool allowed);
    void Unfix(Right right);
    void UnfixAll();

private:
    // Low byte: the rights whose answer is fixed; second byte: those answers. One word, so a
    // reader never sees a fixed right without its answer.
    std::atomic<uint32_t> m_fixed{0};
};

}  // namespace refdevice
