// Buffers that outlive the library's singletons: a caller's global buffer is destroyed after
// them while the process exits, and must neither crash nor reach a destroyed singleton.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "CameraBufferInterface.h"

namespace {

using PelkCamera::CameraBufferInterface;
using PelkCamera::ICameraBuffer;

// Constructed before the library's singletons (this file comes first in the link), so
// destroyed after them.
std::shared_ptr<ICameraBuffer> g_bufferKeptUntilExit;
std::shared_ptr<ICameraBuffer> g_windowKeptUntilExit;

void KeepBuffersAndExit() {
    g_bufferKeptUntilExit = CameraBufferInterface::AllocCamBuffer(64, 64, 0x10D, 0x3, "kept");
    if (!g_bufferKeptUntilExit || g_bufferKeptUntilExit->GetIova(256, 0) == 0) {
        std::_Exit(2);
    }
    PelkCamera::InputBufInfo window{32, 32, 0x10D, 0x3, 32, 0, 2048, 0};
    g_windowKeptUntilExit =
        CameraBufferInterface::SplitCamBuffer(g_bufferKeptUntilExit, window, "kept window");
    if (!g_windowKeptUntilExit) {
        std::_Exit(3);
    }
    std::exit(0);
}

TEST(ExitOrderTest, BuffersDestroyedAfterTheSingletonsLetTheProcessExitCleanly) {
    EXPECT_EXIT(KeepBuffersAndExit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
