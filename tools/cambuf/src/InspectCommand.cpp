// cambuf inspect: the memory-information block of a JPEG's maker note or of a raw block file.

#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "BlockReport.h"
#include "Command.h"
#include "FileBytes.h"
#include "JpegFrame.h"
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

// The block's bytes: the maker note of a whole JPEG, or the file itself.
bool ExtractBlock(const std::string& name, const std::vector<uint8_t>& file,
                  std::vector<uint8_t>& note, std::string& error) {
    std::string frameError;
    const bool frameWhole = CheckJpegFrame(file.data(), file.size(), frameError);
    if (!FindMakerNote(file.data(), file.size(), note, error)) {
        error = name + ": " + error + (frameWhole ? "" : "; " + frameError);
        return false;
    }
    if (!frameWhole) {
        error = name + ": " + frameError;
        return false;
    }
    return true;
}

int RunInspect(const InspectOptions& options) {
    const std::string name = options.file == kStandardInput ? "standard input" : options.file;
    std::vector<uint8_t> file;
    std::string error;
    if (!ReadFileBytes(options.file, kMaxInputBytes, file, error)) {
        return Refuse("inspect", error);
    }
    const bool isJpeg = LooksLikeJpeg(file.data(), file.size());
    if (!isJpeg && file.size() > kMaxBlockFileBytes) {
        return Refuse("inspect", name + " is " + std::to_string(file.size()) +
                                     " bytes and no JPEG; a raw block file holds at most " +
                                     std::to_string(kMaxBlockFileBytes));
    }
    std::vector<uint8_t> note;
    if (isJpeg && !ExtractBlock(name, file, note, error)) {
        return Refuse("inspect", error);
    }
    const std::vector<uint8_t>& bytes = isJpeg ? note : file;
    const BlockReadResult result = ReadMemoryBlock(bytes.data(), bytes.size());
    if (!result.ok) {
        // A file that is neither says so before the reader's finding at its first bytes.
        const bool tagged = bytes.size() >= sizeof(PelkCamera::memory_block::kTag) &&
                            std::memcmp(bytes.data(), PelkCamera::memory_block::kTag,
                                        sizeof(PelkCamera::memory_block::kTag)) == 0;
        const std::string what = isJpeg ? "maker note refused"
                                 : tagged
                                     ? "block refused"
                                     : "not a JPEG (no FF D8 at its start), nor a block: refused";
        return Refuse("inspect", name + ": " + what + " at offset " +
                                     std::to_string(result.refusal.offset) + ": " +
                                     result.refusal.reason);
    }
    if (options.json) {
        PrintJson(BlockToJson(result.block));
    } else {
        std::cout << name << ": "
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
    command->add_option("FILE", options->file, "JPEG or raw block file, - for standard input")
        ->required();
    command->add_flag("--json", options->json, "JSON output, keyed by the library's field names");
    command->callback([options, &status] { status = RunInspect(*options); });
}

}  // namespace cambuf
