#pragma once

// Exact arithmetic for the geometry values kept in 32 bits. Each step returns false where 32-bit
// (or 64-bit) arithmetic would have wrapped, and the layout that asked refuses the input.

#include <cstdint>
#include <limits>

namespace PelkCamera {
namespace calc {

// The steps of a computation are small and run a few at a time for every buffer; inlined into
// the computation they cost less than their calls.
#define CALC_STEP inline __attribute__((always_inline))

constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();

CALC_STEP bool Narrow(uint64_t value, uint32_t& out) {
    if (value > kMax32) {
        return false;
    }
    out = static_cast<uint32_t>(value);
    return true;
}

CALC_STEP bool Product32(uint32_t a, uint32_t b, uint32_t& out) {
    return Narrow(uint64_t{a} * b, out);
}

CALC_STEP bool Sum32(uint64_t a, uint64_t b, uint32_t& out) {
    uint64_t sum = 0;
    return !__builtin_add_overflow(a, b, &sum) && Narrow(sum, out);
}

// (value + mask) with the bits of `mask` cleared. Rounds up to mask + 1 when that is a power of
// two; the row rule also uses masks that are not.
CALC_STEP bool AlignWithMask32(uint32_t value, uint32_t mask, uint32_t& out) {
    return Narrow((uint64_t{value} + mask) & ~uint64_t{mask}, out);
}

CALC_STEP bool RoundUp32(uint32_t value, uint32_t powerOfTwo, uint32_t& out) {
    return AlignWithMask32(value, powerOfTwo - 1, out);
}

// `value` rounded up to a multiple of `powerOfTwo`, where that fits 32 bits. One comparison
// decides it: 2^32 is itself a multiple, so a value past the last multiple that fits rounds up to
// 2^32 or more.
CALC_STEP bool RoundUpNarrow32(uint64_t value, uint32_t powerOfTwo, uint32_t& out) {
    const uint64_t mask = powerOfTwo - 1;
    if (value > kMax32 - mask) {
        return false;
    }
    out = static_cast<uint32_t>((value + mask) & ~mask);
    return true;
}

CALC_STEP bool Product64(uint64_t a, uint64_t b, uint64_t& out) {
    return !__builtin_mul_overflow(a, b, &out);
}

CALC_STEP bool Sum64(uint64_t a, uint64_t b, uint64_t& out) {
    return !__builtin_add_overflow(a, b, &out);
}

}  // namespace calc
}  // namespace PelkCamera
