// Camera states and the application in front.

#define LOG_TAG "CameraMemoryMonitor"

#include <utility>

#include "CameraLog.h"
#include "CameraMemoryMonitor.h"
#include "Mutex.h"

namespace PelkCamera {

namespace {

// A capture on the own buffers that starts while the camera records is a recording capture.
constexpr uint32_t kRecordingStates = CAMERA_STATE_RECORD | CAMERA_STATE_RECORD_CAPTURE;

// Captures hold the own-pool state until they end; a capture of the camera itself is never
// copied into it.
bool IsCaptureState(uint32_t state) {
    return state == CAMERA_STATE_CAPTURE || state == CAMERA_STATE_RECORD_CAPTURE;
}

}  // namespace

// Both values change under one lock, but PackageName and Scene lock separately, so a caller
// reading one after the other can get values from two different calls.
void CameraMemoryMonitor::SetCameraInfo(std::string packageName, uint32_t scene) {
    base::MutexLocker lock(m_cameraInfoMutex);
    m_packageName = std::move(packageName);
    m_scene = scene;
}

std::string CameraMemoryMonitor::PackageName() const {
    base::MutexLocker lock(m_cameraInfoMutex);
    return m_packageName;
}

uint32_t CameraMemoryMonitor::Scene() const {
    base::MutexLocker lock(m_cameraInfoMutex);
    return m_scene;
}

// The own-pool state follows the camera state unless either the new state or the own-pool state is
// a capture: going from RECORD to CAPTURE leaves it at RECORD, and once it is CAPTURE only
// SetCameraQivCapture moves it.
void CameraMemoryMonitor::SetCameraState(CameraState state) {
    base::MutexLocker lock(m_stateMutex);
    const uint32_t oldState = m_cameraState.load();
    if (state == oldState) {
        return;
    }
    const uint32_t oldQivState = m_cameraQivState.load();
    m_cameraState.store(state);
    if (!IsCaptureState(state) && !IsCaptureState(oldQivState)) {
        m_cameraQivState.store(state);
    }
    // Leaving NONE runs no timeout check; it only gives both states the same start time.
    if (oldState == CAMERA_STATE_NONE) {
        const uint64_t now = MemoryMonitorNowUs();
        m_cameraStateTime = now;
        m_cameraQivStateTime = now;
        return;
    }
    // The new state is already stored, so the old one is passed along, and the check runs before
    // the old state's start time is overwritten.
    CheckMemoryAllocTimeout(false, static_cast<CameraState>(oldState));
    m_cameraStateTime = MemoryMonitorNowUs();
    if (m_cameraQivState.load() != oldQivState) {
        CheckMemoryAllocTimeout(true, static_cast<CameraState>(oldQivState));
        m_cameraQivStateTime = MemoryMonitorNowUs();
    }
}

void CameraMemoryMonitor::SetCameraQivCapture(bool on) {
    base::MutexLocker lock(m_stateMutex);
    const uint32_t oldQivState = m_cameraQivState.load();
    const uint32_t cameraState = m_cameraState.load();
    // Ending a capture takes the camera's current state, so a change to RECORD that SetCameraState
    // held back meanwhile arrives here.
    uint32_t qivState = cameraState;
    if (on) {
        qivState = (cameraState & kRecordingStates) != 0 ? CAMERA_STATE_RECORD_CAPTURE
                                                         : CAMERA_STATE_CAPTURE;
    }
    m_cameraQivState.store(qivState);
    if (qivState != oldQivState) {
        CheckMemoryAllocTimeout(true, static_cast<CameraState>(oldQivState));
    }
}

}  // namespace PelkCamera
