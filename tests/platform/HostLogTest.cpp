// The host log: the global filter, the brief one-line form on stderr and the capture hook.

#include <android/log.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "host/HostPlatform.h"

namespace {

struct PriorityLetter {
    int prio;
    char letter;
};

const std::vector<PriorityLetter> kPriorities = {
    {ANDROID_LOG_VERBOSE, 'V'}, {ANDROID_LOG_DEBUG, 'D'}, {ANDROID_LOG_INFO, 'I'},
    {ANDROID_LOG_WARN, 'W'},    {ANDROID_LOG_ERROR, 'E'}, {ANDROID_LOG_FATAL, 'F'},
};

// Logs one message at every priority and returns the letters of those that came through.
std::string LettersShown(const testsupport::LogCapture& capture) {
    for (const PriorityLetter& p : kPriorities) {
        __android_log_print(p.prio, "FilterTest", "priority %c", p.letter);
    }
    std::string shown;
    for (const testsupport::LogLine& line : capture.Lines()) {
        EXPECT_EQ(line.tag, "FilterTest");
        shown += line.msg.back();
    }
    return shown;
}

// Nothing has touched the filter yet in this process, so it is whatever the variable says.
TEST(HostLogFilterTest, FilterComesFromTheEnvironment) {
    const char* const tags = std::getenv("ANDROID_LOG_TAGS");
    ASSERT_NE(tags, nullptr) << "the test must start with ANDROID_LOG_TAGS=*:v";
    ASSERT_STREQ(tags, "*:v");
    testsupport::LogCapture capture;
    EXPECT_EQ(LettersShown(capture), "VDIWEF");
}

TEST(HostLogFilterTest, EachLetterShowsItsPriorityAndAbove) {
    struct Case {
        const char* filterText;
        const char* shown;
    };
    const Case cases[] = {
        {"*:v", "VDIWEF"}, {"*:V", "VDIWEF"}, {"*:d", "DIWEF"}, {"*:i", "IWEF"},
        {"*:w", "WEF"},    {"*:e", "EF"},     {"*:f", "F"},     {"*:s", ""},
        {"*:S", ""},       {"", "IWEF"},  // no global entry: the default
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("filter \"") + c.filterText + "\"");
        host::SetLogFilter(c.filterText);
        testsupport::LogCapture capture;
        const uint64_t formattedBefore = host::LogFormatCount();
        const std::string shown = LettersShown(capture);
        EXPECT_EQ(shown, c.shown);
        // Only the messages that pass are formatted.
        EXPECT_EQ(host::LogFormatCount() - formattedBefore, shown.size());
        // The loggable query answers what the filter does, whatever default it is given.
        std::string loggable;
        for (const PriorityLetter& p : kPriorities) {
            if (__android_log_is_loggable(p.prio, "FilterTest", ANDROID_LOG_VERBOSE) != 0) {
                loggable += p.letter;
            }
        }
        EXPECT_EQ(loggable, c.shown);
    }
}

TEST(HostLogFilterTest, MessageBelowTheFilterIsNotFormatted) {
    host::SetLogFilter("*:w");
    testsupport::LogCapture capture;
    const uint64_t formattedBefore = host::LogFormatCount();
    // Formatting this argument would read through an invalid pointer and crash the test.
    const char* const unreadable = reinterpret_cast<const char*>(1);
    __android_log_print(ANDROID_LOG_INFO, "FilterTest", "%s", unreadable);
    __android_log_print(ANDROID_LOG_DEBUG, "FilterTest", "%s", unreadable);
    EXPECT_EQ(host::LogFormatCount(), formattedBefore);
    EXPECT_TRUE(capture.Lines().empty()) << capture.Dump();
}

TEST(HostLogFilterTest, SilentFilterDropsEveryPriority) {
    host::SetLogFilter("*:s");
    testsupport::LogCapture capture;
    const uint64_t formattedBefore = host::LogFormatCount();
    for (int prio : {int{ANDROID_LOG_FATAL}, int{ANDROID_LOG_SILENT}, ANDROID_LOG_SILENT + 1}) {
        __android_log_print(prio, "FilterTest", "priority %d", prio);
    }
    EXPECT_EQ(host::LogFormatCount(), formattedBefore);
    EXPECT_TRUE(capture.Lines().empty()) << capture.Dump();
}

TEST(HostLogOutputTest, StderrGetsOneBriefLinePerMessage) {
    host::SetLogFilter("*:v");  // every priority reaches the output
    for (const PriorityLetter& p : kPriorities) {
        SCOPED_TRACE(std::string("priority ") + p.letter);
        testing::internal::CaptureStderr();
        __android_log_print(p.prio, "CameraBuffer", "%s<%d>: [%s]size %u", "AllocMem", 42, "CBA",
                            4096U);
        __android_log_print(p.prio, "CameraHandle", "second");
        const std::string written = testing::internal::GetCapturedStderr();
        EXPECT_EQ(written, std::string(1, p.letter) +
                               "/CameraBuffer: AllocMem<42>: [CBA]size 4096\n" + p.letter +
                               "/CameraHandle: second\n");
    }
}

TEST(HostLogOutputTest, HookTakesTheLinesInsteadOfStderr) {
    host::SetLogFilter("*:v");
    testing::internal::CaptureStderr();
    {
        testsupport::LogCapture capture;
        __android_log_print(ANDROID_LOG_ERROR, "CameraHandle",
                            "invalid camera device type(%u) input", 271U);
        const std::vector<testsupport::LogLine> lines = capture.Lines();
        ASSERT_EQ(lines.size(), 1U);
        EXPECT_EQ(lines[0].prio, ANDROID_LOG_ERROR);
        EXPECT_EQ(lines[0].tag, "CameraHandle");
        EXPECT_EQ(lines[0].msg, "invalid camera device type(271) input");
    }
    // With the hook gone, lines reach stderr again.
    __android_log_print(ANDROID_LOG_WARN, "CameraHandle", "after");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "W/CameraHandle: after\n");
}

}  // namespace
