// PLACEHOLDER until the handle registry lands: records nothing.
#define LOG_TAG "CameraHandleMonitor"

#include "CameraHandleMonitor.h"

namespace PelkCamera {

std::shared_ptr<CameraHandleMonitor> CameraHandleMonitor::Instance() {
    static std::shared_ptr<CameraHandleMonitor> instance(new CameraHandleMonitor());
    return instance;
}
CameraHandleMonitor::~CameraHandleMonitor() = default;
void CameraHandleMonitor::AddMonitorCameraHandle(CameraHandle&, std::shared_ptr<IBufferHandle>) {}
void CameraHandleMonitor::AddOneSplitRecord(CameraHandle&, CameraHandle&) {}
void CameraHandleMonitor::AddMonitorGrallocHandle(IBufferHandle&, IBufferHandle&, std::string) {}
void CameraHandleMonitor::AddMonitorImageAttr(CameraHandle&) {}
void CameraHandleMonitor::AddMonitorFd(CameraHandle&) {}
void CameraHandleMonitor::AddMonitorApva(CameraHandle&) {}
void CameraHandleMonitor::AddMonitorIova(CameraHandle&, uint32_t) {}
void CameraHandleMonitor::AddMonitorPhyAddr(CameraHandle&) {}
void CameraHandleMonitor::DelMonitorCameraHandle(CameraHandle&) {}
void CameraHandleMonitor::RemoveOneSplitSetRecord(CameraHandle&) {}
void CameraHandleMonitor::RemoveOneSplitRecord(CameraHandle&) {}
void CameraHandleMonitor::DelMonitorGrallocHandle(IBufferHandle&, std::string) {}
void CameraHandleMonitor::DelMonitorFd(CameraHandle&) {}
void CameraHandleMonitor::DelMonitorApva(CameraHandle&) {}
void CameraHandleMonitor::DelMonitorIova(CameraHandle&) {}
int CameraHandleMonitor::CheckTime(std::string, uint32_t, CameraHandle&) {
    return static_cast<int>(0x80010F02U);
}

}  // namespace PelkCamera
