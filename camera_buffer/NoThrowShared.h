#pragma once

#include <memory>
#include <new>
#include <utility>

namespace PelkCamera {

// Hands `object` (from a nothrow new) to a shared owner without letting an exception out:
// empty when `object` is null or the owner's control block cannot be allocated, in which case
// the shared_ptr constructor has already deleted `object`.
template <typename T>
std::shared_ptr<T> AdoptShared(T* object) noexcept {
    if (object == nullptr) {
        return nullptr;
    }
    try {
        return std::shared_ptr<T>(object);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace PelkCamera

namespace PelkCamera {

// std::make_shared without letting bad_alloc out: empty when memory runs out.
template <typename T, typename... Args>
std::shared_ptr<T> MakeSharedNoThrow(Args&&... args) noexcept {
    try {
        return std::make_shared<T>(std::forward<Args>(args)...);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// A fresh request record for the platform device, with the record's defaults, or empty when memory
// runs out. Every record the library sends is made here, so building one cannot throw on any path,
// a handle's destructor included.
template <typename Request>
std::shared_ptr<Request> NewRequest() noexcept {
    return MakeSharedNoThrow<Request>();
}

}  // namespace PelkCamera
