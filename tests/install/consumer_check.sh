#!/usr/bin/env bash
# Installs the build tree into a scratch prefix, builds the consumer project against it and runs
# it. Usage: consumer_check.sh <build dir> <source dir> <scratch dir> [cmake args for the consumer]
set -euo pipefail
build_dir=$1
source_dir=$2
scratch=$(realpath -m "$3")
shift 3
rm -rf "$scratch"
mkdir -p "$scratch"
cmake --install "$build_dir" --prefix "$scratch/prefix" >/dev/null

# The stand-in headers sit in a folder of their own, never where a platform's headers would be.
include_dir="$scratch/prefix/include"
stand_ins=$(cd "$source_dir/platform/host/include" && find . -name '*.h' ! -path './host/*' | sort)
[ -n "$stand_ins" ] || { echo "no stand-in headers found in $source_dir" >&2; exit 1; }
for header in $stand_ins; do
    if [ -e "$include_dir/$header" ]; then
        echo "stand-in header installed into the top include folder: ${header#./}" >&2
        exit 1
    fi
    if [ ! -f "$include_dir/camera_buffer_host/$header" ]; then
        echo "stand-in header missing from include/camera_buffer_host: ${header#./}" >&2
        exit 1
    fi
done
if [ -e "$include_dir/camera_buffer_host/host" ]; then
    echo "the stand-ins' test controls (host/) were installed" >&2
    exit 1
fi

# An Android build must not take the host package, whose stand-ins it would then compile against.
if cmake -S "$source_dir/tests/install/consumer" -B "$scratch/android" -DANDROID=ON \
        -DCMAKE_PREFIX_PATH="$scratch/prefix" >"$scratch/android.log" 2>&1; then
    echo "an Android configure accepted the host package" >&2
    exit 1
fi
if ! grep -q "built for the host" "$scratch/android.log"; then
    echo "an Android configure failed, but not on the host package:" >&2
    cat "$scratch/android.log" >&2
    exit 1
fi

cmake -S "$source_dir/tests/install/consumer" -B "$scratch/build" \
    -DCMAKE_PREFIX_PATH="$scratch/prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$scratch/build" >/dev/null
# Nothing from the build tree may be reachable: the run path of the installed library must do.
# A sanitizer runtime intercepts dlopen, which then no longer searches the calling library's run
# path; only there the installed lib folder is named explicitly.
if [[ "$*" == *-fsanitize=* ]]; then
    LD_LIBRARY_PATH="$scratch/prefix/lib" "$scratch/build/consumer"
else
    env -u LD_LIBRARY_PATH "$scratch/build/consumer"
fi
