#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "UniqueFd.h"

namespace cambuf {

// The path that names standard input wherever the tool reads a file.
constexpr const char* kStandardInput = "-";

// Reads the whole file, standard input for kStandardInput. Refuses (false, with `error` naming
// the file and the system's reason) a file that cannot be opened or read (a folder among them),
// or that holds more than `maxBytes`.
bool ReadFileBytes(const std::string& path, size_t maxBytes, std::vector<uint8_t>& bytes,
                   std::string& error);

// A file the tool writes, made or emptied by Open and closed by its owner. The tool's outputs go
// into folders that others may fill too, so Open never writes through a symbolic link at the
// path, nor into anything but a regular file: it refuses those with the path in `error`.
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool Open(const std::string& path, std::string& error);
    // Writes all of `data`; false with `error` when the file took less.
    bool Write(const void* data, size_t size, std::string& error);
    // Closes the file; false with `error` when what was written may not have reached it.
    bool Close(std::string& error);

private:
    base::UniqueFd m_fd;
    std::string m_path;
};

// Writes `bytes` as the whole file, replacing what was there, through an OutputFile.
bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error);

}  // namespace cambuf
