#pragma once

// Host stand-in for the Android log. Lines go to stderr in logcat's brief form "P/tag: message".
// The global filter comes from ANDROID_LOG_TAGS ("*:v" shows all, "*:s" nothing; default "*:i");
// a message below it is not formatted.

#ifdef __cplusplus
extern "C" {
#endif

typedef enum android_LogPriority {
    ANDROID_LOG_UNKNOWN = 0,
    ANDROID_LOG_DEFAULT,
    ANDROID_LOG_VERBOSE,
    ANDROID_LOG_DEBUG,
    ANDROID_LOG_INFO,
    ANDROID_LOG_WARN,
    ANDROID_LOG_ERROR,
    ANDROID_LOG_FATAL,
    ANDROID_LOG_SILENT,
} android_LogPriority;

int __android_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// 1 when a message of `prio` under `tag` would be written, 0 when the filter drops it, as
// liblog answers. The stand-in's filter is global and always set, so `default_prio` (liblog's
// level for a tag without a property of its own) is not consulted.
int __android_log_is_loggable(int prio, const char* tag, int default_prio);

#ifdef __cplusplus
}
#endif
