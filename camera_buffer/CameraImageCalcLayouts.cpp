#define LOG_TAG "CameraBufferImageCalc"

#include "CameraImageCalcLayouts.h"

#include <cstdarg>
#include <cstdio>

#include "CameraBufferTypes.h"
#include "CameraLog.h"

namespace PelkCamera {
namespace calc {

// Refusals are the layouts' one part off the fast path: they format, log and copy text.

void LogRefusal(const Subject& subject, const char* method, const char* format, ...) {
    CameraImageCalc::Reason text{};
    va_list args;
    va_start(args, format);
    std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    CB_LOG_AS(LOG_PRIO_ERROR, method, "%s, handle(%p), requestor(%s)", text.data(),
              LowAddr(subject.handle), subject.requestor);
    // The first refusal is the reason; a computation stops at it.
    if (subject.why != nullptr && subject.why->reason[0] == '\0') {
        subject.why->reason = text;
    }
}

void LogSizeOverflow(const Subject& subject) {
    LogRefusal(subject, "RefuseSizeOverflow",
               "Get Size And Dimensions fail, size overflow! width(%u), height(%u), "
               "format(%u), usage(0x%lx)",
               subject.width, subject.height, subject.format,
               static_cast<unsigned long>(subject.usage));
}

void LogForeignFormat(const Subject& subject) {
    LogRefusal(subject, "RefuseForeignFormat", "format(%u) is not laid out by this calculator",
               subject.format);
}

}  // namespace calc
}  // namespace PelkCamera
