/*
 * Answers what a usage may do by laying the fixed answers over defaults taken from the protected
 * bit. The mask and its answers share one atomic word, so each query works from a single load and
 * takes no lock, while the writers change that word in one atomic step.
 */
#include "UsageRules.h"

#include "ReferenceDeviceControl.h"

namespace refdevice {

namespace {

constexpr uint32_t kAnswerShift = 8;
constexpr uint32_t kRightsMask = 0xFF;

// Protected memory is never seen by the CPU or an IOMMU; it has a secure address only.
uint32_t DefaultRights(uint64_t usage) {
    return (usage & kUsageProtected) != 0 ? kRightSecure
                                          : kRightCpuMap | kRightDeviceMap | kRightPhysical;
}

}  // namespace

uint32_t UsageRules::RightsOf(uint64_t usage) const {
    const uint32_t fixed = m_fixed.load(std::memory_order_acquire);
    const uint32_t mask = fixed & kRightsMask;
    const uint32_t answers = (fixed >> kAnswerShift) & kRightsMask;
    // With kRightCpuMap fixed to false the word is 0x001: mask 1, answers 0, so an unprotected
    // usage's default 0xB becomes 0xA.
    return (DefaultRights(usage) & ~mask) | (answers & mask);
}

void UsageRules::Fix(Right right, bool allowed) {
    uint32_t fixed = m_fixed.load(std::memory_order_relaxed);
    uint32_t next = 0;
    do {
        // The old answer bit is cleared before the new one is set, so fixing a right twice
        // replaces its answer. A failed exchange reloads `fixed`, and the loop recomputes.
        next = (fixed | right) & ~(static_cast<uint32_t>(right) << kAnswerShift);
        if (allowed) {
            next |= static_cast<uint32_t>(right) << kAnswerShift;
        }
    } while (!m_fixed.compare_exchange_weak(fixed, next, std::memory_order_acq_rel));
}

void UsageRules::Unfix(Right right) {
    m_fixed.fetch_and(
        ~(static_cast<uint32_t>(right) | (static_cast<uint32_t>(right) << kAnswerShift)),
        std::memory_order_acq_rel);
}

void UsageRules::UnfixAll() {
    m_fixed.store(0, std::memory_order_release);
}

}  // namespace refdevice
