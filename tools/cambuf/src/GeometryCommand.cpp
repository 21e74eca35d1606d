// cambuf geometry: what the library's calculator lays out for one allocation.

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>

#include "Command.h"
#include "FormatInfo.h"
#include "Geometry.h"
#include "Numbers.h"

namespace cambuf {
namespace {

// Numbers are kept as text so that RunGeometry can parse them itself and quote the user's own
// words when it refuses one.
struct GeometryOptions {
    std::string width;
    std::string height;
    std::string format;
    std::string usage = "0";
    bool json = false;
};

// The answer under the tool's JSON rule: usage and status as numbers, their hexadecimal text
// beside them under keys of their own.
nlohmann::ordered_json AnswerJson(const GeometryAnswer& answer) {
    nlohmann::ordered_json out = GeometryToJson(answer);
    // Assigning to an existing key replaces its value and keeps its place. The two new Hex keys
    // land at the end, after the planes or the reasons.
    out["usage"] = answer.usage;
    out["usageHex"] = Hex(answer.usage);
    // The cast shows a negative status as its 32-bit pattern: -1 would print as 4294967295.
    out["status"] = static_cast<uint32_t>(answer.status);
    out["statusHex"] = Hex(static_cast<uint32_t>(answer.status));
    return out;
}

int RunGeometry(const GeometryOptions& options) {
    uint64_t width = 0;
    uint64_t height = 0;
    uint64_t usage = 0;
    uint32_t format = 0;
    std::string error;
    // The limit passed here is what makes the narrowing casts to uint32_t below lossless; usage
    // keeps its full 64 bits.
    if (!ParseUnsigned(options.width, UINT32_MAX, width)) {
        return Refuse("geometry", "width \"" + options.width + "\" is not a 32-bit number");
    }
    if (!ParseUnsigned(options.height, UINT32_MAX, height)) {
        return Refuse("geometry", "height \"" + options.height + "\" is not a 32-bit number");
    }
    if (!ParseUnsigned(options.usage, UINT64_MAX, usage)) {
        return Refuse("geometry", "usage \"" + options.usage + "\" is not a 64-bit number");
    }
    if (!ResolveFormat(options.format, format, error)) {
        return Refuse("geometry", error);
    }
    const GeometryAnswer answer =
        ComputeGeometry(static_cast<uint32_t>(width), static_cast<uint32_t>(height), format, usage);
    // The status alone decides both the exit code and, for text, the output stream.
    const bool refused = answer.status != 0;
    if (options.json) {
        // The JSON answer is the result either way; a refusal is said on stderr too.
        PrintJson(AnswerJson(answer));
        if (refused) {
            std::cerr << "cambuf geometry: the calculator refuses it (status "
                      << Hex(static_cast<uint32_t>(answer.status)) << ")\n";
        }
    } else {
        (refused ? std::cerr : std::cout) << GeometryToText(answer);
    }
    return refused ? kExitRefused : kExitOk;
}

}  // namespace

void AddGeometryCommand(CLI::App& app, int& status) {
    // The options are bound by reference and filled when the command line is parsed, after this
    // function has returned. The callback's shared pointer keeps them alive until then.
    auto options = std::make_shared<GeometryOptions>();
    CLI::App* command =
        app.add_subcommand("geometry", "what an allocation of WIDTH x HEIGHT in FORMAT gets");
    command->add_option("WIDTH", options->width, "width in pixels")->required();
    command->add_option("HEIGHT", options->height, "height in rows")->required();
    command->add_option("FORMAT", options->format, "format number (decimal or 0x...) or name")
        ->required();
    command->add_option("--usage", options->usage, "usage bits (decimal or 0x...)");
    command->add_flag("--json", options->json, "JSON output");
    command->callback([options, &status] { status = RunGeometry(*options); });
}

}  // namespace cambuf
