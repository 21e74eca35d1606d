// The loader in a process that can reach no libplatform_device.so at all.

#include <gtest/gtest.h>

#include "CameraBufferAllocator.h"
#include "CameraBufferLoader.h"
#include "LogText.h"

namespace {

using namespace PelkCamera;
using testsupport::CountLines;

// Matches the loader's own message and tag, so the allocator's similar dlopen error is not counted
// here.
size_t DlopenLines(const testsupport::LogCapture& log) {
    return CountLines(log, ANDROID_LOG_ERROR, "Instance",
                      "[CBA]Instance, dlopen libplatform_device.so error", "CameraBufferLoader");
}

// The counts are running totals over one capture: 1, then 2. A loader that remembered its failure
// would stay at 1.
TEST(LoaderMissingTest, EveryCallTriesAgainAndLogsAgain) {
    testsupport::LogCapture log;
    EXPECT_FALSE(CameraBufferLoader::Instance());
    EXPECT_EQ(1U, DlopenLines(log)) << log.Dump();
    EXPECT_FALSE(CameraBufferLoader::Instance());
    EXPECT_EQ(2U, DlopenLines(log)) << log.Dump();
    // With no library opened there is no handle to close.
    EXPECT_EQ(0U, log.Count("close handle")) << log.Dump();
}

TEST(LoaderMissingTest, AllocatorIsUnavailableAndCachesNothing) {
    testsupport::LogCapture log;
    EXPECT_FALSE(CameraBufferAllocator::Instance());
    EXPECT_FALSE(CameraBufferAllocator::Instance());
    EXPECT_EQ(2U, CountLines(log, ANDROID_LOG_ERROR, "Instance",
                             "[CBA]Fail to dlopen libplatform_device.so", "CameraBufferAllocator"))
        << log.Dump();
    // Each allocator call must reach the loader afresh, so two calls leave two lines from each
    // class.
    EXPECT_EQ(2U, DlopenLines(log)) << log.Dump();
}

}  // namespace
