// The host log in a process started without ANDROID_LOG_TAGS: the filter defaults to "*:i".

#include <android/log.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "LogCapture.h"
#include "host/HostPlatform.h"

namespace {

// Sends one message at each of six priorities through the platform's log call while a capture
// collects the lines, then checks both which texts came through and how many of them were
// formatted.
TEST(HostLogDefaultTest, WithoutTheVariableInformationAndAboveAreShown) {
    ASSERT_EQ(std::getenv("ANDROID_LOG_TAGS"), nullptr) << "the test must start without it";
    testsupport::LogCapture capture;
    const uint64_t formattedBefore = host::LogFormatCount();
    const struct {
        int prio;
        const char* text;
    } messages[] = {
        {ANDROID_LOG_VERBOSE, "verbose"}, {ANDROID_LOG_DEBUG, "debug"},
        {ANDROID_LOG_INFO, "info"},       {ANDROID_LOG_WARN, "warn"},
        {ANDROID_LOG_ERROR, "error"},     {ANDROID_LOG_FATAL, "fatal"},
    };
    for (const auto& m : messages) {
        __android_log_print(m.prio, "DefaultTest", "%s", m.text);
    }
    std::string shown;
    for (const testsupport::LogLine& line : capture.Lines()) {
        shown += line.msg + " ";
    }
    EXPECT_EQ(shown, "info warn error fatal ");
    // Four of the six messages pass, so the counter moves by 4. Only the difference is checked,
    // because the count runs on across the process.
    EXPECT_EQ(host::LogFormatCount() - formattedBefore, 4U);
}

}  // namespace
