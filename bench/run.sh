#!/usr/bin/env bash
# Runs every benchmark: the compiled ones (build/<name>_bench) and the scripted ones
# (bench/<name>_bench.sh). Each prints its own figures.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${KELDRIN_BUILD_DIR:-$ROOT/build}"
status=0
for exe in "$BUILD"/*_bench; do
    [ -x "$exe" ] || continue
    echo "== $(basename "$exe")"
    "$exe" || status=1
done
for script in "$ROOT"/bench/*_bench.sh; do
    [ -f "$script" ] || continue
    echo "== $(basename "$script")"
    KELDRIN_BUILD_DIR="$BUILD" bash "$script" || status=1
done
exit $status
