/*
 * Writes and reads EXIF data through libexif, with the maker note carried as raw bytes. Building
 * goes from a fresh ExifData through the typed Add helpers, which all end in AddEntry, to one
 * serialised buffer that is measured against the segment limit and copied out. Reading loads a
 * JPEG into another ExifData, gathers libexif's messages during the load and copies one entry's
 * bytes out. The two directions share no state, and both leave the caller's output vector as it
 * was when they refuse.
 */
#include "MakerNote.h"

#include <libexif/exif-data.h>
#include <libexif/exif-entry.h>
#include <libexif/exif-log.h>
#include <libexif/exif-mem.h>
#include <libexif/exif-utils.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace cambuf {

namespace {

// One JPEG segment holds at most 65535 bytes, two of which are its length.
constexpr size_t kMaxApp1Payload = 65533;
// The helpers encode values in this order before libexif sees them, so it must be the order set on
// the ExifData; otherwise a reader would see the numbers byte-swapped.
constexpr ExifByteOrder kByteOrder = EXIF_BYTE_ORDER_INTEL;

// libexif objects are reference counted: each of these deleters gives back the one reference its
// pointer holds, and the object goes only when no other holder is left.
struct ExifDataUnref {
    void operator()(ExifData* data) const { exif_data_unref(data); }
};
struct ExifEntryUnref {
    void operator()(ExifEntry* entry) const { exif_entry_unref(entry); }
};
struct ExifMemUnref {
    void operator()(ExifMem* mem) const { exif_mem_unref(mem); }
};
struct ExifLogUnref {
    void operator()(ExifLog* log) const { exif_log_unref(log); }
};
// The saved buffer comes from the allocator of exif_mem_new_default, which uses the C heap, so
// plain free matches it. Another ExifMem would need its own release here.
struct FreeBytes {
    void operator()(unsigned char* bytes) const { std::free(bytes); }
};

using ExifDataPtr = std::unique_ptr<ExifData, ExifDataUnref>;
using ExifEntryPtr = std::unique_ptr<ExifEntry, ExifEntryUnref>;
using ExifMemPtr = std::unique_ptr<ExifMem, ExifMemUnref>;
using ExifLogPtr = std::unique_ptr<ExifLog, ExifLogUnref>;

// Adds one entry of `bytes` (already in the data's byte order) to `ifd`.
bool AddEntry(ExifData* data, ExifMem* mem, ExifIfd ifd, ExifTag tag, ExifFormat format,
              unsigned long components, const void* bytes, size_t size) {
    ExifEntryPtr entry(exif_entry_new_mem(mem));
    if (!entry) {
        return false;
    }
    // Taken from the same ExifMem as the entry, because the entry releases its data through that
    // allocator. The size is never zero here: text has its terminator and an empty maker note is
    // refused earlier.
    entry->data = static_cast<unsigned char*>(exif_mem_alloc(mem, static_cast<ExifLong>(size)));
    if (entry->data == nullptr) {
        return false;
    }
    std::memcpy(entry->data, bytes, size);
    entry->size = static_cast<unsigned int>(size);
    entry->tag = tag;
    entry->format = format;
    entry->components = components;
    // The IFD takes its own reference, so the entry outlives the pointer that drops ours on
    // return.
    exif_content_add_entry(data->ifd[ifd], entry.get());
    return true;
}

// "ab" is stored as 3 components in 3 bytes, and an empty string still as one zero byte.
bool AddAscii(ExifData* data, ExifMem* mem, ExifIfd ifd, ExifTag tag, const std::string& text) {
    // Counted with its terminating zero.
    return AddEntry(data, mem, ifd, tag, EXIF_FORMAT_ASCII, text.size() + 1, text.c_str(),
                    text.size() + 1);
}

// The value 2 becomes the bytes 02 00.
bool AddShort(ExifData* data, ExifMem* mem, ExifIfd ifd, ExifTag tag, ExifShort value) {
    unsigned char bytes[2] = {};
    exif_set_short(bytes, kByteOrder, value);
    return AddEntry(data, mem, ifd, tag, EXIF_FORMAT_SHORT, 1, bytes, sizeof(bytes));
}

bool AddLong(ExifData* data, ExifMem* mem, ExifIfd ifd, ExifTag tag, ExifLong value) {
    unsigned char bytes[4] = {};
    exif_set_long(bytes, kByteOrder, value);
    return AddEntry(data, mem, ifd, tag, EXIF_FORMAT_LONG, 1, bytes, sizeof(bytes));
}

// One component is the whole pair, numerator first: 72/1 is 8 bytes, 48 00 00 00 01 00 00 00, with
// a count of 1.
bool AddRational(ExifData* data, ExifMem* mem, ExifIfd ifd, ExifTag tag, ExifLong numerator,
                 ExifLong denominator) {
    unsigned char bytes[8] = {};
    exif_set_rational(bytes, kByteOrder, ExifRational{numerator, denominator});
    return AddEntry(data, mem, ifd, tag, EXIF_FORMAT_RATIONAL, 1, bytes, sizeof(bytes));
}

// Components are single bytes here, so the count equals the size and no byte order applies.
bool AddUndefined(ExifData* data, ExifMem* mem, ExifIfd ifd, ExifTag tag, const void* bytes,
                  size_t size) {
    return AddEntry(data, mem, ifd, tag, EXIF_FORMAT_UNDEFINED, size, bytes, size);
}

// Collects what libexif reports while it reads, to explain a refusal.
void CollectLog(ExifLog*, ExifLogCode code, const char* domain, const char* format, va_list args,
                void* data) {
    if (code == EXIF_LOG_CODE_DEBUG) {
        return;
    }
    // Longer messages are cut to 511 characters and the terminator.
    char text[512] = {};
    std::vsnprintf(text, sizeof(text), format, args);
    // The string registered with exif_log_set_func. Each message begins with its own separator, so
    // the whole can be appended directly to an error text.
    auto* lines = static_cast<std::string*>(data);
    *lines += std::string("; libexif ") + (domain != nullptr ? domain : "") + ": " + text;
}

}  // namespace

bool BuildExifApp1(const ExifImageTags& tags, const std::vector<uint8_t>& makerNote,
                   std::vector<uint8_t>& app1, std::string& error) {
    if (makerNote.empty()) {
        error = "the maker note is empty";
        return false;
    }
    ExifMemPtr mem(exif_mem_new_default());
    ExifDataPtr data(exif_data_new_mem(mem.get()));
    if (!mem || !data) {
        error = "no memory for the EXIF data";
        return false;
    }
    // Set before the first entry goes in: libexif converts entries already present when the order
    // changes, which would swap values that are encoded already.
    exif_data_set_byte_order(data.get(), kByteOrder);
    exif_data_set_data_type(data.get(), EXIF_DATA_TYPE_COMPRESSED);
    ExifData* d = data.get();
    ExifMem* m = mem.get();
    // Required of a compressed (JPEG) image's primary IFD and EXIF IFD, and what a reader is
    // glad to find.
    constexpr unsigned char kExifVersion[4] = {'0', '2', '3', '2'};
    constexpr unsigned char kFlashpixVersion[4] = {'0', '1', '0', '0'};
    constexpr unsigned char kComponents[4] = {1, 2, 3, 0};  // Y, Cb, Cr
    constexpr ExifShort kInches = 2;
    constexpr ExifShort kCentred = 1;
    constexpr ExifShort kSrgb = 1;
    // The chain stops at the first entry that fails. AddEntry fails only when an allocation does,
    // hence the single error below.
    const bool added = AddAscii(d, m, EXIF_IFD_0, EXIF_TAG_MAKE, tags.make) &&
                       AddAscii(d, m, EXIF_IFD_0, EXIF_TAG_MODEL, tags.model) &&
                       AddRational(d, m, EXIF_IFD_0, EXIF_TAG_X_RESOLUTION, 72, 1) &&
                       AddRational(d, m, EXIF_IFD_0, EXIF_TAG_Y_RESOLUTION, 72, 1) &&
                       AddShort(d, m, EXIF_IFD_0, EXIF_TAG_RESOLUTION_UNIT, kInches) &&
                       AddAscii(d, m, EXIF_IFD_0, EXIF_TAG_SOFTWARE, tags.software) &&
                       AddAscii(d, m, EXIF_IFD_0, EXIF_TAG_DATE_TIME, tags.dateTime) &&
                       AddShort(d, m, EXIF_IFD_0, EXIF_TAG_YCBCR_POSITIONING, kCentred) &&
                       AddUndefined(d, m, EXIF_IFD_EXIF, EXIF_TAG_EXIF_VERSION, kExifVersion,
                                    sizeof(kExifVersion)) &&
                       AddAscii(d, m, EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL, tags.dateTime) &&
                       AddUndefined(d, m, EXIF_IFD_EXIF, EXIF_TAG_COMPONENTS_CONFIGURATION,
                                    kComponents, sizeof(kComponents)) &&
                       AddUndefined(d, m, EXIF_IFD_EXIF, EXIF_TAG_MAKER_NOTE, makerNote.data(),
                                    makerNote.size()) &&
                       AddUndefined(d, m, EXIF_IFD_EXIF, EXIF_TAG_FLASH_PIX_VERSION,
                                    kFlashpixVersion, sizeof(kFlashpixVersion)) &&
                       AddShort(d, m, EXIF_IFD_EXIF, EXIF_TAG_COLOR_SPACE, kSrgb) &&
                       AddLong(d, m, EXIF_IFD_EXIF, EXIF_TAG_PIXEL_X_DIMENSION, tags.width) &&
                       AddLong(d, m, EXIF_IFD_EXIF, EXIF_TAG_PIXEL_Y_DIMENSION, tags.height);
    if (!added) {
        error = "no memory for the EXIF entries";
        return false;
    }
    unsigned char* saved = nullptr;
    unsigned int savedSize = 0;
    exif_data_save_data(d, &saved, &savedSize);
    // Owned before the checks, so that the refusals below free it too.
    std::unique_ptr<unsigned char, FreeBytes> owned(saved);
    if (saved == nullptr || savedSize == 0) {
        error = "libexif could not lay out the EXIF data";
        return false;
    }
    // The saved size includes the "Exif" header but not the segment's length field: 65533 bytes
    // still fit, since 2 more make 65535, and 65534 are refused.
    if (savedSize > kMaxApp1Payload) {
        error = "the EXIF data with a " + std::to_string(makerNote.size()) +
                "-byte maker note takes " + std::to_string(savedSize) +
                " bytes, more than one JPEG segment holds (" + std::to_string(kMaxApp1Payload) +
                ")";
        return false;
    }
    app1.assign(saved, saved + savedSize);
    return true;
}

bool FindMakerNote(const uint8_t* jpeg, size_t size, std::vector<uint8_t>& makerNote,
                   std::string& error) {
    ExifDataPtr data(exif_data_new());
    ExifLogPtr log(exif_log_new());
    if (!data || !log) {
        error = "no memory for the EXIF data";
        return false;
    }
    std::string findings;
    // The callback writes into this local string, so it is attached before the load, whose
    // messages it is there to catch.
    exif_log_set_func(log.get(), &CollectLog, &findings);
    exif_data_log(data.get(), log.get());
    // Read what is there; nothing is to be added or dropped on the way.
    exif_data_unset_option(data.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_unset_option(data.get(), EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
    // The load returns no status. A file that is no JPEG, has no EXIF data or cannot be parsed
    // shows up as the missing entry below, with the findings to tell the cases apart.
    exif_data_load_data(data.get(), jpeg, static_cast<unsigned int>(size));
    // Borrowed from the ExifData, not owned: its bytes must be copied before that is released on
    // return.
    ExifEntry* entry = exif_content_get_entry(data->ifd[EXIF_IFD_EXIF], EXIF_TAG_MAKER_NOTE);
    if (entry == nullptr || entry->data == nullptr) {
        error = "no maker note (tag 0x927C) in the JPEG's EXIF data" + findings;
        return false;
    }
    makerNote.assign(entry->data, entry->data + entry->size);
    return true;
}

}  // namespace cambuf
