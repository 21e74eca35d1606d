// cambuf inspect: the memory-information block of a JPEG's maker note or of a raw block file;
// of one file, or of many files and folders at once.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BlockReport.h"
#include "Command.h"
#include "FileBytes.h"
#include "HtmlPage.h"
#include "InspectBatch.h"
#include "JpegFrame.h"
#include "MakerNote.h"
#include "MemoryBlockReader.h"
#include "SessionPage.h"

namespace cambuf {
namespace {

// A block travels in one APP1 segment (65533 bytes at most); a raw file past this is no block.
constexpr size_t kMaxBlockFileBytes = 64u << 10;

// Files read at once; reading is mostly waiting for the disk, so a few more than the CPUs.
constexpr size_t kMaxInspectThreads = 16;

// CLI11 fills these fields while it parses, and RunInspect reads them afterwards. An empty `html`
// means no page was asked for.
struct InspectOptions {
    std::vector<std::string> files;
    bool json = false;
    bool jsonl = false;
    std::string html;
};

// The block's bytes: the maker note of a whole JPEG, or the file itself.
bool ExtractBlock(const std::string& name, const std::vector<uint8_t>& file,
                  std::vector<uint8_t>& note, std::string& error) {
    // The frame verdict is taken first but held back until the note has been searched for, so a
    // file that is damaged and also lacks a note reports both findings, joined by "; ".
    std::string frameError;
    const bool frameWhole = CheckJpegFrame(file.data(), file.size(), frameError);
    if (!FindMakerNote(file.data(), file.size(), note, error)) {
        error = name + ": " + error + (frameWhole ? "" : "; " + frameError);
        return false;
    }
    // A note found inside a damaged JPEG is still refused, so `note` may hold bytes when this
    // returns false; callers must go by the result alone.
    if (!frameWhole) {
        error = name + ": " + frameError;
        return false;
    }
    return true;
}

// How messages name the file.
std::string NameOf(const std::string& path) {
    return path == kStandardInput ? "standard input" : path;
}

// InspectAll calls this from several threads at once, so it works on locals only and hands every
// refusal back in the outcome instead of printing it. `ok` stays false until the block has been
// read whole, which lets each early return count as a refusal.
InspectOutcome InspectFile(const std::string& path) {
    InspectOutcome outcome;
    outcome.path = path;
    const std::string name = NameOf(path);
    std::vector<uint8_t> file;
    if (!ReadFileBytes(path, kMaxInputBytes, file, outcome.error)) {
        return outcome;
    }
    outcome.inJpeg = LooksLikeJpeg(file.data(), file.size());
    // The limit holds for raw files only, since a JPEG is normally far larger than its note: 65536
    // bytes pass, 65537 are refused before the reader sees them.
    if (!outcome.inJpeg && file.size() > kMaxBlockFileBytes) {
        outcome.error = name + " is " + std::to_string(file.size()) +
                        " bytes and no JPEG; a raw block file holds at most " +
                        std::to_string(kMaxBlockFileBytes);
        return outcome;
    }
    std::vector<uint8_t> note;
    if (outcome.inJpeg && !ExtractBlock(name, file, note, outcome.error)) {
        return outcome;
    }
    // Binds to one of the two locals without copying, so both must stay alive and unchanged while
    // it is used.
    const std::vector<uint8_t>& bytes = outcome.inJpeg ? note : file;
    BlockReadResult result = ReadMemoryBlock(bytes.data(), bytes.size());
    // The size is compared before the tag, so a file shorter than the tag counts as untagged and
    // memcmp stays inside the bytes.
    if (!result.ok) {
        // A file that is neither says so before the reader's finding at its first bytes.
        const bool tagged = bytes.size() >= sizeof(PelkCamera::memory_block::kTag) &&
                            std::memcmp(bytes.data(), PelkCamera::memory_block::kTag,
                                        sizeof(PelkCamera::memory_block::kTag)) == 0;
        // For a JPEG the reader was given only the note, so the offset in this message counts from
        // the note's start, not the file's.
        const std::string what = outcome.inJpeg ? "maker note refused"
                                 : tagged
                                     ? "block refused"
                                     : "not a JPEG (no FF D8 at its start), nor a block: refused";
        outcome.error = name + ": " + what + " at offset " + std::to_string(result.refusal.offset) +
                        ": " + result.refusal.reason;
        return outcome;
    }
    outcome.ok = true;
    outcome.block = std::move(result.block);
    return outcome;
}

// Keys keep the order they are added in, so each line starts with path and status. The path is the
// one given, "-" included, and the block appears only when it is complete.
nlohmann::ordered_json OutcomeToJson(const InspectOutcome& outcome) {
    nlohmann::ordered_json line{{"path", outcome.path}, {"status", outcome.ok ? "ok" : "refused"}};
    if (outcome.ok) {
        line["source"] = outcome.inJpeg ? "jpeg" : "block";
        line["block"] = BlockToJson(outcome.block);
    } else {
        line["error"] = outcome.error;
    }
    return line;
}

// Call only for an outcome that is ok; the block of a refused one may be incomplete.
void PrintText(const InspectOutcome& outcome) {
    std::cout << NameOf(outcome.path) << ": "
              << (outcome.inJpeg ? "memory-information block in the JPEG maker note (0x927C)"
                                 : "memory-information block")
              << "\n"
              << BlockToText(outcome.block);
}

// Sets no samples, so the page has the block's users but no chart over time.
PageData BlockPageData(const InspectOutcome& outcome) {
    PageData page;
    page.title = "cambuf inspect: " + NameOf(outcome.path);
    page.subtitle = outcome.inJpeg ? "memory-information block in the JPEG maker note"
                                   : "memory-information block";
    page.peakBlock = outcome.block;
    return page;
}

int RunSingle(const InspectOptions& options) {
    const InspectOutcome outcome = InspectFile(options.files.front());
    if (!outcome.ok) {
        return Refuse("inspect", outcome.error);
    }
    // The page is written before anything is printed, so a failed write leaves standard output
    // empty. With --html alone nothing is printed; adding --json gives both.
    if (!options.html.empty()) {
        std::string error;
        if (!WritePage(options.html, BlockPageData(outcome), error)) {
            return Refuse("inspect", error);
        }
    }
    if (options.json) {
        PrintJson(BlockToJson(outcome.block));
    } else if (options.html.empty()) {
        PrintText(outcome);
    }
    return kExitOk;
}

// Every file on its own line of JSON (or its text), in input order; refusals also on stderr.
int RunMany(const InspectOptions& options) {
    std::vector<InspectOutcome> refusedInputs;
    const std::vector<std::string> paths = ExpandInputs(options.files, refusedInputs);
    // hardware_concurrency may return 0 when the count is unknown: 0 or 1 gives 2 threads, 8 gives
    // 8, 32 gives 16. InspectAll lowers this further when there are fewer paths.
    const size_t threads =
        std::min<size_t>(kMaxInspectThreads, std::max(2u, std::thread::hardware_concurrency()));
    // The progress line redraws itself with a carriage return, which only makes sense on a
    // terminal.
    std::ostream* progress = isatty(STDERR_FILENO) ? &std::cerr : nullptr;
    std::vector<InspectOutcome> outcomes = InspectAll(paths, InspectFile, threads, progress);
    // Refused folders follow all the files, wherever they stood on the command line. Each counts
    // as one in the totals: two good files and an empty folder end as "1 of 3 files refused".
    outcomes.insert(outcomes.end(), refusedInputs.begin(), refusedInputs.end());
    size_t refused = 0;
    for (const InspectOutcome& outcome : outcomes) {
        if (!outcome.ok) {
            ++refused;
            std::cerr << "cambuf inspect: " << outcome.error << "\n";
        }
        if (options.jsonl) {
            // Without indentation, each object stays on one line. Paths may hold bytes that are
            // not UTF-8; the default handler would throw on them and end the run, while this one
            // substitutes U+FFFD.
            std::cout << OutcomeToJson(outcome).dump(
                             -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
                      << "\n";
        } else if (outcome.ok) {
            PrintText(outcome);
        }
    }
    // One refusal is enough for this status, even though the other files' results have been
    // printed.
    if (refused > 0) {
        std::cerr << "cambuf inspect: " << refused << " of " << outcomes.size()
                  << " files refused\n";
        return kExitRefused;
    }
    return kExitOk;
}

// --jsonl selects RunMany even for one file, as does a folder holding a single capture. `front()`
// relies on FILE being required. Conflicting options are refused here, before any file is read.
int RunInspect(const InspectOptions& options) {
    const bool many = options.jsonl || options.files.size() > 1 ||
                      (options.files.front() != "-" && IsFolder(options.files.front()));
    if (many && !options.html.empty()) {
        return Refuse("inspect", "--html writes the page of one block: name one file");
    }
    if (many && options.json) {
        return Refuse("inspect", "--json prints one block: use --jsonl for many files");
    }
    return many ? RunMany(options) : RunSingle(options);
}

}  // namespace

// The options are shared with the callback because parsing happens after this function returns,
// when CLI11 still writes through references to their fields. `status` is held by reference too,
// so the caller must keep it alive until parsing is over.
void AddInspectCommand(CLI::App& app, int& status) {
    auto options = std::make_shared<InspectOptions>();
    CLI::App* command = app.add_subcommand(
        "inspect",
        "read the memory-information block of JPEGs (their maker notes) or block files; "
        "folders are searched for files");
    command
        ->add_option("FILE", options->files,
                     "JPEGs, raw block files or folders of them; - for standard input")
        ->required();
    command->add_flag("--json", options->json, "JSON output, keyed by the library's field names");
    command->add_flag("--jsonl", options->jsonl,
                      "one JSON object per file (path, status, block or error), for many files");
    command->add_option("--html", options->html,
                        "also write a page of the block to this file (one file only)");
    command->callback([options, &status] { status = RunInspect(*options); });
}

}  // namespace cambuf
