#pragma once

// Symbols of the shared library are hidden unless marked here.
#if defined(__GNUC__)
#define CAMERA_BUFFER_EXPORT __attribute__((visibility("default")))
#define CAMERA_BUFFER_HIDDEN __attribute__((visibility("hidden")))
#else
#define CAMERA_BUFFER_EXPORT
#define CAMERA_BUFFER_HIDDEN
#endif
