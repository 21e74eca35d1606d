/*
 * Turns a session's summary into an HTML page in that session's folder. WriteSessionPage collects
 * the page data, has it rendered and writes the bytes, then notes the path in the summary. The
 * data comes from the summary itself, except for the memory block, which is read back from disk,
 * so the block files must still be in place at that point. A summary of a session that stopped
 * part way works too.
 */
#include "SessionPage.h"

#include <cstdint>
#include <vector>

#include "FileBytes.h"
#include "MemoryBlockReader.h"
#include "Numbers.h"

namespace cambuf {

namespace {

constexpr const char* kPageName = "report.html";

// A block file holds one APP1 segment's worth at most.
constexpr size_t kMaxBlockFileBytes = 64u << 10;

// Walks the captures from newest to oldest and returns the first block that can be read and
// parsed, so a capture without a usable block file falls back to the one before it. The result is
// empty when none qualifies.
std::optional<MemoryBlock> LastCaptureBlock(const SessionSummary& summary) {
    for (auto capture = summary.captures.rbegin(); capture != summary.captures.rend(); ++capture) {
        std::vector<uint8_t> bytes;
        std::string error;
        if (capture->blockPath.empty() ||
            !ReadFileBytes(capture->blockPath, kMaxBlockFileBytes, bytes, error)) {
            continue;
        }
        const BlockReadResult read = ReadMemoryBlock(bytes.data(), bytes.size());
        if (read.ok) {
            return read.block;
        }
    }
    return std::nullopt;
}

PageFaultEvent FaultEventOf(const FaultEventResult& event) {
    PageFaultEvent page;
    page.name = Hex(event.eventId);
    page.text = event.eventText;
    for (const SentRecord& record : event.sent) {
        page.recordsSent.push_back(record.value("record", std::string("unknown")));
    }
    return page;
}

}  // namespace

PageData SessionPageData(const SessionSummary& summary) {
    PageData page;
    page.title = "cambuf session: " + summary.scenario;
    page.subtitle = std::to_string(summary.stepsDone) + " of " + std::to_string(summary.steps) +
                    " steps, " + std::to_string(summary.ownBuffers) + " own buffers, " +
                    std::to_string(summary.halPoolItems) + " HAL pool items, " +
                    std::to_string(summary.captures.size()) + " captures; files in " +
                    summary.outDir;
    page.freeMemoryLabel = "free memory (MemFree)";
    page.samples = summary.samples;
    page.peakBlock = LastCaptureBlock(summary);
    for (const SlowAllocationResult& slow : summary.slowAllocations) {
        // A delay counts only if the device held the request. Widening before the multiplication
        // keeps long delays exact: 5000000 ms becomes 5000000000 us, which 32 bits cannot hold.
        page.slowAllocations.push_back({slow.requestor + " #" + std::to_string(slow.buffer),
                                        slow.held ? uint64_t{slow.delayMs} * 1000u : 0,
                                        slow.elapsedUs});
    }
    for (const CaptureResult& capture : summary.captures) {
        // An event id of 0 is the field's default and means the capture has no fault event to
        // show.
        if (capture.faultEvent.eventId != 0) {
            page.faultEvents.push_back(FaultEventOf(capture.faultEvent));
        }
    }
    return page;
}

bool WritePage(const std::string& path, const PageData& page, std::string& error) {
    const std::string html = RenderPage(page);
    return WriteFileBytes(path, std::vector<uint8_t>(html.begin(), html.end()), error);
}

bool WriteSessionPage(SessionSummary& summary, std::string& error) {
    const std::string path = summary.outDir + "/" + kPageName;
    if (!WritePage(path, SessionPageData(summary), error)) {
        return false;
    }
    // Set only after a successful write, because the text summary prints a page line whenever this
    // path is not empty.
    summary.pagePath = path;
    return true;
}

}  // namespace cambuf
