// cambuf formats: the library's format table.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Command.h"
#include "FormatInfo.h"
#include "Numbers.h"

namespace cambuf {
namespace {

int RunFormats(bool json) {
    const std::vector<FormatRow> rows = ListFormats();
    if (json) {
        // The ordered type keeps keys in the order written here, so the output is stable for
        // readers.
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const FormatRow& row : rows) {
            out.push_back({{"format", row.code},
                           {"formatHex", Hex(row.code)},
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
    // These widths must match those of the rows below. They are minimums: a longer value pushes
    // its line out and is not cut.
    std::printf("%-6s %-5s %-20s %-6s %-4s %-6s %s\n", "hex", "dec", "name", "planes", "bpp",
                "block", "calculator");
    for (const FormatRow& row : rows) {
        // A 64 by 16 block becomes "64x16", which fits the six-character column.
        const std::string block =
            std::to_string(row.blockWidth) + "x" + std::to_string(row.blockHeight);
        std::printf("%-6s %-5u %-20s %-6u %-4u %-6s %s\n", Hex(row.code).c_str(), row.code,
                    row.name.c_str(), row.planes, row.bitsPerPixel, block.c_str(),
                    row.calculator.c_str());
    }
    return kExitOk;
}

}  // namespace

void AddFormatsCommand(CLI::App& app, int& status) {
    // The flag is bound to heap storage because parsing happens after this function has returned.
    // The callback's copy of the pointer keeps it alive, while `status` is held by reference and
    // must outlive the parse.
    auto json = std::make_shared<bool>(false);
    CLI::App* command = app.add_subcommand("formats", "list the library's formats");
    command->add_flag("--json", *json, "JSON output");
    command->callback([json, &status] { status = RunFormats(*json); });
}

}  // namespace cambuf
