#pragma once

// Clang's thread-safety annotations for the device's locks; empty for other compilers. The
// device is a library of its own and shares no header with the camera buffer library, so the
// names are its own.
#if defined(__clang__)
#define REFDEVICE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define REFDEVICE_THREAD_ANNOTATION(x)
#endif

#define REFDEVICE_GUARDED_BY(x) REFDEVICE_THREAD_ANNOTATION(guarded_by(x))
#define REFDEVICE_REQUIRES(...) REFDEVICE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REFDEVICE_EXCLUDES(...) REFDEVICE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
