/*
 * Holds what the subcommands share: printing JSON, refusing input with a message and status, and
 * loading a scenario from a file, standard input or the built-in text.
 */
#include "Command.h"

#include <cstdint>
#include <iostream>
#include <vector>

#include "FileBytes.h"

namespace cambuf {

void PrintJson(const nlohmann::ordered_json& value) {
    // The default strict handler would throw on an invalid UTF-8 byte; replace writes U+FFFD in
    // its place. Valid non-ASCII text stays unescaped.
    std::cout << value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
              << "\n";
}

int Refuse(const std::string& command, const std::string& message) {
    std::cerr << "cambuf " << command << ": " << message << "\n";
    return kExitRefused;
}

bool LoadScenario(const std::string& path, Scenario& scenario, std::string& error) {
    std::string text = DefaultScenarioText();
    if (!path.empty()) {
        std::vector<uint8_t> bytes;
        // A file past the limit is refused without reading it whole.
        if (!ReadFileBytes(path, kMaxScenarioBytes, bytes, error)) {
            return false;
        }
        text.assign(bytes.begin(), bytes.end());
    }
    if (!ParseScenario(text, scenario, error)) {
        // Only parse errors get the source's name in front; a read error is returned as
        // ReadFileBytes left it.
        const std::string name = path.empty()             ? std::string("built-in default")
                                 : path == kStandardInput ? std::string("standard input")
                                                          : path;
        error = name + ": " + error;
        return false;
    }
    return true;
}

}  // namespace cambuf
