#!/usr/bin/env bash
# Builds cambuf (default preset) and runs a camera session on the reference device, then says
# where its files are.
#   tools/cambuf/run-session.sh [DIR [SCENARIO]]
# DIR defaults to build/session in the repository; SCENARIO to the built-in default scenario.
# Both are taken relative to the folder the script is called from. With CAMBUF naming a cambuf
# binary, that one runs and nothing is built.
set -euo pipefail

# Made absolute before the script moves to the repository, so they name what the caller meant.
absolute() {
    case "$1" in
        /*) printf '%s\n' "$1" ;;
        *) printf '%s\n' "$PWD/$1" ;;
    esac
}
out=""
if [ -n "${1:-}" ]; then
    out="$(absolute "$1")"
fi
scenario=()
if [ -n "${2:-}" ]; then
    scenario=("$(absolute "$2")")
fi
# A CAMBUF with a folder in it is a path from here; a bare name is looked up on PATH.
if [[ "${CAMBUF:-}" == */* ]]; then
    CAMBUF="$(absolute "$CAMBUF")"
fi

cd "$(dirname "$0")/../.."
out="${out:-$PWD/build/session}"

if [ -n "${CAMBUF:-}" ]; then
    cambuf="$CAMBUF"
else
    cmake --preset default >/dev/null
    cmake --build --preset default --target cambuf
    # Absolute, so the inspect hint below works from any folder.
    cambuf="$PWD/build/default/bin/cambuf"
fi
echo
status=0
summary="$("$cambuf" session "${scenario[@]}" --out "$out")" || status=$?
printf '%s\n' "$summary"
if [ "$status" -ne 0 ]; then
    exit "$status"
fi

out="$(cd "$out" && pwd)"
echo
echo "The session's files are in $out:"
# This run's captures as its summary names them: the folder may hold JPEGs of earlier runs.
captures="$(printf '%s\n' "$summary" | sed -n 's/^  capture \([A-Za-z0-9_.-]*\): .*/\1/p')"
if [ -z "$captures" ]; then
    echo "  no JPEG and no report: the scenario made no capture"
fi
while IFS= read -r name; do
    if [ -z "$name" ]; then
        continue
    fi
    jpeg="$out/$name.jpg"
    echo "  JPEG   $jpeg  (its maker note: $cambuf inspect $jpeg)"
    echo "  report $out/Info_$name"
done <<<"$captures"
echo "  trace  $out/trace.json  (open it in https://ui.perfetto.dev or chrome://tracing)"
echo "  and the registry dumps (buffers.txt) and the library's log (library.log)"
