// The memory monitor's texts: time text, short requestor names and numbers of event texts.

#define LOG_TAG "CameraMemoryMonitor"

#include "CameraMemoryMonitorText.h"

#include <securec.h>
#include <utils/Timers.h>

#include <ctime>
#include <sstream>

#include "CameraLog.h"
#include "CameraMemoryMonitor.h"

namespace PelkCamera {

namespace {

constexpr uint64_t kUsPerSecond = 1000000;
constexpr int64_t kNsPerMs = 1000000;
// Eight date digits, an underscore, six time digits, a dot and three millisecond digits make 19
// characters, plus the NUL.
constexpr size_t kTimeTextSize = 20;

// Log text only: nothing ties it to the real call in GetTimeString, so a changed format has to be
// changed here too.
constexpr const char* kTimeTextCall =
    "snprintf_s(text, sizeof(text), sizeof(text) - 1, \"%4d%02d%02d_%02d%02d%02d.%03lld\", ...)";

struct Abbreviation {
    const char* word;
    const char* shortForm;
};
// Applied in this order; later rows see what earlier ones made.
constexpr Abbreviation kAbbreviations[] = {
    {"MultiCamera", "Mc"}, {"RealTime", "Rt"},     {"Realtime", "Rt"},    {"InputPort", "Ip"},
    {"OutputPort", "Op"},  {"TargetBuffer", "Tb"}, {"SmallWindow", "Sw"}, {"Session", "Ss"},
    {"Reprocess", "Rp"},   {"InputImage", "Im"},   {"OutputImage", "Om"},
};

}  // namespace

std::string GetTimeString(uint64_t timeUs) {
    // The division drops the fraction, so 1500000 becomes second 1.
    const uint64_t seconds = (timeUs != 0 ? timeUs : MemoryMonitorNowUs()) / kUsPerSecond;
    const time_t when = static_cast<time_t>(seconds);
    struct tm calendar {};
    if (localtime_r(&when, &calendar) == nullptr) {
        return "";
    }
    // Not derived from timeUs, so two calls with the same time can end in different digits;
    // 1234567890 ns gives 234.
    const long long ms =
        static_cast<long long>((systemTime(SYSTEM_TIME_MONOTONIC) / kNsPerMs) % 1000);
    char text[kTimeTextSize] = {};
    if (snprintf_s(text, sizeof(text), sizeof(text) - 1, "%4d%02d%02d_%02d%02d%02d.%03lld",
                   calendar.tm_year + 1900, calendar.tm_mon + 1, calendar.tm_mday, calendar.tm_hour,
                   calendar.tm_min, calendar.tm_sec, ms) < 0) {
        CB_LOGE("%s failed", kTimeTextCall);
    }
    return text;
}

// Matching is case-sensitive and works row by row: "MultiCameraSession" becomes "McSession", then
// "McSs".
void AbbreviateString(std::string& text) {
    for (const Abbreviation& row : kAbbreviations) {
        const std::string word = row.word;
        const std::string shortForm = row.shortForm;
        size_t at = text.find(word);
        while (at != std::string::npos) {
            text.replace(at, word.size(), shortForm);
            // Resuming behind the inserted short form keeps a row from rescanning its own output.
            at = text.find(word, at + shortForm.size());
        }
    }
}

uint64_t StringToUint64(std::string text) {
    std::istringstream stream(text);
    uint64_t value = 0;
    // Extraction also fails on a number too large for 64 bits, which therefore gives 0; "12ab"
    // gives 12, as reading stops at the first non-digit.
    if (!(stream >> value)) {
        return 0;
    }
    return value;
}

}  // namespace PelkCamera
