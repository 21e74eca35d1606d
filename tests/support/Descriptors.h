#pragma once

// What a test counts to prove that nothing it ran kept a descriptor open.

#include <dirent.h>

namespace testsupport {

// Descriptors open in this process now.
inline int OpenDescriptorCount() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        closedir(dir);
    }
    return count - 1;  // the directory's own descriptor
}

}  // namespace testsupport
