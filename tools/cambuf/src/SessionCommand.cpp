// cambuf session: a camera session on the reference device, its files in one folder.

#include <iostream>
#include <memory>
#include <string>

#include "Command.h"
#include "Scenario.h"
#include "Session.h"
#include "SessionPage.h"

namespace cambuf {
namespace {

struct SessionCommandOptions {
    std::string scenario;
    std::string outDir;
    bool json = false;
};

int RunSessionCommand(const SessionCommandOptions& options) {
    Scenario scenario;
    std::string error;
    // Everything the session is given is checked before its first step.
    if (!LoadScenario(options.scenario, scenario, error)) {
        return Refuse("session", error);
    }
    SessionOptions sessionOptions;
    if (!PrepareOutDir(options.outDir, sessionOptions, error)) {
        return Refuse("session", error);
    }
    sessionOptions.progress = &std::cerr;
    SessionSummary summary;
    bool ok = RunSession(scenario, sessionOptions, summary, error);
    // The page shows what ran, also of a session that failed part way.
    std::string pageError;
    if (!WriteSessionPage(summary, pageError) && ok) {
        ok = false;
        error = pageError;
    }
    if (options.json) {
        PrintJson(SessionToJson(summary));
    } else {
        std::cout << SessionToText(summary);
    }
    if (!ok) {
        std::cerr << "cambuf session: " << error << "\n";
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace

void AddSessionCommand(CLI::App& app, int& status) {
    auto options = std::make_shared<SessionCommandOptions>();
    CLI::App* command = app.add_subcommand(
        "session", "run a camera session on the reference device: JPEG, report, trace in DIR");
    command->add_option(
        "SCENARIO", options->scenario,
        "scenario file (JSON), - for standard input; the built-in default when absent");
    command
        ->add_option("--out", options->outDir, "folder of the session's files (made when missing)")
        ->required();
    command->add_flag("--json", options->json,
                      "the summary as JSON, keyed by the library's field names");
    command->callback([options, &status] { status = RunSessionCommand(*options); });
}

}  // namespace cambuf
