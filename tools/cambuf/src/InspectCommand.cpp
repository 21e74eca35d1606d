// cambuf inspect: the memory-information block of a JPEG's maker note or of a raw block file.

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "BlockReport.h"
#include "Command.h"
#include "FileBytes.h"
#include "MakerNote.h"
#include "MemoryBlockReader.h"

namespace cambuf {
namespace {

// A block travels in one APP1 segment (65533 bytes at most); a raw file past this is no block.
constexpr size_t kMaxBlockFileBytes = 64u << 10;

struct InspectOptions {
    std::string file;
    bool json = false;
};

int RunInspect(const InspectOptions& options) {
    const std::string& path = options.file;
    std::vector<uint8_t> file;
    std::string error;
    if (!ReadFileBytes(path, kMaxInputBytes, file, error)) {
        return Refuse("inspect", error);
    }
    const bool isJpeg = file.size() >= 2 && file[0] == 0xFF && file[1] == 0xD8;
    if (!isJpeg && file.size() > kMaxBlockFileBytes) {
        return Refuse("inspect", path + " is " + std::to_string(file.size()) +
                                     " bytes and no JPEG; a raw block file holds at most " +
                                     std::to_string(kMaxBlockFileBytes));
    }
    std::vector<uint8_t> note;
    if (isJpeg && !FindMakerNote(file.data(), file.size(), note, error)) {
        return Refuse("inspect", path + ": " + error);
    }
    const std::vector<uint8_t>& bytes = isJpeg ? note : file;
    const BlockReadResult result = ReadMemoryBlock(bytes.data(), bytes.size());
    if (!result.ok) {
        return Refuse("inspect", path + ": " + (isJpeg ? "maker note" : "block") +
                                     " refused at offset " + std::to_string(result.refusal.offset) +
                                     ": " + result.refusal.reason);
    }
    if (options.json) {
        PrintJson(BlockToJson(result.block));
    } else {
        std::cout << path << ": "
                  << (isJpeg ? "memory-information block in the JPEG maker note (0x927C)"
                             : "memory-information block")
                  << "\n"
                  << BlockToText(result.block);
    }
    return kExitOk;
}

}  // namespace

void AddInspectCommand(CLI::App& app, int& status) {
    auto options = std::make_shared<InspectOptions>();
    CLI::App* command = app.add_subcommand(
        "inspect", "read the memory-information block of a JPEG (its maker note) or a block file");
    command->add_option("FILE", options->file, "JPEG or raw block file")->required();
    command->add_flag("--json", options->json, "JSON output, keyed by the library's field names");
    command->callback([options, &status] { status = RunInspect(*options); });
}

}  // namespace cambuf
