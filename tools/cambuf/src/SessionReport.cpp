// The session's summary, as JSON and as text.

#include <cstdio>
#include <sstream>

#include "Numbers.h"
#include "Session.h"

namespace cambuf {

namespace {

using nlohmann::ordered_json;

// Adds up the records over all captures. One fault event can bring several records or none, so
// this differs from the number of events.
size_t RecordsSent(const SessionSummary& summary) {
    size_t sent = 0;
    for (const CaptureResult& capture : summary.captures) {
        sent += capture.faultEvent.sent.size();
    }
    return sent;
}

// The device mappings appear as one total that the device type computes; the other values are its
// fields as they stand.
ordered_json OutstandingToJson(const refdevice::Outstanding& o) {
    return {{"buffers", o.buffers},
            {"allocDescriptors", o.allocDescriptors},
            {"imports", o.imports},
            {"cpuMappings", o.cpuMappings},
            {"deviceMappings", o.DeviceMappingsTotal()},
            {"secureMappings", o.secureMappings}};
}

// Binary megabytes with one decimal: 1572864 bytes gives "1.5 MB". The largest 64-bit count needs
// 19 characters, so the text fits the 32-byte buffer.
std::string MbText(uint64_t bytes) {
    char text[32] = {};
    std::snprintf(text, sizeof(text), "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

// The shift divides by 1024 and drops the remainder, so 2047 KB reads "1 MB".
std::string KbAsMb(uint32_t kb) {
    return std::to_string(kb >> 10) + " MB";
}

// One line per record the monitoring client received.
std::string RecordText(const SentRecord& record) {
    // A missing key gives the default passed to value(), here an empty kind that ends up in the
    // last branch. A key that is present with an incompatible type throws instead, as does a
    // record that is not an object.
    const std::string kind = record.value("record", std::string());
    std::ostringstream text;
    text << kind << ":";
    if (kind == "telvoMemoryExceedThreshold") {
        text << " jpeg " << record.value("jpeg", std::string()) << ", maxUsed "
             << record.value("maxUsedMb", 0u) << " MB, maxUsable "
             << record.value("maxUsableMb", 0u) << " MB";
    } else if (kind == "telvoMemoryAllocTimeout") {
        text << " state " << Hex(record.value("state", 0u)) << ", isQiv "
             << record.value("isQiv", 0u) << ", timeoutCnt " << record.value("timeoutCnt", 0u);
        // Unlike value(), at() throws when the key is missing, so a record of this kind must carry
        // its allocation list, even if empty.
        const ordered_json& allocs = record.at("allocInfos");
        // Indexing an empty constant array is not allowed, hence the check. The first entry is
        // printed as the slowest without any comparison here, so the text relies on the order in
        // which the record lists its allocations.
        if (!allocs.empty()) {
            text << ", slowest " << allocs[0].value("name", std::string()) << " "
                 << allocs[0].value("allocElapsedUs", 0u) << " us";
        }
    } else {
        // Kinds without a layout of their own are still identified by their inner id.
        text << " inner id " << record.value("innerId", 0);
    }
    text << ", trigEventId " << record.value("trigEventId", 0);
    return text.str();
}

}  // namespace

// Builds the lists first and then moves them into the result. The ordered type keeps keys in the
// order they are inserted, so the order of the entries below is the order in the output.
ordered_json SessionToJson(const SessionSummary& s) {
    // Starting from an explicit array makes an empty list print as [], where a default-constructed
    // value would print as null. The other lists here do the same.
    ordered_json peaks = ordered_json::array();
    for (const PeakResult& p : s.peaks) {
        // A braced list becomes an object only while each of its entries is a pair that starts
        // with a string. An entry of another shape would turn the whole element into an array.
        peaks.push_back({{"maxUsableSizeKb", p.maxUsableSize},
                         {"usedTotalSizeKb", p.usedTotalSize},
                         {"usedIonSizeKb", p.usedIonSize},
                         {"captureGoingCount", p.captureGoingCount}});
    }
    ordered_json slow = ordered_json::array();
    for (const SlowAllocationResult& a : s.slowAllocations) {
        slow.push_back({{"requestor", a.requestor},
                        {"buffer", a.buffer},
                        {"delayMs", a.delayMs},
                        {"held", a.held},
                        {"elapsedUs", a.elapsedUs}});
    }
    ordered_json captures = ordered_json::array();
    for (const CaptureResult& c : s.captures) {
        // Made anew for each capture, since it is moved into that capture's object below. The
        // records are copied into it because the summary is constant and is still needed for the
        // count of records sent.
        ordered_json sent = ordered_json::array();
        for (const SentRecord& record : c.faultEvent.sent) {
            sent.push_back(record);
        }
        captures.push_back({{"name", c.name},
                            {"jpegName", c.jpegName},
                            {"jpeg", c.jpegPath},
                            {"width", c.width},
                            {"height", c.height},
                            {"quality", c.quality},
                            {"jpegBytes", c.jpegBytes},
                            {"block", c.blockPath},
                            {"structSize", c.structSize},
                            {"report", c.reportPath},
                            {"reportFirstLine", c.reportFirstLine},
                            {"memoryInfo", c.memoryInfo},
                            {"faultEvent",
                             {{"eventId", c.faultEvent.eventId},
                              {"eventIdHex", Hex(c.faultEvent.eventId)},
                              {"eventText", c.faultEvent.eventText},
                              {"sent", std::move(sent)}}}});
    }
    // The "page" key is present even when no page was written, with an empty string as its value,
    // so the page has to be written before this call for its path to appear. "nothingOutstanding"
    // is derived from the same counts as "outstanding", sparing a reader from testing each one.
    return {{"scenario", s.scenario},
            {"outDir", s.outDir},
            {"steps", s.steps},
            {"stepsDone", s.stepsDone},
            {"ownBuffers", s.ownBuffers},
            {"halPoolItems", s.halPoolItems},
            {"peaks", std::move(peaks)},
            {"slowAllocations", std::move(slow)},
            {"captures", std::move(captures)},
            {"faultEventsPublished", s.captures.size()},
            {"recordsSent", RecordsSent(s)},
            {"registryDump", {{"file", s.dumpPath}, {"lines", s.dumpLines}}},
            {"libraryLog", {{"file", s.logPath}, {"lines", s.logLines}}},
            {"trace", {{"file", s.tracePath}, {"events", s.traceEvents}}},
            {"page", s.pagePath},
            {"heldBytesMax", s.heldBytesMax},
            {"strictDevice", s.strictDevice},
            {"outstanding", OutstandingToJson(s.outstanding)},
            {"nothingOutstanding", s.outstanding.Empty()}};
}

// Indentation shows the nesting: two spaces for an item of the session, four for a capture's
// details and six for the records of its fault event. The text ends with a newline, so a caller
// can print it as it is.
std::string SessionToText(const SessionSummary& s) {
    std::ostringstream text;
    text << "session \"" << s.scenario << "\": " << s.stepsDone << " of " << s.steps
         << " steps, in " << s.outDir << "\n";
    for (const CaptureResult& c : s.captures) {
        text << "  capture " << c.name << ": " << c.jpegPath << ", " << c.width << " x " << c.height
             << " at quality " << c.quality << ", " << c.jpegBytes << " bytes\n"
             << "    maker note: memory-information block, structSize " << c.structSize
             << " (the same bytes in " << c.blockPath << ")\n"
             << "    report: " << c.reportPath << "\n"
             << "    fault event " << Hex(c.faultEvent.eventId) << " \"" << c.faultEvent.eventText
             << "\": " << c.faultEvent.sent.size() << " records sent\n";
        for (const SentRecord& record : c.faultEvent.sent) {
            text << "      " << RecordText(record) << "\n";
        }
    }
    for (const PeakResult& p : s.peaks) {
        // The comparison uses the exact KB values while the text shows whole megabytes, so both
        // figures can look alike: 2050 KB used of 2048 KB usable prints "2 MB" twice and still
        // adds "above it". Equal values do not count as above.
        text << "  peak: " << KbAsMb(p.usedTotalSize) << " used (" << KbAsMb(p.usedIonSize)
             << " on the device) of " << KbAsMb(p.maxUsableSize) << " usable"
             << (p.usedTotalSize > p.maxUsableSize ? ", above it" : "") << "\n";
    }
    // Entries the device did not hold are in the list too, so its size would count too many. Three
    // entries with one not held give 2.
    size_t held = 0;
    for (const SlowAllocationResult& a : s.slowAllocations) {
        held += a.held ? 1 : 0;
    }
    text << "  own buffers: " << s.ownBuffers << " allocated, " << held
         << " of them held in the device; HAL pool items: " << s.halPoolItems << "\n"
         << "  device: at most " << MbText(s.heldBytesMax) << " held; "
         << (s.outstanding.Empty() ? "nothing outstanding" : "resources still outstanding") << "\n"
         << "  registry dumps: " << s.dumpPath << " (" << s.dumpLines << " lines)\n"
         << "  library log: " << s.logPath << " (" << s.logLines << " lines)\n"
         << "  trace: " << s.tracePath << " (" << s.traceEvents << " events)\n";
    // The path is empty until the page has been written, and the line is left out then, where the
    // JSON form keeps its key.
    if (!s.pagePath.empty()) {
        text << "  page: " << s.pagePath << "\n";
    }
    return text.str();
}

}  // namespace cambuf
