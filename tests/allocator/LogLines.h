/*
 * Counts captured log lines by tag, priority, method and exact text while accepting any source
 * line number, so tests survive edits that move the logging statement.
 */
#pragma once

#include <android/log.h>

#include <string>

#include "LogCapture.h"

namespace testsupport {

// Lines of `tag` at `prio` that read "<method><<line>>: " followed by exactly `text`.
inline size_t CountLines(const LogCapture& log, int prio, const std::string& method,
                         const std::string& text, const std::string& tag) {
    size_t count = 0;
    for (const auto& line : log.Lines()) {
        if (line.tag != tag || line.prio != prio || line.msg.rfind(method + "<", 0) != 0) {
            continue;
        }
        const size_t start = method.size() + 1;
        // At least one digit is required, and something after it: "Foo<12>: x" goes on to the text
        // comparison, "Foo<>: x" is skipped.
        const size_t end = line.msg.find_first_not_of("0123456789", start);
        if (end == start || end == std::string::npos) {
            continue;
        }
        if (line.msg.compare(end, std::string::npos, ">: " + text) == 0) {
            ++count;
        }
    }
    return count;
}

}  // namespace testsupport
