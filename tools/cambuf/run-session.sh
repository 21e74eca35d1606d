#!/usr/bin/env bash
# Builds cambuf (default preset) and runs a camera session on the reference device, then says
# where its files are.
#   tools/cambuf/run-session.sh [DIR [SCENARIO]]
# DIR defaults to build/session; SCENARIO to the built-in default scenario.
set -euo pipefail
cd "$(dirname "$0")/../.."

out="${1:-build/session}"
scenario=()
if [ $# -ge 2 ]; then
    scenario=("$2")
fi

cmake --preset default >/dev/null
cmake --build --preset default --target cambuf
echo
build/default/bin/cambuf session "${scenario[@]}" --out "$out"

out="$(cd "$out" && pwd)"
echo
echo "The session's files are in $out:"
for jpeg in "$out"/*.jpg; do
    name="$(basename "$jpeg" .jpg)"
    echo "  JPEG   $jpeg  (its maker note: build/default/bin/cambuf inspect $jpeg)"
    echo "  report $out/Info_$name"
done
echo "  trace  $out/trace.json  (open it in https://ui.perfetto.dev or chrome://tracing)"
echo "  and the registry dumps (buffers.txt) and the library's log (library.log)"
