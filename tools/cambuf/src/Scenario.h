#pragma once

// A camera session described as JSON: the steps a HAL takes, with the buffers, pool items, peak
// and captures of each. ParseScenario checks the whole description before anything runs, so a
// session never stops half-way on a typing error.
//
//   {"name": "...", "description": "...", "steps": [
//     {"step": "open", "packageName": "com.example.camera", "scene": 1},
//     {"step": "configure"},
//     {"step": "preview", "buffers": BUFFERS, "halPoolItems": [ITEM, ...]},
//     {"step": "captureBuffers", "buffers": BUFFERS, "slowAllocations": [SLOW, ...]},
//     {"step": "peak", "maxUsableSizeMb": 160, "captureGoingCount": 1},
//     {"step": "capture", "name": "capture_0001", "width": 1920, "height": 1080, "quality": 90},
//     {"step": "close"}]}
//   BUFFERS: {"count", "width", "height", "format" (name or number), "usage" (number or "0x..."),
//             "requestor"}
//   ITEM:    {"itemName", "userName", "width", "height", "size" (bytes), "count",
//             "allocElapsedUs"}
//   SLOW:    {"buffer" (index in BUFFERS), "delayMs"}
// "preview" and "captureBuffers" take both "halPoolItems" and "slowAllocations".

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace cambuf {

enum class StepKind { kOpen, kConfigure, kPreview, kCaptureBuffers, kPeak, kCapture, kClose };

struct BufferSet {
    uint32_t count = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t format = 0;
    uint64_t usage = 0;
    std::string requestor;
    uint64_t bufferBytes = 0;  // each buffer's size, as the calculator laid it out when checked
};

struct HalPoolItem {
    std::string itemName;
    std::string userName;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t size = 0;
    uint32_t count = 1;
    uint32_t allocElapsedUs = 0;
};

struct SlowAllocation {
    uint32_t buffer = 0;
    uint32_t delayMs = 0;
};

struct ScenarioStep {
    StepKind kind = StepKind::kOpen;
    // open
    std::string packageName;
    uint32_t scene = 0;
    // preview, captureBuffers
    BufferSet buffers;
    std::vector<HalPoolItem> halPoolItems;
    std::vector<SlowAllocation> slowAllocations;
    // peak
    uint32_t maxUsableSizeMb = 0;
    uint32_t captureGoingCount = 0;
    // capture
    std::string name;
    uint32_t width = 0;
    uint32_t height = 0;
    int quality = 0;
};

struct Scenario {
    std::string name;
    std::string description;
    std::vector<ScenarioStep> steps;
};

// Limits a scenario is held to.
constexpr uint32_t kMaxBuffersPerStep = 64;
constexpr uint32_t kMaxBufferDimension = 16384;
constexpr uint32_t kMaxPoolItemCount = 256;
// Pool items are accounting only, but the library adds their sizes up: bounded, no sum of a
// scenario's items comes near wrapping.
constexpr uint64_t kMaxPoolItemSize = uint64_t{1} << 40;
constexpr uint32_t kMaxUserNameLength = 63;  // what the memory-information block keeps
// A slow allocation must stay below the library's 9 s limit, past which it fails.
constexpr uint32_t kMaxSlowDelayMs = 8000;
constexpr uint32_t kMinCaptureDimension = 16;
constexpr uint32_t kMaxCaptureDimension = 8192;
constexpr uint32_t kMaxUsableSizeMb = 4194303;  // still a 32-bit KB count

// Limits of the whole scenario, over all its steps. A session holds every buffer it allocates
// until close, in this process, so the steps together must stay within what a machine running
// the tool has; each limit lies far above what a real session asks (the default: 2 megapixels
// of capture, 70 MB of own buffers, 12 HAL pool items and 100 ms of slow allocations).
constexpr uint64_t kMaxCapturePixelsTotal = uint64_t{1} << 29;   // 8 captures of 8192 x 8192
constexpr uint64_t kMaxOwnBufferBytesTotal = uint64_t{4} << 30;  // 4 GiB, capture buffers apart
constexpr uint32_t kMaxHalItemCopiesTotal = 4096;                // counts added up
constexpr uint64_t kMaxHalPoolBytesTotal = uint64_t{1} << 50;    // size x count added up
constexpr uint64_t kMaxSlowDelayTotalMs = 60000;                 // a minute of waiting

// Limits of the scenario's text, checked before the JSON library builds anything from it (its
// values take some forty times the text's size in memory). The largest valid scenario, every
// total at its limit and every name at its longest, is about 8 MB pretty-printed and nests five
// levels deep (scenario, steps, step, halPoolItems, item), with some 300,000 values.
constexpr size_t kMaxScenarioBytes = size_t{16} << 20;
constexpr uint32_t kMaxScenarioDepth = 8;
constexpr size_t kMaxScenarioValues = size_t{1} << 20;

// The name the session gives the `n`th copy of `item` in the HAL's pool: the library tells
// items apart by name, so no two copies in a scenario share one.
std::string HalItemCopyName(const HalPoolItem& item, uint32_t n);

// Parses and checks `text`, the geometry of every buffer set with the library's calculator
// among it. On refusal `error` names the place ("steps[3].buffers.count") and what is wrong
// there.
bool ParseScenario(const std::string& text, Scenario& scenario, std::string& error);

// The scenario built into the binary (tools/cambuf/scenarios/default.json).
std::string DefaultScenarioText();

// The scenario with every default filled in, in the form ParseScenario reads.
nlohmann::ordered_json ScenarioToJson(const Scenario& scenario);

const char* StepKindName(StepKind kind);

}  // namespace cambuf
