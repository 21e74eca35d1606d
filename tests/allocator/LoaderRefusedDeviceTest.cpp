// The loader with a libplatform_device.so that it opens but cannot use: it lacks the entry point
// (LOADER_EXPECTS_DLSYM_ERROR) or its entry point answers no device. Built once per case, with the
// case's suite name in LOADER_SUITE.

#include <dlfcn.h>

#include <string>

#include <gtest/gtest.h>

#include "CameraBufferLoader.h"
#include "LogText.h"

namespace {

using namespace PelkCamera;
using testsupport::CountLines;

#if defined(LOADER_EXPECTS_DLSYM_ERROR)
constexpr const char* kRefusal = "[CBA]Instance, dlsym GetPlatformIonDevice error";
#else
constexpr const char* kRefusal = "[CBA]Instance, get GetPlatformIonDevice error";
#endif
constexpr const char* kTag = "CameraBufferLoader";

TEST(LOADER_SUITE, LibraryIsClosedAgainAndRetriedOnTheNextCall) {
    testsupport::LogCapture log;
    for (size_t attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_FALSE(CameraBufferLoader::Instance());
        EXPECT_EQ(attempt, CountLines(log, ANDROID_LOG_ERROR, "Instance", kRefusal, kTag))
            << log.Dump();
        EXPECT_EQ(attempt, CountLines(log, ANDROID_LOG_DEBUG, "UnloadLib",
                                      "[CBA]UnloadLib, close handle", kTag))
            << log.Dump();
        // The refusal comes first, then the library is closed: nothing of it stays loaded.
        const auto lines = log.Lines();
        ASSERT_EQ(2 * attempt, lines.size()) << log.Dump();
        EXPECT_NE(std::string::npos, lines[lines.size() - 2].msg.find(kRefusal));
        EXPECT_NE(std::string::npos, lines.back().msg.find("close handle"));
        EXPECT_EQ(nullptr, dlopen("libplatform_device.so", RTLD_NOW | RTLD_NOLOAD));
    }
}

}  // namespace
