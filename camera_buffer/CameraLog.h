#pragma once

// Log forms of the library. Each source file defines LOG_TAG before including this header.
//   CB_LOG(prio, fmt, ...)        "<method><<line>>: [CBA]" + text
//   CB_LOG_AS(prio, method, fmt, ...)  CB_LOG naming another method than the calling one
//   CB_LOG_PLAIN(prio, fmt, ...)  "<method><<line>>: " + text, for the formats quoted whole
//   CB_LOG_TRACED(prio, label, fmt, ...)
//                                 "<method><<line>>: <file>:<line>  " + text, and the same text
//                                 after "<file>:<line>  " to the trace collector under `label`
//   CB_TRACE_ONLY(label, fmt, ...) the trace collector part alone (verbose texts)

#include <android/log.h>

#include <cstdint>

#include "DvlxTrace.h"

#ifndef LOG_TAG
#error "define LOG_TAG before including CameraLog.h"
#endif

namespace PelkCamera {

constexpr int LOG_PRIO_ERROR = ANDROID_LOG_ERROR;
constexpr int LOG_PRIO_WARN = ANDROID_LOG_WARN;
constexpr int LOG_PRIO_INFO = ANDROID_LOG_INFO;
constexpr int LOG_PRIO_DEBUG = ANDROID_LOG_DEBUG;

constexpr const char* kModuleTag = "CBA";

// Messages print a handle's address cut to its low 32 bits (dump tables print it whole).
inline const void* LowAddr(const void* address) {
    return reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(address) & 0xFFFFFFFFU);
}

constexpr const char* FileBaseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/') {
            base = p + 1;
        }
    }
    return base;
}

}  // namespace PelkCamera

#define CB_LOG(prio, fmt, ...)                                                   \
    __android_log_print((prio), LOG_TAG, "%s<%d>: [%s]" fmt, __func__, __LINE__, \
                        ::PelkCamera::kModuleTag, ##__VA_ARGS__)

// CB_LOG on behalf of `method`, for helpers that report what the named method does.
#define CB_LOG_AS(prio, method, fmt, ...)                                        \
    __android_log_print((prio), LOG_TAG, "%s<%d>: [%s]" fmt, (method), __LINE__, \
                        ::PelkCamera::kModuleTag, ##__VA_ARGS__)

#define CB_LOG_PLAIN(prio, fmt, ...) \
    __android_log_print((prio), LOG_TAG, "%s<%d>: " fmt, __func__, __LINE__, ##__VA_ARGS__)

#define CB_LOG_TRACED(prio, label, fmt, ...)                                            \
    do {                                                                                \
        constexpr const char* cbFileBase = ::PelkCamera::FileBaseName(__FILE__);        \
        __android_log_print((prio), LOG_TAG, "%s<%d>: %s:%d  " fmt, __func__, __LINE__, \
                            cbFileBase, __LINE__, ##__VA_ARGS__);                       \
        DVLX_AddData((label), "%s:%d  " fmt, cbFileBase, __LINE__, ##__VA_ARGS__);      \
    } while (0)

#define CB_TRACE_ONLY(label, fmt, ...)                                                   \
    DVLX_AddData((label), "%s:%d  " fmt, ::PelkCamera::FileBaseName(__FILE__), __LINE__, \
                 ##__VA_ARGS__)

#define CB_LOGE(fmt, ...) CB_LOG(::PelkCamera::LOG_PRIO_ERROR, fmt, ##__VA_ARGS__)
#define CB_LOGW(fmt, ...) CB_LOG(::PelkCamera::LOG_PRIO_WARN, fmt, ##__VA_ARGS__)
#define CB_LOGI(fmt, ...) CB_LOG(::PelkCamera::LOG_PRIO_INFO, fmt, ##__VA_ARGS__)
#define CB_LOGD(fmt, ...) CB_LOG(::PelkCamera::LOG_PRIO_DEBUG, fmt, ##__VA_ARGS__)
