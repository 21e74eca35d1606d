/*
 * Turns the outstanding counts into one line of text, with five totals first and then a
 * "type:count" pair for each device type that still has mappings.
 */
#pragma once

// The reference device's outstanding counts as a failure message prints them.

#include <cstdint>
#include <string>

#include "ReferenceDeviceControl.h"

namespace testsupport {

inline std::string Describe(const refdevice::Outstanding& o) {
    std::string text = "buffers " + std::to_string(o.buffers) + ", alloc fds " +
                       std::to_string(o.allocDescriptors) + ", imports " +
                       std::to_string(o.imports) + ", cpu maps " + std::to_string(o.cpuMappings) +
                       ", secure " + std::to_string(o.secureMappings) + ", device maps";
    for (uint32_t index = 0; index < refdevice::kDevTypeCount; ++index) {
        // Types with nothing mapped are skipped, so a device without mappings ends the text at
        // "device maps".
        if (o.deviceMappings[index] != 0) {
            text += " " + std::to_string(refdevice::kFirstDevType + index) + ":" +
                    std::to_string(o.deviceMappings[index]);
        }
    }
    return text;
}

}  // namespace testsupport
