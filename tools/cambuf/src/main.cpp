// cambuf: the camera buffer library's formats, geometry, memory-information blocks and a whole
// camera session from the command line. Each subcommand lives in a file of its own and adds
// itself to the command line; exit statuses are those of Command.h.

#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "CameraHandle.h"
#include "Command.h"
#include "Numbers.h"

namespace {

// The subcommands in the order `--help` lists them.
constexpr cambuf::AddCommandFn kCommands[] = {
    cambuf::AddFormatsCommand,  cambuf::AddGeometryCommand, cambuf::AddInspectCommand,
    cambuf::AddScenarioCommand, cambuf::AddSessionCommand,
};

// "cambuf 0.1.0, camera buffer library 0.1.0 (handle record 0x05121314)": the tool is built
// with the library it links, so both share the project's version.
std::string VersionText() {
    return std::string("cambuf ") + CAMBUF_VERSION + ", camera buffer library " + CAMBUF_VERSION +
           " (handle record " + cambuf::Hex(PelkCamera::CAMERA_HANDLE_VERSION) + ")";
}

std::string CommandNames(const CLI::App& app) {
    std::string names;
    for (const CLI::App* command : app.get_subcommands({})) {
        names += (names.empty() ? "" : ", ") + command->get_name();
    }
    return names;
}

// CLI11 takes a word that names no subcommand for an argument it did not expect, and tells
// nothing when none is given: both are said here, with the subcommands there are.
int RefuseCommandLine(const CLI::App& app, const std::string& problem) {
    std::cerr << "cambuf: " << problem << "; the subcommands are " << CommandNames(app)
              << "\nRun with --help for more information.\n";
    return cambuf::kExitRefused;
}

int Run(int argc, char** argv) {
    CLI::App app{
        "cambuf: formats, geometry, memory-information blocks and a camera session of the "
        "camera buffer library",
        "cambuf"};
    app.set_version_flag("--version", VersionText());
    app.require_subcommand(0, 1);
    int status = cambuf::kExitRefused;
    for (const cambuf::AddCommandFn addCommand : kCommands) {
        addCommand(app, status);
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ExtrasError& e) {
        const std::vector<std::string> extras = app.remaining();
        if (app.get_subcommands().empty() && !extras.empty() && extras.front()[0] != '-') {
            return RefuseCommandLine(app, "unknown subcommand \"" + extras.front() + "\"");
        }
        return app.exit(e) == 0 ? cambuf::kExitOk : cambuf::kExitRefused;
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? cambuf::kExitOk : cambuf::kExitRefused;
    }
    if (app.get_subcommands().empty()) {
        return RefuseCommandLine(app, "a subcommand is required");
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
