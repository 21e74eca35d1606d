#pragma once

// EXIF data of a captured image, built and read with libexif: the tags a JPEG's EXIF must carry
// and the memory-information block as the maker note (tag 0x927C), byte for byte.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cambuf {

constexpr uint16_t kMakerNoteTag = 0x927C;

struct ExifImageTags {
    uint32_t width = 0;
    uint32_t height = 0;
    std::string make;
    std::string model;
    std::string software;
    std::string dateTime;  // "YYYY:MM:DD HH:MM:SS"
};

// The payload of a JPEG APP1 segment ("Exif\0\0" and a little-endian TIFF structure) holding
// `tags` and `makerNote`. Refuses a payload that does not fit one segment.
bool BuildExifApp1(const ExifImageTags& tags, const std::vector<uint8_t>& makerNote,
                   std::vector<uint8_t>& app1, std::string& error);

// The maker note's bytes of a JPEG file's EXIF data. Refuses (with libexif's own findings in
// `error`) a file whose EXIF data holds no maker note.
bool FindMakerNote(const uint8_t* jpeg, size_t size, std::vector<uint8_t>& makerNote,
                   std::string& error);

}  // namespace cambuf
