#pragma once

#include <cstdint>

namespace PelkCamera {

// A buffer handle as the library and its callers exchange it. Callers implement it for their
// own handle kinds (gralloc handles, for example); the library recognises its own handles by the
// version tag alone, never by run-time type information.
class IBufferHandle {
public:
    virtual uint32_t GetHandleVersion() const = 0;
    virtual ~IBufferHandle() = default;
};

}  // namespace PelkCamera
