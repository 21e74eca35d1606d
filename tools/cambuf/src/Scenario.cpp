/*
 * Turns a scenario's JSON text into a checked list of steps, and writes a Scenario out as JSON.
 * ParseScenario first bounds the raw text, then parses it, reads each step through a Reader, and
 * last checks the order of the steps and their totals. The Reader writes to the caller's error
 * string, and the first fault ends the work, so a refusal carries one message with its place. The
 * stages depend on this sequence: the later ones index, multiply and loop without repeating the
 * limits that earlier ones have enforced.
 */
#include "Scenario.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <set>
#include <vector>

#include "FormatInfo.h"
#include "Geometry.h"
#include "Numbers.h"

namespace cambuf {

// The length is kept beside the bytes, so DefaultScenarioText needs no terminating zero.
extern const unsigned char kDefaultScenarioJson[];
extern const size_t kDefaultScenarioJsonSize;

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// One table serves both directions: ReadStep looks a kind up by its name, StepKindName a name by
// its kind. A new kind needs a row here and a case in the switches of ReadStep and ScenarioToJson.
struct KindName {
    StepKind kind;
    const char* name;
};
constexpr KindName kKindNames[] = {
    {StepKind::kOpen, "open"},       {StepKind::kConfigure, "configure"},
    {StepKind::kPreview, "preview"}, {StepKind::kCaptureBuffers, "captureBuffers"},
    {StepKind::kPeak, "peak"},       {StepKind::kCapture, "capture"},
    {StepKind::kClose, "close"},
};

// The JSON library keeps a whole number too large for 64 bits as a floating-point number.
bool IsWholeNumberPast64Bits(const json& value) {
    if (!value.is_number_float()) {
        return false;
    }
    const double number = value.get<double>();
    // The bound is 2^64, which a double holds exactly. 1e20 passes this test and is reported as
    // out of range; 5.0 does not, and is refused as not being a whole number.
    return number >= 18446744073709551616.0 && std::floor(number) == number;
}

// Reads one JSON value after another, stopping at the first fault with its place.
class Reader {
public:
    // Only a reference is kept, so the string must outlive the Reader.
    explicit Reader(std::string& error) : m_error(error) {}

    // The result is false in every case, so a caller can report and give up in one statement. A
    // later call would overwrite the message, which is why callers return at once.
    bool Fail(const std::string& where, const std::string& what) {
        m_error = where + ": " + what;
        return false;
    }

    // `value` is an object with only `allowed` keys and every `required` one.
    bool Object(const json& value, const std::string& where,
                std::initializer_list<const char*> allowed,
                std::initializer_list<const char*> required) {
        if (!value.is_object()) {
            return Fail(where, "must be an object");
        }
        // Refusing unknown keys catches a misspelt optional key, which would otherwise pass as
        // absent and quietly take its fallback.
        for (const auto& entry : value.items()) {
            const bool known = std::any_of(allowed.begin(), allowed.end(),
                                           [&](const char* key) { return entry.key() == key; });
            if (!known) {
                return Fail(where, "unknown key \"" + entry.key() + "\"");
            }
        }
        for (const char* key : required) {
            if (!value.contains(key)) {
                return Fail(where, "\"" + std::string(key) + "\" is missing");
            }
        }
        return true;
    }

    // An unsigned number in [min, max]; a string "0x..." too when `hexText`. Absent: `fallback`.
    template <typename T>
    bool Unsigned(const json& object, const char* key, const std::string& where, uint64_t min,
                  uint64_t max, T fallback, T& out, bool hexText = false) {
        const std::string place = where + "." + key;
        if (!object.contains(key)) {
            // The fallback is not held against `min` and `max`. Callers can therefore pass 0 for a
            // required key whose minimum is 1: Object has already refused the step if that key is
            // absent.
            out = fallback;
            return true;
        }
        const json& value = object.at(key);
        uint64_t number = 0;
        if (value.is_number_unsigned()) {
            number = value.get<uint64_t>();
        } else if (hexText && value.is_string()) {
            // ParseUnsigned enforces `max` here, while `min` waits for the common test below. It
            // takes plain decimal digits as well, so "768" and "0x300" give the same number.
            if (!ParseUnsigned(value.get<std::string>(), max, number)) {
                return Fail(place, "\"" + value.get<std::string>() + "\" is not a number up to " +
                                       Hex(max));
            }
        } else if (value.is_number_integer()) {
            // Unsigned numbers were taken by the first branch, so an integer that gets here was
            // written with a minus sign.
            return Fail(place, "must not be negative");
        } else if (IsWholeNumberPast64Bits(value)) {
            return Fail(place, "a number past 64 bits is outside " + std::to_string(min) + " to " +
                                   std::to_string(max));
        } else {
            return Fail(place, hexText ? "must be a whole number or a \"0x...\" string"
                                       : "must be a whole number");
        }
        if (number < min || number > max) {
            return Fail(place, std::to_string(number) + " is outside " + std::to_string(min) +
                                   " to " + std::to_string(max));
        }
        // The cast keeps the value only if `max` fits in T, which is up to the caller. T is
        // deduced from both `fallback` and `out`, so the literal passed as fallback must have the
        // field's exact type: 0U for a uint32_t, uint64_t{0} for a uint64_t.
        out = static_cast<T>(number);
        return true;
    }

    // An absent key takes the fallback untested, so a fallback may be empty although a string
    // written as "" in the document is refused.
    bool Text(const json& object, const char* key, const std::string& where, size_t maxLength,
              const std::string& fallback, std::string& out) {
        const std::string place = where + "." + key;
        if (!object.contains(key)) {
            out = fallback;
            return true;
        }
        const json& value = object.at(key);
        if (!value.is_string()) {
            return Fail(place, "must be a string");
        }
        out = value.get<std::string>();
        if (out.empty()) {
            return Fail(place, "must not be empty");
        }
        if (out.size() > maxLength) {
            return Fail(place, "is longer than " + std::to_string(maxLength) + " characters");
        }
        return true;
    }

    // An absent array counts as an empty one: `each` is not called and the result is true. `each`
    // receives an element and its place, such as "steps[2].halPoolItems[0]", and must report its
    // own fault through the Reader before returning false, because nothing is added here.
    template <typename Each>
    bool Array(const json& object, const char* key, const std::string& where, size_t maxCount,
               Each each) {
        const std::string place = where + "." + key;
        if (!object.contains(key)) {
            return true;
        }
        const json& value = object.at(key);
        if (!value.is_array()) {
            return Fail(place, "must be an array");
        }
        if (value.size() > maxCount) {
            return Fail(place, "holds more than " + std::to_string(maxCount) + " entries");
        }
        for (size_t i = 0; i < value.size(); ++i) {
            if (!each(value[i], place + "[" + std::to_string(i) + "]")) {
                return false;
            }
        }
        return true;
    }

private:
    std::string& m_error;
};

constexpr size_t kMaxTextLength = 256;

// The key is fetched with at(), which throws when it is missing, so Object must have required
// "format" beforehand.
bool ReadFormat(Reader& reader, const json& object, const std::string& where, uint32_t& code) {
    const std::string place = where + ".format";
    const json& value = object.at("format");
    std::string text;
    if (value.is_number_unsigned()) {
        // A number goes back to decimal text so that names and numbers are resolved by the same
        // call.
        text = std::to_string(value.get<uint64_t>());
    } else if (value.is_string()) {
        text = value.get<std::string>();
    } else {
        return reader.Fail(place, "must be a format name or number");
    }
    std::string error;
    if (!ResolveFormat(text, code, error)) {
        return reader.Fail(place, error);
    }
    // Resolving is not enough: a code can come out of ResolveFormat and still not be among the
    // listed formats.
    if (!IsListedFormat(code)) {
        return reader.Fail(place, Hex(code) + " is not one of the library's formats");
    }
    return true;
}

// The session's allocation would fail on a geometry the calculator refuses, after the steps
// before it ran; refused here instead, with the calculator's reasons.
bool CheckGeometry(Reader& reader, const std::string& place, BufferSet& set) {
    // Width, height, format and usage must already be filled in, since they are the calculator's
    // whole input.
    const GeometryAnswer answer = ComputeGeometry(set.width, set.height, set.format, set.usage);
    if (answer.status != 0) {
        // The status is cut to 32 bits before Hex widens it. A negative status of -22 then reads
        // 0xffffffea instead of sixteen digits.
        std::string why = "the calculator refuses " + std::to_string(set.width) + " x " +
                          std::to_string(set.height) + " " + FormatName(set.format) +
                          " with usage " + Hex(set.usage) + " (status " +
                          Hex(static_cast<uint32_t>(answer.status)) + ")";
        for (const std::string& reason : answer.reasons) {
            why += "; " + reason;
        }
        return reader.Fail(place, why);
    }
    // Kept for CheckTotals, which multiplies it by the step's buffer count.
    set.bufferBytes = answer.size;
    return true;
}

// The && chain runs from left to right and stops at the first fault, and its order matters. Object
// comes first because ReadFormat relies on "format" being present, and CheckGeometry comes last
// because it uses the fields read before it. "usage" is the one optional key, 0 when absent, and
// may be written as a hexadecimal string, as JSON has no hexadecimal numbers.
bool ReadBuffers(Reader& reader, const json& step, const std::string& where, BufferSet& set) {
    const std::string place = where + ".buffers";
    const json& value = step.at("buffers");
    return reader.Object(value, place, {"count", "width", "height", "format", "usage", "requestor"},
                         {"count", "width", "height", "format", "requestor"}) &&
           reader.Unsigned(value, "count", place, 1, kMaxBuffersPerStep, 0U, set.count) &&
           reader.Unsigned(value, "width", place, 1, kMaxBufferDimension, 0U, set.width) &&
           reader.Unsigned(value, "height", place, 1, kMaxBufferDimension, 0U, set.height) &&
           ReadFormat(reader, value, place, set.format) &&
           reader.Unsigned(value, "usage", place, 0, UINT64_MAX, uint64_t{0}, set.usage, true) &&
           reader.Text(value, "requestor", place, kMaxTextLength, "", set.requestor) &&
           CheckGeometry(reader, place, set);
}

// "size" is required and stands on its own: it is not compared with width and height, which may be
// left out and are then 0. An absent "count" means a single item.
bool ReadPoolItem(Reader& reader, const json& value, const std::string& place, HalPoolItem& item) {
    return reader.Object(
               value, place,
               {"itemName", "userName", "width", "height", "size", "count", "allocElapsedUs"},
               {"itemName", "userName", "size"}) &&
           reader.Text(value, "itemName", place, kMaxTextLength, "", item.itemName) &&
           reader.Text(value, "userName", place, kMaxUserNameLength, "", item.userName) &&
           reader.Unsigned(value, "width", place, 0, UINT32_MAX, 0U, item.width) &&
           reader.Unsigned(value, "height", place, 0, UINT32_MAX, 0U, item.height) &&
           reader.Unsigned(value, "size", place, 1, kMaxPoolItemSize, uint64_t{0}, item.size) &&
           reader.Unsigned(value, "count", place, 1, kMaxPoolItemCount, 1U, item.count) &&
           reader.Unsigned(value, "allocElapsedUs", place, 0, UINT32_MAX, 0U, item.allocElapsedUs);
}

// Reads what preview and captureBuffers have in common. "step" is allowed but not listed as
// required, because ReadStep has tested it before choosing this path. The buffers must be read
// first, as their count sets the limits for the slow allocations.
bool ReadBufferStep(Reader& reader, const json& value, const std::string& where,
                    ScenarioStep& step) {
    if (!reader.Object(value, where, {"step", "buffers", "halPoolItems", "slowAllocations"},
                       {"buffers"}) ||
        !ReadBuffers(reader, value, where, step.buffers)) {
        return false;
    }
    const bool items = reader.Array(
        value, "halPoolItems", where, kMaxPoolItemCount, [&](const json& item, const auto& place) {
            // The item is appended first and filled in place. A fault leaves a partly read item
            // behind, which does no harm because ParseScenario drops the whole unfinished
            // scenario.
            step.halPoolItems.emplace_back();
            return ReadPoolItem(reader, item, place, step.halPoolItems.back());
        });
    if (!items) {
        return false;
    }
    // Buffer indexes already given a delay in this step; a new step starts with an empty set.
    std::set<uint32_t> slowBuffers;
    return reader.Array(
        value, "slowAllocations", where, step.buffers.count,
        [&](const json& slow, const std::string& place) {
            // ReadBuffers has made sure that the count is at least 1, so `count - 1` cannot wrap.
            // With a count of 4 the valid indexes are 0 to 3, and the list may hold up to 4
            // entries.
            SlowAllocation allocation;
            if (!reader.Object(slow, place, {"buffer", "delayMs"}, {"buffer", "delayMs"}) ||
                !reader.Unsigned(slow, "buffer", place, 0, step.buffers.count - 1, 0U,
                                 allocation.buffer) ||
                !reader.Unsigned(slow, "delayMs", place, 1, kMaxSlowDelayMs, 0U,
                                 allocation.delayMs)) {
                return false;
            }
            // insert() reports false for an index already in the set, so a second delay for one
            // buffer is refused rather than added to the first or put in its place.
            if (!slowBuffers.insert(allocation.buffer).second) {
                return reader.Fail(
                    place + ".buffer",
                    "buffer " + std::to_string(allocation.buffer) + " is already slow");
            }
            step.slowAllocations.push_back(allocation);
            return true;
        });
}

// Accepts ASCII letters, digits, '_', '-' and '.', by explicit ranges that do not depend on the
// locale. Without '/' a name cannot reach into another directory, and the rule on the first
// character also rules out "." and "..". The test for an empty name must come first, since front()
// needs a character.
bool IsFileNameSafe(const std::string& name) {
    if (name.empty() || name.front() == '.') {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-' || c == '.';
    });
}

// The kind has to be known before the keys can be checked, because each kind allows a different
// set. That is why the object and its "step" are tested by hand here and Object is called only
// inside the cases.
bool ReadStep(Reader& reader, const json& value, const std::string& where, ScenarioStep& step) {
    if (!value.is_object()) {
        return reader.Fail(where, "must be an object");
    }
    if (!value.contains("step") || !value.at("step").is_string()) {
        return reader.Fail(where, "\"step\" must name the step");
    }
    const std::string kind = value.at("step").get<std::string>();
    // Names must match exactly, including case: "capturebuffers" is an unknown step.
    const auto* known = std::find_if(std::begin(kKindNames), std::end(kKindNames),
                                     [&](const KindName& entry) { return kind == entry.name; });
    if (known == std::end(kKindNames)) {
        return reader.Fail(where + ".step", "unknown step \"" + kind + "\"");
    }
    step.kind = known->kind;
    switch (step.kind) {
        case StepKind::kOpen:
            return reader.Object(value, where, {"step", "packageName", "scene"}, {"packageName"}) &&
                   reader.Text(value, "packageName", where, kMaxTextLength, "", step.packageName) &&
                   reader.Unsigned(value, "scene", where, 0, UINT32_MAX, 0U, step.scene);
        // These steps carry no settings, so any key besides "step" is refused.
        case StepKind::kConfigure:
        case StepKind::kClose:
            return reader.Object(value, where, {"step"}, {});
        case StepKind::kPreview:
        case StepKind::kCaptureBuffers:
            return ReadBufferStep(reader, value, where, step);
        case StepKind::kPeak:
            return reader.Object(value, where, {"step", "maxUsableSizeMb", "captureGoingCount"},
                                 {"maxUsableSizeMb"}) &&
                   reader.Unsigned(value, "maxUsableSizeMb", where, 1, kMaxUsableSizeMb, 0U,
                                   step.maxUsableSizeMb) &&
                   reader.Unsigned(value, "captureGoingCount", where, 0, UINT32_MAX, 1U,
                                   step.captureGoingCount);
        case StepKind::kCapture: {
            if (!reader.Object(value, where, {"step", "name", "width", "height", "quality"},
                               {"name", "width", "height"}) ||
                !reader.Text(value, "name", where, 64, "", step.name) ||
                !reader.Unsigned(value, "width", where, kMinCaptureDimension, kMaxCaptureDimension,
                                 0U, step.width) ||
                !reader.Unsigned(value, "height", where, kMinCaptureDimension, kMaxCaptureDimension,
                                 0U, step.height) ||
                !reader.Unsigned(value, "quality", where, 1, 100, 90, step.quality)) {
                return false;
            }
            // Text has already limited the length and refused an empty name, which leaves the
            // choice of characters to test.
            if (!IsFileNameSafe(step.name)) {
                return reader.Fail(where + ".name",
                                   "\"" + step.name +
                                       "\" must be letters, digits, '_', '-' or '.', not "
                                       "starting with '.'");
            }
            // NV21 keeps one chroma pair per 2 x 2 pixels.
            if (step.width % 2 != 0 || step.height % 2 != 0) {
                return reader.Fail(where, "width and height of a capture must be even");
            }
            return true;
        }
    }
    // The cases above all return, so this is reached only by a kind that is in the name table but
    // has no case.
    return reader.Fail(where, "unknown step");
}

// The order a HAL drives a camera in: open, configure, the streaming steps, close.
bool CheckOrder(Reader& reader, const std::vector<ScenarioStep>& steps) {
    // front() and back() need at least one step, which ParseScenario guarantees before calling. A
    // lone "open" passes this test and fails the next one; "open" followed directly by "close"
    // fails the third. The shortest accepted list is open, configure, close.
    if (steps.front().kind != StepKind::kOpen) {
        return reader.Fail("steps[0]", "a session starts with \"open\"");
    }
    if (steps.back().kind != StepKind::kClose) {
        return reader.Fail("steps[" + std::to_string(steps.size() - 1) + "]",
                           "a session ends with \"close\"");
    }
    if (steps.size() < 2 || steps[1].kind != StepKind::kConfigure) {
        return reader.Fail("steps[1]", "\"configure\" follows \"open\"");
    }
    std::set<std::string> captureNames;
    // Visits the steps between "configure" and the final "close", which may repeat and come in any
    // order. The bound is written as `i + 1 < size` so that nothing is subtracted from an unsigned
    // size; with five steps the loop sees indexes 2 and 3.
    for (size_t i = 2; i + 1 < steps.size(); ++i) {
        const ScenarioStep& step = steps[i];
        const std::string where = "steps[" + std::to_string(i) + "]";
        if (step.kind == StepKind::kOpen || step.kind == StepKind::kConfigure ||
            step.kind == StepKind::kClose) {
            return reader.Fail(where, std::string("\"") + StepKindName(step.kind) +
                                          "\" comes only once, in its place");
        }
        // The insertion happens only for captures, as && stops before it for other kinds. Names
        // are compared over the whole scenario.
        if (step.kind == StepKind::kCapture && !captureNames.insert(step.name).second) {
            return reader.Fail(where + ".name", "\"" + step.name + "\" is used twice");
        }
    }
    return true;
}

// Adds `amount` to `total`; false when the sum passes `max` (or would wrap).
bool AddWithin(uint64_t& total, uint64_t amount, uint64_t max) {
    // The sum is built apart from `total`, so a refused amount leaves the total as it was. With a
    // total of 10, an amount of 5 and a limit of 12, the result is false and the total stays 10.
    uint64_t sum = 0;
    if (__builtin_add_overflow(total, amount, &sum) || sum > max) {
        return false;
    }
    total = sum;
    return true;
}

// What the steps ask together. Each step's own limits come first, so nothing here is more than
// a few thousand names or sums.
bool CheckTotals(Reader& reader, const std::vector<ScenarioStep>& steps) {
    uint64_t capturePixels = 0;
    uint64_t ownBytes = 0;
    uint64_t halCopies = 0;
    uint64_t halBytes = 0;
    uint64_t slowMs = 0;
    // Covers the whole scenario rather than one step, so items of different steps clash too. The
    // stored place lets the message point to the earlier item.
    std::map<std::string, std::string> itemNames;  // each copy's name, to the item that has it
    for (size_t i = 0; i < steps.size(); ++i) {
        const ScenarioStep& step = steps[i];
        const std::string where = "steps[" + std::to_string(i) + "]";
        // The width is widened before multiplying; a 32-bit product of 65536 x 65536 would wrap to
        // 0 and slip under the limit.
        if (step.kind == StepKind::kCapture &&
            !AddWithin(capturePixels, uint64_t{step.width} * step.height, kMaxCapturePixelsTotal)) {
            return reader.Fail(where, "the scenario's captures come to more than " +
                                          std::to_string(kMaxCapturePixelsTotal) +
                                          " pixels in all");
        }
        if (step.kind != StepKind::kPreview && step.kind != StepKind::kCaptureBuffers) {
            continue;
        }
        uint64_t setBytes = 0;
        // bufferBytes comes from the calculator, not from a limit tested by the Reader, so this
        // product is checked for wrapping before it is added.
        if (__builtin_mul_overflow(step.buffers.bufferBytes, uint64_t{step.buffers.count},
                                   &setBytes) ||
            !AddWithin(ownBytes, setBytes, kMaxOwnBufferBytesTotal)) {
            return reader.Fail(where + ".buffers", "the scenario's own buffers come to more than " +
                                                       std::to_string(kMaxOwnBufferBytesTotal) +
                                                       " bytes in all");
        }
        for (size_t k = 0; k < step.slowAllocations.size(); ++k) {
            if (!AddWithin(slowMs, step.slowAllocations[k].delayMs, kMaxSlowDelayTotalMs)) {
                return reader.Fail(where + ".slowAllocations[" + std::to_string(k) + "].delayMs",
                                   "the scenario's slow allocations come to more than " +
                                       std::to_string(kMaxSlowDelayTotalMs) + " ms in all");
            }
        }
        for (size_t j = 0; j < step.halPoolItems.size(); ++j) {
            const HalPoolItem& item = step.halPoolItems[j];
            const std::string place = where + ".halPoolItems[" + std::to_string(j) + "]";
            // The copies are counted before the loop below expands them into names, which keeps
            // the map to at most kMaxHalItemCopiesTotal entries.
            if (!AddWithin(halCopies, item.count, kMaxHalItemCopiesTotal)) {
                return reader.Fail(place + ".count",
                                   "the scenario's HAL pool items come to more than " +
                                       std::to_string(kMaxHalItemCopiesTotal) + " in all");
            }
            // Both factors are bounded (kMaxPoolItemSize, kMaxPoolItemCount): no wrap.
            if (!AddWithin(halBytes, item.size * item.count, kMaxHalPoolBytesTotal)) {
                return reader.Fail(place, "the scenario's HAL pool items come to more than " +
                                              std::to_string(kMaxHalPoolBytesTotal) +
                                              " bytes in all");
            }
            // Copies are compared by their final names, not by itemName alone. An item "raw" with
            // a count of 2 becomes "raw#0" and "raw#1", and so clashes with a single item that is
            // itself called "raw#0".
            for (uint32_t n = 0; n < item.count; ++n) {
                const std::string name = HalItemCopyName(item, n);
                // emplace() leaves an existing entry alone, so on a clash `earlier` still holds
                // the place of the item that took the name first.
                const auto [earlier, added] = itemNames.emplace(name, place);
                if (!added) {
                    return reader.Fail(place + ".itemName",
                                       "\"" + name + "\" is already the name of an item of " +
                                           earlier->second +
                                           "; the library would take one item for the other");
                }
            }
        }
    }
    return true;
}

// The scenario's text within kMaxScenarioBytes, kMaxScenarioDepth and kMaxScenarioValues, found
// by one pass over its brackets and commas outside strings.
bool CheckTextLimits(const std::string& text, std::string& error) {
    // Runs ahead of the parser, so that the parser only builds a tree from text of bounded size,
    // depth and number of values. It does not judge whether the text is valid JSON.
    if (text.size() > kMaxScenarioBytes) {
        error = "is " + std::to_string(text.size()) + " bytes; a scenario holds at most " +
                std::to_string(kMaxScenarioBytes);
        return false;
    }
    uint32_t depth = 0;
    // Starts at 1 for the root; an opening bracket then stands for a container's first element and
    // a comma for one more. {"a":[1,2]} gives 1 + 2 brackets + 1 comma = 4: the object, the array
    // and two numbers. An empty container counts one too many, so the figure may be high but not
    // low for valid JSON.
    size_t values = 1;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            // The character after a backslash is passed over, so \" does not end the string. In
            // \\" the second backslash is the one passed over, and the quote does end it.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            // The deepest scenario opens five levels: the root object, "steps", a step,
            // "halPoolItems" and an item.
            if (++depth > kMaxScenarioDepth) {
                error = "nests deeper than " + std::to_string(kMaxScenarioDepth) +
                        " levels; a scenario needs five";
                return false;
            }
        } else if ((c == '}' || c == ']') && depth > 0) {
            // A stray closing bracket at depth 0 is passed over, as the unsigned depth would wrap;
            // the parser refuses such text afterwards.
            --depth;
        }
        if ((c == ',' || c == '{' || c == '[') && ++values > kMaxScenarioValues) {
            error = "holds more than " + std::to_string(kMaxScenarioValues) + " values";
            return false;
        }
    }
    return true;
}

// The place in the document the parser has reached, as the Reader names places
// ("steps[2].buffers.count"), so that a number the JSON library cannot hold is refused at its key.
class ParsePlace {
public:
    // Takes the parser's events in document order and keeps one level for each container still
    // open. The result is true throughout because the JSON library drops a value whose callback
    // returns false.
    bool Follow(json::parse_event_t event, const json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start:
                // The new container is an element of the array around it, so it must be counted
                // before its own level is pushed. Counted afterwards, it would be added to itself.
                CountElement();
                m_levels.push_back({event == json::parse_event_t::array_start, "", 0});
                break;
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                // The outer level keeps its key and count, so the place carries on from where it
                // was before the container opened.
                m_levels.pop_back();
                break;
            case json::parse_event_t::key:
                // The key stays until the next one arrives, so it names the value that is being
                // read when the parser throws.
                m_levels.back().key = parsed.get<std::string>();
                break;
            case json::parse_event_t::value:
                CountElement();
                break;
        }
        return true;
    }

    // The value being parsed: within an array, the element after those already counted.
    std::string Text() const {
        std::string place;
        for (size_t i = 0; i < m_levels.size(); ++i) {
            const Level& level = m_levels[i];
            if (level.isArray) {
                // An array further out has already counted the container that is open inside it,
                // so the index is one less than the count. In the innermost array the failing
                // value is not yet counted, so the count is its index. In the third step, "steps"
                // has counted 3 and gives [2]; in a bare [1, 1e400] the count is 1 and gives [1].
                const bool inner = i + 1 < m_levels.size();
                place += "[" + std::to_string(inner ? level.elements - 1 : level.elements) + "]";
            } else {
                place += (place.empty() ? "" : ".") + level.key;
            }
        }
        // Nothing is open when the root itself is the value that fails, so a general name stands
        // in.
        return place.empty() ? "scenario" : place;
    }

private:
    struct Level {
        bool isArray;
        std::string key;
        size_t elements;
    };

    void CountElement() {
        if (!m_levels.empty() && m_levels.back().isArray) {
            ++m_levels.back().elements;
        }
    }

    std::vector<Level> m_levels;
};

// The JSON library throws on what it cannot read; those become refusals here, a number it cannot
// hold (1e400) named at its place.
bool ParseJson(const std::string& text, json& root, std::string& error) {
    // Declared outside the try block so that the handler can still ask where the parser stopped.
    ParsePlace place;
    try {
        root = json::parse(text, [&place](int, json::parse_event_t event, json& parsed) {
            return place.Follow(event, parsed);
        });
    } catch (const json::parse_error& parseError) {
        // Broken syntax ends here, and the library's own message says where. 1e400 is valid syntax
        // that no double can hold, so it raises out_of_range instead.
        error = std::string("not JSON: ") + parseError.what();
        return false;
    } catch (const json::out_of_range&) {
        error = place.Text() + ": a number too large for the JSON reader (past 1.8e308)";
        return false;
    }
    return true;
}

}  // namespace

// A single item keeps its plain name and ignores `n`. With a count of 3, "raw" gives "raw#0",
// "raw#1" and "raw#2", so `n` runs from 0 to count - 1. CheckTotals looks for clashes among these
// same names.
std::string HalItemCopyName(const HalPoolItem& item, uint32_t n) {
    return item.count > 1 ? item.itemName + "#" + std::to_string(n) : item.itemName;
}

// The pointer leads to a string literal, so it stays valid and must not be freed. A kind without a
// row in the table gives "unknown".
const char* StepKindName(StepKind kind) {
    for (const KindName& entry : kKindNames) {
        if (entry.kind == kind) {
            return entry.name;
        }
    }
    return "unknown";
}

bool ParseScenario(const std::string& text, Scenario& scenario, std::string& error) {
    json root;
    if (!CheckTextLimits(text, error) || !ParseJson(text, root, error)) {
        return false;
    }
    Reader reader(error);
    // Everything is read into this local and moved out at the very end, so a refused text leaves
    // the caller's scenario untouched.
    Scenario parsed;
    if (!reader.Object(root, "scenario", {"name", "description", "steps"}, {"steps"}) ||
        !reader.Text(root, "name", "scenario", kMaxTextLength, "unnamed", parsed.name) ||
        !reader.Text(root, "description", "scenario", 4096, "", parsed.description)) {
        return false;
    }
    const json& steps = root.at("steps");
    // Reader::Array would accept an empty list, so the steps are checked by hand; CheckOrder
    // depends on there being at least one.
    if (!steps.is_array() || steps.empty()) {
        return reader.Fail("steps", "must be a non-empty array");
    }
    constexpr size_t kMaxSteps = 1024;
    if (steps.size() > kMaxSteps) {
        return reader.Fail("steps", "holds more than " + std::to_string(kMaxSteps) + " steps");
    }
    // Sized in one go, after the cap above, so each step is read straight into its own slot.
    parsed.steps.resize(steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        if (!ReadStep(reader, steps[i], "steps[" + std::to_string(i) + "]", parsed.steps[i])) {
            return false;
        }
    }
    // Order is checked first and the || stops there on a fault, so totals are only worked out for
    // a well-ordered session.
    if (!CheckOrder(reader, parsed.steps) || !CheckTotals(reader, parsed.steps)) {
        return false;
    }
    scenario = std::move(parsed);
    return true;
}

// The text is returned as stored, with no parsing or checking.
std::string DefaultScenarioText() {
    return std::string(reinterpret_cast<const char*>(kDefaultScenarioJson),
                       kDefaultScenarioJsonSize);
}

// Writes the values in effect, including fallbacks the text left out, and ordered_json keeps the
// keys in the order they are added here. bufferBytes is not written, as it is worked out from the
// other buffer fields on reading.
ordered_json ScenarioToJson(const Scenario& scenario) {
    ordered_json steps = ordered_json::array();
    for (const ScenarioStep& step : scenario.steps) {
        // The JSON library makes an object of a braced list of pairs that begin with strings, so
        // this starts as an object with one key, to which the cases add theirs.
        ordered_json out{{"step", StepKindName(step.kind)}};
        switch (step.kind) {
            case StepKind::kOpen:
                out["packageName"] = step.packageName;
                out["scene"] = step.scene;
                break;
            case StepKind::kConfigure:
            case StepKind::kClose:
                break;
            case StepKind::kPreview:
            case StepKind::kCaptureBuffers: {
                const BufferSet& b = step.buffers;
                out["buffers"] = {{"count", b.count},   {"width", b.width},
                                  {"height", b.height}, {"format", FormatName(b.format)},
                                  {"usage", b.usage},   {"requestor", b.requestor}};
                // Starting from array() makes a step without items show []; a default-constructed
                // value would show null.
                ordered_json items = ordered_json::array();
                for (const HalPoolItem& item : step.halPoolItems) {
                    items.push_back({{"itemName", item.itemName},
                                     {"userName", item.userName},
                                     {"width", item.width},
                                     {"height", item.height},
                                     {"size", item.size},
                                     {"count", item.count},
                                     {"allocElapsedUs", item.allocElapsedUs}});
                }
                out["halPoolItems"] = std::move(items);
                ordered_json slow = ordered_json::array();
                for (const SlowAllocation& allocation : step.slowAllocations) {
                    // Appended whole as one object, because `slow` is an array; on an object,
                    // push_back treats a two-element list that begins with a string as a key and
                    // its value.
                    slow.push_back(
                        {{"buffer", allocation.buffer}, {"delayMs", allocation.delayMs}});
                }
                out["slowAllocations"] = std::move(slow);
                break;
            }
            case StepKind::kPeak:
                out["maxUsableSizeMb"] = step.maxUsableSizeMb;
                out["captureGoingCount"] = step.captureGoingCount;
                break;
            case StepKind::kCapture:
                out["name"] = step.name;
                out["width"] = step.width;
                out["height"] = step.height;
                out["quality"] = step.quality;
                break;
        }
        steps.push_back(std::move(out));
    }
    return {{"name", scenario.name}, {"description", scenario.description}, {"steps", steps}};
}

}  // namespace cambuf
