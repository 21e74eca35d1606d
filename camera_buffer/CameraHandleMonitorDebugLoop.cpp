#define LOG_TAG "CameraHandleMonitor"

#include <chrono>
#include <thread>
#include <utility>

#include "CameraHandleMonitor.h"
#include "CameraLog.h"
#include "Mutex.h"

namespace PelkCamera {

bool CameraHandleMonitor::IsIllegalMemDebugOn() {
    return DebugSwitchOn();
}

void CameraHandleMonitor::StartIllegalMemDebug(uint32_t intervalMs) {
    base::MutexLocker lock(m_debugLoopMutex);
    if (m_checkMagicNumRunning.load(std::memory_order_acquire)) {
        return;
    }
    // A loop asked to stop may still be finishing its pass; it ends before the next one starts,
    // or the two would both see the flag raised and run on side by side. Its pause has already
    // been cut short by the stop request.
    if (m_debugLoopThread.joinable()) {
        m_debugLoopThread.join();
    }
    m_checkIntervalMs = intervalMs;
    m_checkMagicNumRunning.store(true, std::memory_order_release);
    try {
        m_debugLoopThread = std::thread(&CameraHandleMonitor::CheckMagicNumLoop, this);
    } catch (...) {
        // The thread-creation error is the one failure that reaches the caller as thrown.
        m_checkMagicNumRunning.store(false, std::memory_order_release);
        throw;
    }
}

void CameraHandleMonitor::StopIllegalMemDebug() {
    {
        base::MutexLocker lock(m_debugLoopPauseMutex);
        m_checkMagicNumRunning.store(false, std::memory_order_release);
    }
    m_debugLoopWake.notify_all();
}

void CameraHandleMonitor::EndDebugLoop() {
    StopIllegalMemDebug();
    base::MutexLocker lock(m_debugLoopMutex);
    if (m_debugLoopThread.joinable()) {
        m_debugLoopThread.join();
    }
}

void CameraHandleMonitor::CheckMagicNumLoop() {
    const std::chrono::milliseconds pause(m_checkIntervalMs);
    CB_LOGD("Start checking magic num loop:");
    while (m_checkMagicNumRunning.load(std::memory_order_acquire)) {
        // The records carry no magic number to check, so a pass reads nothing of the registry:
        // it never holds up an allocation.
        DumpIllegalMemRec();
        if (pause.count() != 0) {
            base::MutexLocker lock(m_debugLoopPauseMutex);
            m_debugLoopWake.wait_for(lock, pause, [this] {
                return !m_checkMagicNumRunning.load(std::memory_order_acquire);
            });
        }
    }
    CB_LOGD("Stop checking magic num loop.");
}

}  // namespace PelkCamera
