#!/usr/bin/env bash
# Keldrin: install what is missing, build, and run the receiver or its tests.
#   ./keldrin.sh run [--headless]   build and start the receiver
#   ./keldrin.sh test               build and run every test (unit, sanitizer, fuzz, end to end)
#   ./keldrin.sh bench              build and run the benchmarks
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BUILD="${KELDRIN_BUILD_DIR:-$ROOT/build}"
JOBS="${KELDRIN_JOBS:-$(nproc 2>/dev/null || echo 2)}"

# Debian packages the build, the tests and their independent peers need.
PACKAGES=(build-essential cmake pkg-config qt6-base-dev libgl-dev libgif-dev zlib1g-dev libgtest-dev googletest
          clang libclang-rt-dev python3 python3-pydicom python3-pil python3-numpy
          libgdcm-tools odil python3-odil xvfb xauth)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_missing() {
    local missing=()
    for p in "${PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    # Node.js and npm for the dcmjs-dimse peer; a Node.js from elsewhere brings its own npm.
    command -v node >/dev/null 2>&1 || missing+=(nodejs)
    command -v npm >/dev/null 2>&1 || missing+=(npm)
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        as_root apt-get update -qq
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
    fi
}

configure_and_build() {
    local dir="$1"; shift
    cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build "$dir" -j "$JOBS"
}

install_peers() {
    if [ ! -d "$ROOT/tests/peers/node_modules/dcmjs-dimse" ]; then
        (cd "$ROOT/tests/peers" && npm ci --no-audit --no-fund --loglevel=error)
    fi
}

cmd_run() {
    install_missing
    configure_and_build "$BUILD"
    if [ ! -f "$BUILD/Keldrin.ini" ]; then
        cp "$ROOT/config/Keldrin.ini" "$BUILD/Keldrin.ini"
    fi
    # The example settings keep everything under the working directory.
    cd "$BUILD"
    exec "$BUILD/keldrin" "$@"
}

cmd_test() {
    install_missing
    install_peers
    configure_and_build "$BUILD"
    echo "== unit and end-to-end tests"
    (cd "$BUILD" && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$JOBS" -LE fuzz)
    echo "== unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
    configure_and_build "$BUILD-asan" -DKELDRIN_SANITIZE=ON -DKELDRIN_GUI=OFF
    (cd "$BUILD-asan" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
        ctest --output-on-failure -j "$JOBS" -L unit)
    echo "== fuzz targets, bounded time each"
    CC=clang CXX=clang++ configure_and_build "$BUILD-fuzz" -DKELDRIN_FUZZ=ON -DKELDRIN_GUI=OFF \
        -DKELDRIN_TESTS=OFF -DKELDRIN_FUZZ_SECONDS="${KELDRIN_FUZZ_SECONDS:-60}"
    (cd "$BUILD-fuzz" && ctest --output-on-failure -L fuzz)
}

cmd_bench() {
    install_missing
    install_peers
    configure_and_build "$BUILD"
    KELDRIN_BUILD_DIR="$BUILD" "$ROOT/bench/run.sh"
}

case "${1:-}" in
    run) shift; cmd_run "$@" ;;
    test) shift; cmd_test "$@" ;;
    bench) shift; cmd_bench "$@" ;;
    *) echo "usage: $0 run [--headless] | test | bench" >&2; exit 2 ;;
esac
