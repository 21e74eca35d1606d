#include "FileBytes.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <ios>

namespace cambuf {

bool ReadFileBytes(const std::string& path, size_t maxBytes, std::vector<uint8_t>& bytes,
                   std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    bytes.clear();
    // Read in pieces rather than trusting a size the file may no longer have.
    char piece[65536];
    while (file) {
        file.read(piece, sizeof(piece));
        const auto got = static_cast<size_t>(file.gcount());
        if (got > maxBytes - bytes.size()) {
            error = path + " is larger than " + std::to_string(maxBytes) + " bytes";
            return false;
        }
        bytes.insert(bytes.end(), piece, piece + got);
    }
    if (file.bad()) {
        error = "cannot read " + path;
        return false;
    }
    return true;
}

bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes,
                    std::string& error) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    file.close();
    if (!file) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace cambuf
