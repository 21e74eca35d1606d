#pragma once

// Symbols of the shared library are hidden unless marked here.
#if defined(__GNUC__)
#define CAMERA_BUFFER_EXPORT __attribute__((visibility("default")))
#define CAMERA_BUFFER_HIDDEN __attribute__((visibility("hidden")))
#else
#define CAMERA_BUFFER_EXPORT
#define CAMERA_BUFFER_HIDDEN
#endif

// Lock annotations of the public classes for clang's thread-safety analysis. They name a
// std::mutex, which the analysis knows as a lock only where the standard library annotates it
// (libc++ built with _LIBCPP_ENABLE_THREAD_SAFETY_ANNOTATIONS); elsewhere they are left out, so a
// caller's own -Wthread-safety build does not trip over them.
#if defined(__clang__) && defined(_LIBCPP_ENABLE_THREAD_SAFETY_ANNOTATIONS)
#define CAMERA_BUFFER_GUARDED_BY(x) __attribute__((guarded_by(x)))
#define CAMERA_BUFFER_EXCLUDES(...) __attribute__((locks_excluded(__VA_ARGS__)))
#else
#define CAMERA_BUFFER_GUARDED_BY(x)
#define CAMERA_BUFFER_EXCLUDES(...)
#endif
