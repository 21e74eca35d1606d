// cambuf scenario: checks a session scenario, or shows the built-in default.

#include <iostream>
#include <memory>
#include <string>

#include "Command.h"
#include "FormatInfo.h"
#include "Scenario.h"

namespace cambuf {
namespace {

// The parser fills this and the callback reads it once parsing is done. `file` stays empty when no
// FILE is given, and LoadScenario receives it as it is.
struct ScenarioOptions {
    std::string file;
    bool json = false;
};

// Prints one line for a step. Open, configure and close have no branch here, so they show just
// their kind, as in "  configure".
void PrintStepLine(const ScenarioStep& step) {
    std::cout << "  " << StepKindName(step.kind);
    if (step.kind == StepKind::kPreview || step.kind == StepKind::kCaptureBuffers) {
        std::cout << ": " << step.buffers.count << " x " << step.buffers.width << " x "
                  << step.buffers.height << " " << FormatName(step.buffers.format) << ", "
                  << step.halPoolItems.size() << " HAL pool items, " << step.slowAllocations.size()
                  << " slow allocations";
    } else if (step.kind == StepKind::kPeak) {
        std::cout << ": usable " << step.maxUsableSizeMb << " MB";
    } else if (step.kind == StepKind::kCapture) {
        std::cout << ": " << step.name << ".jpg, " << step.width << " x " << step.height;
    }
    std::cout << "\n";
}

int RunScenario(const ScenarioOptions& options) {
    Scenario scenario;
    std::string error;
    // Loading comes before either form of output, so a refused scenario prints neither the JSON
    // nor the step list, and the command's status is what Refuse returns.
    if (!LoadScenario(options.file, scenario, error)) {
        return Refuse("scenario", error);
    }
    if (options.json) {
        PrintJson(ScenarioToJson(scenario));
        return kExitOk;
    }
    std::cout << "scenario \"" << scenario.name << "\": " << scenario.steps.size() << " steps\n";
    for (const ScenarioStep& step : scenario.steps) {
        PrintStepLine(step);
    }
    return kExitOk;
}

}  // namespace

void AddScenarioCommand(CLI::App& app, int& status) {
    // Parsing happens after this function has returned, so the options cannot live on its stack:
    // the callback's copy of the pointer keeps them alive. `status` is held by reference and must
    // outlive the parse.
    auto options = std::make_shared<ScenarioOptions>();
    CLI::App* command = app.add_subcommand(
        "scenario", "check a session scenario file, or show the built-in default");
    command->add_option("FILE", options->file,
                        "scenario file (JSON), - for standard input; the default when absent");
    command->add_flag("--json", options->json, "the scenario with every default filled in");
    command->callback([options, &status] { status = RunScenario(*options); });
}

}  // namespace cambuf
