#pragma once

// A real browser for the tests of cambuf's page: headless Chromium renders a file and hands back
// its DOM after layout or a screenshot, and a small PNG check says whether a screenshot shows
// anything at all.

#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "Subprocess.h"

namespace cambuf_test {

// The browser that CAMBUF_CHROMIUM names, or the first Chromium found on PATH; empty when none.
inline std::string FindChromium() {
    if (const char* named = std::getenv("CAMBUF_CHROMIUM"); named != nullptr && *named != '\0') {
        return named;
    }
    const char* path = std::getenv("PATH");
    if (path == nullptr) {
        return "";
    }
    const std::string folders = path;
    for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
        size_t begin = 0;
        while (begin <= folders.size()) {
            const size_t end = std::min(folders.find(':', begin), folders.size());
            const std::string candidate = folders.substr(begin, end - begin) + "/" + name;
            if (end > begin && access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
            begin = end + 1;
        }
    }
    return "";
}

// Renders `file` headless with a profile of its own in `scratch`; `mode` is "--dump-dom" or
// "--screenshot=PATH". Nothing reaches the network: the page holds nothing to fetch, and the
// browser's own background connections are off.
inline RunResult RunChromium(const std::string& chromium, const ScratchDir& scratch,
                             const std::string& mode, const std::string& file) {
    std::vector<std::string> args = {chromium,
                                     "--headless",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--hide-scrollbars",
                                     "--window-size=1000,1200",
                                     "--user-data-dir=" + scratch.File("profile")};
    // Chromium refuses to start as root inside its sandbox; users of the tool are not root.
    if (geteuid() == 0) {
        args.push_back("--no-sandbox");
    }
    args.push_back(mode);
    args.push_back("file://" + std::filesystem::absolute(file).string());
    return RunProgram(args);
}

// How many different colours the PNG at `path` holds; 0 when it cannot be read.
inline size_t PngColourCount(const std::string& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        return 0;
    }
    image.format = PNG_FORMAT_RGB;
    std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return 0;
    }
    std::set<uint32_t> colours;
    for (size_t i = 0; i + 2 < pixels.size(); i += 3) {
        colours.insert(uint32_t{pixels[i]} << 16 | uint32_t{pixels[i + 1]} << 8 | pixels[i + 2]);
    }
    return colours.size();
}

}  // namespace cambuf_test
