#pragma once

// Many captures at once: the files named on the command line and every file under the folders
// named there, each inspected on its own, several at a time. A bad file is one outcome among the
// others; it never stops the run.

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "MemoryBlockReader.h"

namespace cambuf {

struct InspectOutcome {
    std::string path;
    bool ok = false;
    std::string error;    // why the file was refused; empty when ok
    bool inJpeg = false;  // the block came from a JPEG's maker note
    MemoryBlock block{};  // complete only when ok
};

// Whether `path` names a folder (following a link to one).
bool IsFolder(const std::string& path);

using InspectOneFn = std::function<InspectOutcome(const std::string& path)>;

// The files to inspect, in a stable order: each named file as given, and the JPEGs and block
// files (*.jpg, *.jpeg, *.block) under each named folder (recursively, sorted, links to folders
// not followed). A folder that cannot be read or holds no capture becomes a refused outcome in
// `refused`; names that are not folders are left for the reading to judge.
std::vector<std::string> ExpandInputs(const std::vector<std::string>& inputs,
                                      std::vector<InspectOutcome>& refused);

// Inspects every path with `inspectOne` on up to `threads` threads; the outcomes come back in
// the order of `paths`. With `progress` set, a line "N/M files" is redrawn on it as files finish.
std::vector<InspectOutcome> InspectAll(const std::vector<std::string>& paths,
                                       const InspectOneFn& inspectOne, size_t threads,
                                       std::ostream* progress);

}  // namespace cambuf
