// cambuf: the camera buffer library's formats, geometry, memory-information blocks and a whole
// camera session from the command line. Exit status: 0 done, 2 input refused (arguments, files,
// blocks, scenarios), 1 the tool itself failed (a session step among them).

#include <CLI/CLI.hpp>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "BlockReport.h"
#include "FileBytes.h"
#include "FormatInfo.h"
#include "Geometry.h"
#include "MakerNote.h"
#include "MemoryBlockReader.h"
#include "Numbers.h"
#include "Scenario.h"
#include "Session.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitRefused = 2;

// A JPEG with its EXIF, or a scenario, is far below this; anything larger is not one.
constexpr size_t kMaxInputBytes = 256u << 20;
// A block travels in one APP1 segment (65533 bytes at most); a raw file past this is no block.
constexpr size_t kMaxBlockFileBytes = 64u << 10;

// Names in blocks and scenarios are the caller's bytes; JSON output must stay valid UTF-8.
void PrintJson(const nlohmann::ordered_json& value) {
    std::cout << value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
              << "\n";
}

int Refuse(const std::string& command, const std::string& message) {
    std::cerr << "cambuf " << command << ": " << message << "\n";
    return kExitRefused;
}

int RunFormats(bool json) {
    const std::vector<cambuf::FormatRow> rows = cambuf::ListFormats();
    if (json) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const cambuf::FormatRow& row : rows) {
            out.push_back({{"format", row.code},
                           {"hex", cambuf::Hex(row.code)},
                           {"name", row.name},
                           {"planes", row.planes},
                           {"bitsPerPixel", row.bitsPerPixel},
                           {"blockWidth", row.blockWidth},
                           {"blockHeight", row.blockHeight},
                           {"calculator", row.calculator}});
        }
        PrintJson(out);
        return kExitOk;
    }
    std::printf("%-6s %-5s %-20s %-6s %-4s %-6s %s\n", "hex", "dec", "name", "planes", "bpp",
                "block", "calculator");
    for (const cambuf::FormatRow& row : rows) {
        const std::string block =
            std::to_string(row.blockWidth) + "x" + std::to_string(row.blockHeight);
        std::printf("%-6s %-5u %-20s %-6u %-4u %-6s %s\n", cambuf::Hex(row.code).c_str(), row.code,
                    row.name.c_str(), row.planes, row.bitsPerPixel, block.c_str(),
                    row.calculator.c_str());
    }
    return kExitOk;
}

int RunGeometry(const std::string& widthText, const std::string& heightText,
                const std::string& formatText, const std::string& usageText, bool json) {
    uint64_t width = 0;
    uint64_t height = 0;
    uint64_t usage = 0;
    uint32_t format = 0;
    std::string error;
    if (!cambuf::ParseUnsigned(widthText, UINT32_MAX, width)) {
        return Refuse("geometry", "width \"" + widthText + "\" is not a 32-bit number");
    }
    if (!cambuf::ParseUnsigned(heightText, UINT32_MAX, height)) {
        return Refuse("geometry", "height \"" + heightText + "\" is not a 32-bit number");
    }
    if (!cambuf::ParseUnsigned(usageText, UINT64_MAX, usage)) {
        return Refuse("geometry", "usage \"" + usageText + "\" is not a 64-bit number");
    }
    if (!cambuf::ResolveFormat(formatText, format, error)) {
        return Refuse("geometry", error);
    }
    const cambuf::GeometryAnswer answer = cambuf::ComputeGeometry(
        static_cast<uint32_t>(width), static_cast<uint32_t>(height), format, usage);
    if (json) {
        PrintJson(cambuf::GeometryToJson(answer));
    } else {
        std::cout << cambuf::GeometryToText(answer);
    }
    return answer.status == 0 ? kExitOk : kExitRefused;
}

int RunInspect(const std::string& path, bool json) {
    std::vector<uint8_t> file;
    std::string error;
    if (!cambuf::ReadFileBytes(path, kMaxInputBytes, file, error)) {
        return Refuse("inspect", error);
    }
    const bool isJpeg = file.size() >= 2 && file[0] == 0xFF && file[1] == 0xD8;
    if (!isJpeg && file.size() > kMaxBlockFileBytes) {
        return Refuse("inspect", path + " is " + std::to_string(file.size()) +
                                     " bytes and no JPEG; a raw block file holds at most " +
                                     std::to_string(kMaxBlockFileBytes));
    }
    std::vector<uint8_t> note;
    if (isJpeg && !cambuf::FindMakerNote(file.data(), file.size(), note, error)) {
        return Refuse("inspect", path + ": " + error);
    }
    const std::vector<uint8_t>& bytes = isJpeg ? note : file;
    const cambuf::BlockReadResult result = cambuf::ReadMemoryBlock(bytes.data(), bytes.size());
    if (!result.ok) {
        return Refuse("inspect", path + ": " + (isJpeg ? "maker note" : "block") +
                                     " refused at offset " + std::to_string(result.refusal.offset) +
                                     ": " + result.refusal.reason);
    }
    if (json) {
        PrintJson(cambuf::BlockToJson(result.block));
    } else {
        std::cout << path << ": "
                  << (isJpeg ? "memory-information block in the JPEG maker note (0x927C)"
                             : "memory-information block")
                  << "\n"
                  << cambuf::BlockToText(result.block);
    }
    return kExitOk;
}

// The scenario of `path`, or the built-in default when it is empty.
bool LoadScenario(const std::string& path, cambuf::Scenario& scenario, std::string& error) {
    std::string text = cambuf::DefaultScenarioText();
    if (!path.empty()) {
        std::vector<uint8_t> bytes;
        if (!cambuf::ReadFileBytes(path, kMaxInputBytes, bytes, error)) {
            return false;
        }
        text.assign(bytes.begin(), bytes.end());
    }
    if (!cambuf::ParseScenario(text, scenario, error)) {
        error = (path.empty() ? std::string("built-in default") : path) + ": " + error;
        return false;
    }
    return true;
}

int RunScenario(const std::string& path, bool json) {
    cambuf::Scenario scenario;
    std::string error;
    if (!LoadScenario(path, scenario, error)) {
        return Refuse("scenario", error);
    }
    if (json) {
        PrintJson(cambuf::ScenarioToJson(scenario));
        return kExitOk;
    }
    std::cout << "scenario \"" << scenario.name << "\": " << scenario.steps.size() << " steps\n";
    for (const cambuf::ScenarioStep& step : scenario.steps) {
        std::cout << "  " << cambuf::StepKindName(step.kind);
        if (step.kind == cambuf::StepKind::kPreview ||
            step.kind == cambuf::StepKind::kCaptureBuffers) {
            std::cout << ": " << step.buffers.count << " x " << step.buffers.width << " x "
                      << step.buffers.height << " " << cambuf::FormatName(step.buffers.format)
                      << ", " << step.halPoolItems.size() << " HAL pool items, "
                      << step.slowAllocations.size() << " slow allocations";
        } else if (step.kind == cambuf::StepKind::kPeak) {
            std::cout << ": usable " << step.maxUsableSizeMb << " MB";
        } else if (step.kind == cambuf::StepKind::kCapture) {
            std::cout << ": " << step.name << ".jpg, " << step.width << " x " << step.height;
        }
        std::cout << "\n";
    }
    return kExitOk;
}

int RunSession(const std::string& scenarioPath, const std::string& outDir, bool json) {
    cambuf::Scenario scenario;
    std::string error;
    // Everything the session is given is checked before its first step.
    if (!LoadScenario(scenarioPath, scenario, error)) {
        return Refuse("session", error);
    }
    cambuf::SessionOptions options;
    if (!cambuf::PrepareOutDir(outDir, options, error)) {
        return Refuse("session", error);
    }
    options.progress = &std::cerr;
    cambuf::SessionSummary summary;
    const bool ok = cambuf::RunSession(scenario, options, summary, error);
    if (json) {
        PrintJson(cambuf::SessionToJson(summary));
    } else {
        std::cout << cambuf::SessionToText(summary);
    }
    if (!ok) {
        std::cerr << "cambuf session: " << error << "\n";
        return kExitFailed;
    }
    return kExitOk;
}

int Run(int argc, char** argv) {
    CLI::App app{
        "cambuf: formats, geometry, memory-information blocks and a camera session of the "
        "camera buffer library"};
    app.require_subcommand(1);

    bool json = false;
    CLI::App* formats = app.add_subcommand("formats", "list the library's formats");
    formats->add_flag("--json", json, "JSON output");

    std::string width;
    std::string height;
    std::string format;
    std::string usage = "0";
    CLI::App* geometry =
        app.add_subcommand("geometry", "what an allocation of WIDTH x HEIGHT in FORMAT gets");
    geometry->add_option("WIDTH", width, "width in pixels")->required();
    geometry->add_option("HEIGHT", height, "height in rows")->required();
    geometry->add_option("FORMAT", format, "format number (decimal or 0x...) or name")->required();
    geometry->add_option("--usage", usage, "usage bits (decimal or 0x...)");
    geometry->add_flag("--json", json, "JSON output");

    std::string file;
    CLI::App* inspect = app.add_subcommand(
        "inspect", "read the memory-information block of a JPEG (its maker note) or a block file");
    inspect->add_option("FILE", file, "JPEG or raw block file")->required();
    inspect->add_flag("--json", json, "JSON output, keyed by the library's field names");

    std::string scenarioFile;
    CLI::App* scenario = app.add_subcommand(
        "scenario", "check a session scenario file, or show the built-in default");
    scenario->add_option("FILE", scenarioFile, "scenario file (JSON); the default when absent");
    scenario->add_flag("--json", json, "the scenario with every default filled in");

    std::string sessionScenario;
    std::string outDir;
    CLI::App* session = app.add_subcommand(
        "session", "run a camera session on the reference device: JPEG, report, trace in DIR");
    session->add_option("SCENARIO", sessionScenario,
                        "scenario file (JSON); the built-in default when absent");
    session->add_option("--out", outDir, "folder of the session's files (made when missing)")
        ->required();
    session->add_flag("--json", json, "the summary as JSON, keyed by the library's field names");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int status = app.exit(e);
        return status == 0 ? kExitOk : kExitRefused;
    }
    if (formats->parsed()) {
        return RunFormats(json);
    }
    if (geometry->parsed()) {
        return RunGeometry(width, height, format, usage, json);
    }
    if (inspect->parsed()) {
        return RunInspect(file, json);
    }
    if (scenario->parsed()) {
        return RunScenario(scenarioFile, json);
    }
    if (session->parsed()) {
        return RunSession(sessionScenario, outDir, json);
    }
    return kExitRefused;
}

}  // namespace

int main(int argc, char** argv) {
    // Nothing may leave main as an exception: the libraries below throw (CLI11, nlohmann-json,
    // the standard library on exhausted memory).
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "cambuf: " << e.what() << "\n";
    } catch (...) {
        std::cerr << "cambuf: unexpected failure\n";
    }
    return kExitFailed;
}
