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
