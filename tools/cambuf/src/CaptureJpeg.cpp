/*
 * Turns one NV21 capture into a JPEG in two steps, building the EXIF segment first and then
 * handing it to the encoder.
 */
#include "CaptureJpeg.h"

#include "JpegEncoder.h"
#include "MakerNote.h"

namespace cambuf {

std::string ExifDateTime(std::time_t when) {
    std::tm local{};
    // localtime_r answers null when the year does not fit; the zero date keeps the 19-character
    // EXIF shape.
    if (localtime_r(&when, &local) == nullptr) {
        return "0000:00:00 00:00:00";
    }
    char text[32] = {};
    std::strftime(text, sizeof(text), "%Y:%m:%d %H:%M:%S", &local);
    return text;
}

bool EncodeCaptureJpeg(const uint8_t* data, size_t size, const Nv21Layout& layout, int quality,
                       const std::vector<uint8_t>& block, const std::string& dateTime,
                       std::vector<uint8_t>& jpeg, std::string& error) {
    ExifImageTags tags;
    tags.width = layout.width;
    tags.height = layout.height;
    tags.make = "cambuf";
    tags.model = "reference platform device";
    tags.software = "cambuf";
    tags.dateTime = dateTime;
    std::vector<uint8_t> app1;
    // The && skips encoding when the EXIF segment cannot be built.
    return BuildExifApp1(tags, block, app1, error) &&
           EncodeNv21Jpeg(data, size, layout, quality, app1, jpeg, error);
}

}  // namespace cambuf
