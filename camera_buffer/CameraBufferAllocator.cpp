// PLACEHOLDER until the allocator lands: never available.
#define LOG_TAG "CameraBufferAllocator"

#include "CameraBufferAllocator.h"

namespace PelkCamera {

namespace {
constexpr int kPlaceholderFailure = static_cast<int>(0x80010F03U);
}

std::shared_ptr<CameraBufferAllocator> CameraBufferAllocator::Instance() { return nullptr; }
int CameraBufferAllocator::AllocMem(CameraHandle&) const { return kPlaceholderFailure; }
int CameraBufferAllocator::RequestApva(CameraHandle&) const { return kPlaceholderFailure; }
int CameraBufferAllocator::ImportMem(CameraHandle&, const native_handle*) const { return kPlaceholderFailure; }
int CameraBufferAllocator::RequestIova(CameraHandle&, uint32_t, uint32_t) const { return kPlaceholderFailure; }
int CameraBufferAllocator::MapIova(CameraHandle&, uint32_t, uint32_t) const { return kPlaceholderFailure; }
int CameraBufferAllocator::SetSecMem(CameraHandle&) const { return kPlaceholderFailure; }
int CameraBufferAllocator::RequestPhyAddr(CameraHandle&) const { return kPlaceholderFailure; }
int CameraBufferAllocator::InvalidCache(const CameraHandle&) const { return kPlaceholderFailure; }
int CameraBufferAllocator::CleanCache(const CameraHandle&) const { return kPlaceholderFailure; }
int CameraBufferAllocator::InvalidCacheLocal(const CameraHandle&, uint64_t, uint64_t) const { return kPlaceholderFailure; }
int CameraBufferAllocator::CleanCacheLocal(const CameraHandle&, uint64_t, uint64_t) const { return kPlaceholderFailure; }
int CameraBufferAllocator::OpenSecTa() const { return kPlaceholderFailure; }
int CameraBufferAllocator::CloseSecTa() const { return kPlaceholderFailure; }
void CameraBufferAllocator::ReleaseResource(CameraHandle&) const {}
void CameraBufferAllocator::ReleaseApva(CameraHandle&) const {}
void CameraBufferAllocator::UnmapAllIova(CameraHandle&) const {}
void CameraBufferAllocator::ResetSecMem(CameraHandle&) const {}
void CameraBufferAllocator::ReleaseFd(CameraHandle&, uint32_t) const {}
void CameraBufferAllocator::UnImportMem(const CameraHandle&) const {}
void CameraBufferAllocator::SetClockForTesting(Clock) {}

}  // namespace PelkCamera
