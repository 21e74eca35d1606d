#pragma once

#include <cstddef>
#include <string>

// Records exchanged with closed platform components are laid out as on the device: 64-bit, with
// the Android C++ library's 24-byte std::string. A host build whose std::string has another
// size can only check the offsets that lie before the first string of a record.
namespace PelkCamera {
constexpr bool kDeviceStringLayout = sizeof(std::string) == 24;
constexpr std::size_t kDeviceStringSize = 24;
}  // namespace PelkCamera

// offsetof on a polymorphic record is conditionally supported; both compilers used here give the
// ABI offset, which is exactly what the checks want.
#define CB_LAYOUT_CHECKS_BEGIN \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Winvalid-offsetof\"")
#define CB_LAYOUT_CHECKS_END _Pragma("GCC diagnostic pop")

// Checks the size of a record that holds strings: exact on the device layout, skipped otherwise.
#define CB_ASSERT_DEVICE_SIZE(type, bytes) \
    static_assert(!::PelkCamera::kDeviceStringLayout || sizeof(type) == (bytes), #type " size")
// Checks an offset that a string before it moves: exact on the device layout only.
#define CB_ASSERT_DEVICE_OFFSET(type, field, at)                                       \
    static_assert(!::PelkCamera::kDeviceStringLayout || offsetof(type, field) == (at), \
                  #type "::" #field " offset")
// Checks an offset that no string moves: exact on every layout.
#define CB_ASSERT_OFFSET(type, field, at) \
    static_assert(offsetof(type, field) == (at), #type "::" #field " offset")
