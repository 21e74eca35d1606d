#pragma once

// The memory monitor's settings. Each has a default here that a system property replaces; on
// the host a property's first value comes from the environment (see the README).

#include <cutils/properties.h>

#include <string>

namespace PelkCamera {

// Package of the system camera application: its process is sampled only while it is in front.
constexpr const char* CAMERA_APP_PACKAGE_NAME = "com.android.camera2";
constexpr const char* CAMERA_APP_PACKAGE_PROPERTY = "vendor.camera.app.package";

inline std::string CameraAppPackageName() {
    char value[PROPERTY_VALUE_MAX] = {};
    property_get(CAMERA_APP_PACKAGE_PROPERTY, value, CAMERA_APP_PACKAGE_NAME);
    return value;
}

// Folder of the memory reports ("Info_" + a name). The library only opens files in it.
constexpr const char* MEMORY_REPORT_DIRECTORY = "/data/vendor/camera/memory/";
constexpr const char* MEMORY_REPORT_DIRECTORY_PROPERTY = "vendor.camera.memory.dir";

// Always ends in '/'.
inline std::string MemoryReportDirectory() {
    char value[PROPERTY_VALUE_MAX] = {};
    property_get(MEMORY_REPORT_DIRECTORY_PROPERTY, value, MEMORY_REPORT_DIRECTORY);
    std::string directory = value[0] != '\0' ? value : MEMORY_REPORT_DIRECTORY;
    if (directory.back() != '/') {
        directory += '/';
    }
    return directory;
}

// File the monitor reads the system's memory figures from, chosen when the monitor is made.
constexpr const char* MEMINFO_PATH = "/proc/meminfo";
constexpr const char* MEMINFO_PATH_PROPERTY = "vendor.camera.meminfo.path";

inline std::string MeminfoPathSetting() {
    char value[PROPERTY_VALUE_MAX] = {};
    property_get(MEMINFO_PATH_PROPERTY, value, MEMINFO_PATH);
    return value[0] != '\0' ? value : MEMINFO_PATH;
}

}  // namespace PelkCamera
