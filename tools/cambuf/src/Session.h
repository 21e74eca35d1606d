#pragma once

// `cambuf session`: a camera session on the reference device, driven through the library's
// public interface the way a HAL drives it. The steps of a scenario open and configure the
// camera, stream preview on own buffers beside the HAL's pool items, allocate capture buffers
// (some held inside the device so the library sees them slow), report a memory peak, and capture:
// a test pattern in an NV21 buffer becomes a JPEG whose maker note is the library's block of
// that peak, a report file is written, and a fault event for the image makes the library send
// the fault records it kept. Close dumps the registry, gives everything back and checks that the
// device holds nothing more.
//
// Files in the output folder: one `NAME.jpg`, `NAME.block` (the maker note's bytes) and
// `Info_NAME` (the library's report) per capture, `trace.json` (the Trace Event format),
// `buffers.txt` (the registry dumps) and `library.log` (the library's log lines).

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "HtmlPage.h"
#include "ReferenceDeviceControl.h"
#include "Scenario.h"

namespace cambuf {

// The event the session publishes for each image: the framework's image fault, whose text is
// (part of) the image name.
constexpr uint32_t kImageFaultEventId = 0x4008;

struct SessionOptions {
    std::string outDir;                // an existing folder, absolute
    std::string reportDir;             // the same folder as the report-directory setting holds it
    std::ostream* progress = nullptr;  // one line per step; none when null
};

// A fault record the monitoring client received, keyed by the record's own field names, with
// "innerId" first (28 memory above the usable size, 29 slow allocations).
using SentRecord = nlohmann::ordered_json;

struct FaultEventResult {
    uint32_t eventId = 0;
    std::string eventText;
    std::vector<SentRecord> sent;
};

struct CaptureResult {
    std::string name;
    std::string jpegName;  // the image name given to the library with the block
    std::string jpegPath;
    std::string blockPath;
    std::string reportPath;
    std::string reportFirstLine;
    uint32_t width = 0;
    uint32_t height = 0;
    int quality = 0;
    uint64_t jpegBytes = 0;
    uint32_t structSize = 0;
    nlohmann::ordered_json memoryInfo;  // the block's header and pool totals
    FaultEventResult faultEvent;
};

// A peak as given to SetCameraMemoryInfoPeak; sizes in KB.
struct PeakResult {
    uint32_t maxUsableSize = 0;
    uint32_t usedTotalSize = 0;
    uint32_t usedIonSize = 0;
    uint32_t captureGoingCount = 0;
};

struct SlowAllocationResult {
    std::string requestor;
    uint32_t buffer = 0;  // index in its step's buffers
    uint32_t delayMs = 0;
    bool held = false;       // the device held the request for the delay
    uint64_t elapsedUs = 0;  // the whole allocation call, as the session timed it
};

struct SessionSummary {
    std::string scenario;
    std::string outDir;
    size_t steps = 0;
    size_t stepsDone = 0;
    uint32_t ownBuffers = 0;    // allocated over the session
    uint32_t halPoolItems = 0;  // inserted over the session
    uint64_t heldBytesMax = 0;  // the most the device held at once
    std::vector<PeakResult> peaks;
    std::vector<SlowAllocationResult> slowAllocations;
    std::vector<CaptureResult> captures;
    std::string dumpPath;
    size_t dumpLines = 0;
    std::string logPath;
    uint64_t logLines = 0;
    std::string tracePath;
    size_t traceEvents = 0;
    std::vector<PageSample> samples;     // the pools and MemFree at each counter sample
    std::string pagePath;                // the page to look at, once written
    bool strictDevice = false;           // the device ran in its strict mode, which covers for
                                         // no leak of the session's
    refdevice::Outstanding outstanding;  // after the last step that ran
};

// Makes the folder `given` (with its parents) when it is missing and fills the two folders of
// `options`. Refuses a path that is not a folder, or that the report-directory setting cannot
// hold either as it is or relative to the current folder.
bool PrepareOutDir(const std::string& given, SessionOptions& options, std::string& error);

// Runs every step of `scenario`; false with `error` naming the step when one failed, after
// everything the session held was given back. `summary` says what ran either way.
bool RunSession(const Scenario& scenario, const SessionOptions& options, SessionSummary& summary,
                std::string& error);

// The summary keyed by the library's field names where the library has one.
nlohmann::ordered_json SessionToJson(const SessionSummary& summary);
std::string SessionToText(const SessionSummary& summary);

}  // namespace cambuf
