#pragma once

// A page to look at: one self-contained HTML file (inline CSS and SVG, no script, nothing fetched
// from anywhere) that shows the memory of a session or of one block. It opens from a bug
// attachment in any browser with nothing else installed.
//
// Every text that comes from a block or a scenario (requestor and user names, event texts) is the
// caller's bytes and is escaped before it reaches the page.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MemoryBlockReader.h"

namespace cambuf {

// The pools and the system's free memory at one moment of a session.
struct PageSample {
    uint64_t timeUs = 0;  // microseconds since the epoch
    uint64_t ownPoolBytes = 0;
    uint64_t halPoolBytes = 0;
    uint64_t freeBytes = 0;  // what the page's free-memory line is labelled with
};

struct PageSlowAllocation {
    std::string requestor;
    uint64_t heldUs = 0;     // how long the device held the request
    uint64_t elapsedUs = 0;  // the whole allocation call
};

struct PageFaultEvent {
    std::string name;  // the event, e.g. "0x4008"
    std::string text;  // the event's text (an image name)
    std::vector<std::string> recordsSent;
};

struct PageData {
    std::string title;
    std::string subtitle;
    std::string freeMemoryLabel = "free memory";  // which /proc/meminfo field the samples hold
    std::vector<PageSample> samples;              // over time; no chart when fewer than two
    std::optional<MemoryBlock> peakBlock;         // the users of each pool at the peak
    std::vector<PageSlowAllocation> slowAllocations;
    std::vector<PageFaultEvent> faultEvents;
};

// The whole page.
std::string RenderPage(const PageData& data);

// Text made safe for HTML element content and attribute values; invalid UTF-8 becomes U+FFFD.
std::string HtmlEscape(const std::string& text);

}  // namespace cambuf
