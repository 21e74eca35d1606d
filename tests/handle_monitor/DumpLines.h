#pragma once

// The handle monitor's dump lines as a test reads them: the text after a method's
// "<method><<line>>: [CBA]" prefix, in the order logged.

#include <cstdio>
#include <string>
#include <vector>

#include "LogCapture.h"

namespace monitortest {

struct DumpLine {
    int prio;
    std::string text;
};

// Lines of the monitor's tag that `method` logged, with the prefix taken off.
inline std::vector<DumpLine> LinesOf(const std::vector<testsupport::LogLine>& lines,
                                     const std::string& method) {
    std::vector<DumpLine> found;
    const std::string head = method + "<";
    const std::string marker = ">: [CBA]";
    for (const testsupport::LogLine& line : lines) {
        if (line.tag != "CameraHandleMonitor" || line.msg.compare(0, head.size(), head) != 0) {
            continue;
        }
        const size_t digitsEnd = line.msg.find_first_not_of("0123456789", head.size());
        if (digitsEnd == head.size() || digitsEnd == std::string::npos ||
            line.msg.compare(digitsEnd, marker.size(), marker) != 0) {
            continue;
        }
        found.push_back({line.prio, line.msg.substr(digitsEnd + marker.size())});
    }
    return found;
}

inline std::vector<DumpLine> LinesOf(const testsupport::LogCapture& log,
                                     const std::string& method) {
    return LinesOf(log.Lines(), method);
}

// Only the texts, for comparing a whole dump at once.
inline std::vector<std::string> TextsOf(const std::vector<testsupport::LogLine>& lines,
                                        const std::string& method) {
    std::vector<std::string> texts;
    for (const DumpLine& line : LinesOf(lines, method)) {
        texts.push_back(line.text);
    }
    return texts;
}

inline std::vector<std::string> TextsOf(const testsupport::LogCapture& log,
                                        const std::string& method) {
    return TextsOf(log.Lines(), method);
}

// An address as the dump tables print it: whole, through %p in a field of `width`.
inline std::string FullAddress(const void* address, int width) {
    char text[48];
    std::snprintf(text, sizeof(text), "%*p", width, address);
    return text;
}

}  // namespace monitortest
