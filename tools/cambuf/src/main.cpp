// cambuf: the camera buffer library's formats, geometry, memory-information blocks and a whole
// camera session from the command line. Each subcommand lives in a file of its own and adds
// itself to the command line; exit statuses are those of Command.h.

#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>

#include "Command.h"

namespace {

// The subcommands in the order `--help` lists them.
constexpr cambuf::AddCommandFn kCommands[] = {
    cambuf::AddFormatsCommand,  cambuf::AddGeometryCommand, cambuf::AddInspectCommand,
    cambuf::AddScenarioCommand, cambuf::AddSessionCommand,
};

int Run(int argc, char** argv) {
    CLI::App app{
        "cambuf: formats, geometry, memory-information blocks and a camera session of the "
        "camera buffer library"};
    app.require_subcommand(1);
    int status = cambuf::kExitRefused;
    for (const cambuf::AddCommandFn addCommand : kCommands) {
        addCommand(app, status);
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int parseStatus = app.exit(e);
        return parseStatus == 0 ? cambuf::kExitOk : cambuf::kExitRefused;
    }
    return status;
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
    return cambuf::kExitFailed;
}
