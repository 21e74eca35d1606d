#pragma once

// The CPU address and the shared descriptor of a handle are read by the cache calls, the address
// getters and the registry on any thread, with no lock on that path, while the first GetApva of
// another thread may be writing them. The fields keep the plain types (and the layout) that callers
// see; the library reaches them through these atomic accesses. The address is stored with release
// once its mapping exists and loaded with acquire, so a reader that sees it sees the mapping.

#include <cstdint>

#include "CameraHandle.h"

namespace PelkCamera {

inline uintptr_t LoadApva(const CameraHandle& handle) {
    return __atomic_load_n(&handle.m_apva, __ATOMIC_ACQUIRE);
}

inline void StoreApva(CameraHandle& handle, uintptr_t apva) {
    __atomic_store_n(&handle.m_apva, apva, __ATOMIC_RELEASE);
}

inline int32_t LoadSharedFd(const CameraHandle& handle) {
    return __atomic_load_n(&handle.m_sharedFd, __ATOMIC_ACQUIRE);
}

inline void StoreSharedFd(CameraHandle& handle, int32_t fd) {
    __atomic_store_n(&handle.m_sharedFd, fd, __ATOMIC_RELEASE);
}

// The physical address is written by a first GetPhyAddr (or an import) under the handle's
// first-map lock, and read by the registry when a caller registers the handle meanwhile.
inline uint64_t LoadPhyAddr(const CameraHandle& handle) {
    return __atomic_load_n(&handle.m_phyAddr, __ATOMIC_ACQUIRE);
}

inline void StorePhyAddr(CameraHandle& handle, uint64_t phyAddr) {
    __atomic_store_n(&handle.m_phyAddr, phyAddr, __ATOMIC_RELEASE);
}

}  // namespace PelkCamera
