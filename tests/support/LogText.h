#pragma once

// How the library's log lines read, for tests that compare them: the text of an address and the
// "<method><<line>>: " prefix in front of every message.

#include <android/log.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "LogCapture.h"

namespace testsupport {

// The module tag after the prefix of an ordinary line.
constexpr const char* kModuleText = "[CBA]";

// An address as the library's messages print it: cut to its low 32 bits, through %p (which prints
// "(nil)" when those bits are all 0, as they are for some sanitizer heaps).
inline std::string LowAddrText(const void* address) {
    char text[32];
    std::snprintf(text, sizeof(text), "%p",
                  reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(address) & 0xFFFFFFFFU));
    return text;
}

// Whether `msg` reads "<method><<line>>: " followed by exactly `text`, the line a decimal number.
// An empty `method` stands for any method.
inline bool ReadsAs(const std::string& msg, const std::string& method, const std::string& text) {
    const size_t open = msg.find('<');
    if (open == std::string::npos || open == 0 ||
        (!method.empty() && msg.compare(0, open, method) != 0)) {
        return false;
    }
    const size_t digits = open + 1;
    const size_t close = msg.find_first_not_of("0123456789", digits);
    if (close == digits || close == std::string::npos) {
        return false;
    }
    return msg.compare(close, std::string::npos, ">: " + text) == 0;
}

// Lines of `tag` at `prio` that read "<method><<line>>: " followed by exactly `text`.
inline size_t CountLines(const LogCapture& log, int prio, const std::string& method,
                         const std::string& text, const std::string& tag) {
    size_t count = 0;
    for (const LogLine& line : log.Lines()) {
        if (line.tag == tag && line.prio == prio && ReadsAs(line.msg, method, text)) {
            ++count;
        }
    }
    return count;
}

}  // namespace testsupport
