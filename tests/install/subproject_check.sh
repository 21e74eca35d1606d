#!/usr/bin/env bash
# Builds a project that takes the library in with add_subdirectory and runs its program, which
# allocates a buffer on the reference device that the library finds beside itself.
# Usage: subproject_check.sh <source dir> <scratch dir> [cmake args for the outer project]
set -euo pipefail
source_dir=$(realpath "$1")
scratch=$(realpath -m "$2")
shift 2
rm -rf "$scratch"
mkdir -p "$scratch"
cmake -S "$source_dir/tests/install/subproject" -B "$scratch/build" \
    -DCAMERA_BUFFER_SOURCE_DIR="$source_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
# Only the program is asked for: building the library must bring the device it loads.
cmake --build "$scratch/build" --target outer -j2 >/dev/null

lib_dir="$scratch/build/camera_buffer/lib"
for library in libcamera_buffer.so libcamera_host_platform.so libplatform_device.so; do
    if [ ! -e "$lib_dir/$library" ]; then
        echo "$library is not in the subproject's lib folder $lib_dir" >&2
        ls -R "$scratch/build" >&2
        exit 1
    fi
done

# As for the installed consumer, the library's run path must find the device; a sanitizer
# runtime intercepts dlopen, so there the folder is named explicitly.
if [[ "$*" == *-fsanitize=* ]]; then
    LD_LIBRARY_PATH="$lib_dir" "$scratch/build/outer"
else
    env -u LD_LIBRARY_PATH "$scratch/build/outer"
fi
