#pragma once

// What every subcommand of cambuf shares: the exit statuses, the JSON printer, the refusal line,
// and the function by which each subcommand adds itself to the command line.
//
// Exit status: 0 done, 2 input refused (arguments, files, blocks, scenarios), 1 the tool itself
// failed (a session step among them).

#include <CLI/CLI.hpp>

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "Scenario.h"

namespace cambuf {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitRefused = 2;

// A JPEG with its EXIF is far below this; anything larger is not one.
constexpr size_t kMaxInputBytes = 256u << 20;

// Adds one subcommand, its options and its callback to `app`. The callback runs once the whole
// command line is parsed and leaves its exit status in `status`, which outlives the parse.
using AddCommandFn = void (*)(CLI::App& app, int& status);

void AddFormatsCommand(CLI::App& app, int& status);
void AddGeometryCommand(CLI::App& app, int& status);
void AddInspectCommand(CLI::App& app, int& status);
void AddScenarioCommand(CLI::App& app, int& status);
void AddSessionCommand(CLI::App& app, int& status);

// Names in blocks and scenarios are the caller's bytes; JSON output must stay valid UTF-8.
void PrintJson(const nlohmann::ordered_json& value);

// Writes "cambuf COMMAND: MESSAGE" to stderr and answers kExitRefused.
int Refuse(const std::string& command, const std::string& message);

// The scenario of `path`, or the built-in default when it is empty.
bool LoadScenario(const std::string& path, Scenario& scenario, std::string& error);

}  // namespace cambuf
