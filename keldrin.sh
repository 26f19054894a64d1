#!/usr/bin/env bash
# Keldrin: install what is missing, build, and run the receiver or its tests.
#   ./keldrin.sh run [--headless]   build the receiver (only it) and start it
#   ./keldrin.sh package            build the Debian packages keldrin-server and keldrin (build-package/package/*.deb)
#   ./keldrin.sh test               build and run every test (unit, end to end, sanitizer, fuzz)
#   ./keldrin.sh test unit          build and run only the unit tests (the fast loop)
#   ./keldrin.sh bench              build and run the benchmarks
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BUILD="${KELDRIN_BUILD_DIR:-$ROOT/build}"
JOBS="${KELDRIN_JOBS:-$(nproc 2>/dev/null || echo 2)}"

# Debian packages the build, the tests and their independent peers need.
PACKAGES=(build-essential cmake pkg-config qt6-base-dev libgl-dev libgif-dev zlib1g-dev libjpeg62-turbo-dev libcharls-dev libopenjp2-7-dev libsqlite3-dev libpq-dev postgresql libssl-dev openssl libgtest-dev googletest
          clang libclang-rt-dev python3 python3-pydicom python3-pil python3-numpy
          libgdcm-tools odil python3-odil xvfb xauth icewm xdotool imagemagick
          dpkg-dev file lintian systemd strace clang-format debootstrap)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# install_missing [no-node]: no-node leaves out Node.js and npm (the unit tests need
# neither).
install_missing() {
    local missing=()
    for p in "${PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    # Node.js and npm for the dcmjs-dimse peer; a Node.js from elsewhere brings its own npm.
    if [ "${1:-}" != no-node ]; then
        command -v node >/dev/null 2>&1 || missing+=(nodejs)
        command -v npm >/dev/null 2>&1 || missing+=(npm)
    fi
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        as_root apt-get update -qq
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
    fi
}

# CMake's progress lines stay quiet; what it has to say (a test group left out for a
# missing package, a warning) is shown.
configure_and_build() {
    local dir="$1"; shift
    cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo --log-level=NOTICE "$@" &&
        cmake --build "$dir" -j "$JOBS"
}

# The dcmjs-dimse peer in tests/peers/node_modules. When it cannot be installed (no npm,
# the registry unreachable) everything else still runs: the tests that need it skip and
# give the reason, exported as KELDRIN_PEERS_MISSING (with CI=true they fail).
install_peers() {
    [ -d "$ROOT/tests/peers/node_modules/dcmjs-dimse" ] && return 0
    local reason="" output
    if ! command -v npm >/dev/null 2>&1; then
        reason="npm is not installed"
    elif ! output=$(cd "$ROOT/tests/peers" && npm ci --no-audit --no-fund --loglevel=error 2>&1); then
        reason="npm ci failed: $(printf '%s\n' "$output" | grep -m 1 . | cut -c 1-200)"
    fi
    if [ -n "$reason" ]; then
        echo "The dcmjs-dimse peer could not be installed ($reason); its tests are skipped"
        export KELDRIN_PEERS_MISSING="$reason"
    fi
}

# Configures dir and builds only the receiver; the tests and benchmarks are left to
# `test` and `bench`.
configure_and_build_receiver() {
    local dir="$1"; shift
    cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo --log-level=NOTICE "$@" &&
        cmake --build "$dir" -j "$JOBS" --target keldrin ${KELDRIN_EXTRA_TARGETS:-}
}

cmd_run() {
    install_missing
    configure_and_build_receiver "$BUILD"
    if [ ! -f "$BUILD/Keldrin.ini" ]; then
        cp "$ROOT/config/Keldrin.ini" "$BUILD/Keldrin.ini"
    fi
    # The example settings keep everything under the working directory.
    cd "$BUILD"
    exec "$BUILD/keldrin" "$@"
}

# The Debian package, built with CPack in a directory of its own (no tests, and the
# install step builds nothing beyond the receiver).
cmd_package() {
    install_missing
    local dir="${KELDRIN_PACKAGE_DIR:-$ROOT/build-package}"
    # Debian's build flags: fortified functions, stack protector, full RELRO and BIND_NOW.
    # The toolkit's condition texts are format strings from its own constant tables, so
    # the format-security error (aimed at outside input) is left out.
    local flags="DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CFLAGS_MAINT_STRIP=-Werror=format-security"
    flags+=" DEB_CXXFLAGS_MAINT_STRIP=-Werror=format-security"
    # Both programs: the window (package keldrin) and the receiver without it (keldrin-server).
    KELDRIN_EXTRA_TARGETS=keldrin-server configure_and_build_receiver "$dir" -DKELDRIN_TESTS=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
        -DCMAKE_C_FLAGS="$(env $flags dpkg-buildflags --get CFLAGS) $(env $flags dpkg-buildflags --get CPPFLAGS)" \
        -DCMAKE_CXX_FLAGS="$(env $flags dpkg-buildflags --get CXXFLAGS) $(env $flags dpkg-buildflags --get CPPFLAGS)" \
        -DCMAKE_EXE_LINKER_FLAGS="$(env $flags dpkg-buildflags --get LDFLAGS)"
    rm -f "$dir"/package/keldrin_*.deb "$dir"/package/keldrin-server_*.deb
    (cd "$dir" && cpack -G DEB >/dev/null)
    ls "$dir"/package/keldrin*_*.deb
}

# ---- test: each stage is one function that builds what it needs and runs CTest through
# run_ctest, whose counts add up to the summary line printed last. A new stage is one
# more function and one more entry in TEST_STAGES.
PASSED=0 FAILED=0 SKIPPED=0
STAGE_LINES=()

# run_ctest TITLE BUILD_DIR CTEST_ARGS...: runs the tests and counts them from CTest's
# JUnit report (a test skipped for a missing peer counts as skipped, in CI as failed).
run_ctest() {
    local title="$1" dir="$2"; shift 2
    local junit
    junit="$(cd "$dir" && pwd)/ctest-junit.xml"
    echo "== $title"
    rm -f "$junit"
    (cd "$dir" && ctest --output-on-failure --no-tests=error --output-junit "$junit" "$@") || true
    local total=0 passed=0 skipped=0 failed=1
    if [ -f "$junit" ]; then
        total=$(junit_attribute tests "$junit")
        skipped=$(( $(junit_attribute skipped "$junit") + $(junit_attribute disabled "$junit") ))
        passed=$(grep -c 'status="run"' "$junit" || true)
        failed=$(( total - passed - skipped ))
    fi
    count_stage "$title" "$passed" "$failed" "$skipped"
    if [ "$skipped" -gt 0 ]; then
        local line
        while IFS= read -r line; do STAGE_LINES+=("    skipped $line"); done < <(skip_reasons "$junit")
    fi
}

# "NAME: why" for each skipped test of a JUnit report (the first reason its output gives),
# so that a test not run for a missing peer or an unreachable mirror says so in the summary.
skip_reasons() {
    python3 - "$1" <<'PY'
import re, sys, xml.etree.ElementTree as tree
for case in tree.parse(sys.argv[1]).getroot().iter("testcase"):
    if case.find("skipped") is not None:
        reason = re.search(r"skipped '(.*)'", case.findtext("system-out") or "")
        print("%s: %s" % (case.get("name"), reason.group(1) if reason else "no reason given"))
PY
}

junit_attribute() {
    local value
    value=$(sed -n "s/^[[:space:]]*$1=\"\([0-9]*\)\".*/\1/p" "$2" | head -n 1)
    echo "${value:-0}"
}

count_stage() {
    PASSED=$((PASSED + $2)); FAILED=$((FAILED + $3)); SKIPPED=$((SKIPPED + $4))
    STAGE_LINES+=("$1: $2 passed, $3 failed, $4 skipped")
}

# A build that fails counts as one failed test of its stage.
build_stage() {
    local title="$1"; shift
    if ! configure_and_build "$@"; then
        echo "== $title: the build failed"
        count_stage "$title (build)" 0 1 0
        return 1
    fi
}

stage_tests() {
    local title="unit, window and end-to-end tests"
    build_stage "$title" "$BUILD" || return 0
    QT_QPA_PLATFORM=offscreen run_ctest "$title" "$BUILD" -j "$JOBS" -LE fuzz
}

stage_sanitizers() {
    # The window stays out of this build; the end-to-end tests run its headless receiver.
    local title="unit and end-to-end tests under AddressSanitizer and UndefinedBehaviorSanitizer"
    build_stage "$title" "$BUILD-asan" -DKELDRIN_SANITIZE=ON -DKELDRIN_GUI=OFF || return 0
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
        run_ctest "$title" "$BUILD-asan" -j "$JOBS" -L 'unit|e2e'
}

stage_thread_sanitizer() {
    # The unit tests, the concurrency tests among them, with every data race reported.
    local title="unit tests under ThreadSanitizer"
    build_stage "$title" "$BUILD-tsan" -DKELDRIN_SANITIZE_THREAD=ON -DKELDRIN_GUI=OFF || return 0
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
        run_ctest "$title" "$BUILD-tsan" -j "$JOBS" -L unit
}

stage_fuzz() {
    local title="fuzz targets, ${KELDRIN_FUZZ_SECONDS:-60} s each, in parallel"
    CC=clang CXX=clang++ build_stage "$title" "$BUILD-fuzz" -DKELDRIN_FUZZ=ON -DKELDRIN_GUI=OFF \
        -DKELDRIN_TESTS=OFF -DKELDRIN_FUZZ_SECONDS="${KELDRIN_FUZZ_SECONDS:-60}" || return 0
    run_ctest "$title" "$BUILD-fuzz" -j "$JOBS" -L fuzz
}

# Every C++ file of the tree as clang-format (the repository's .clang-format) writes it;
# a file that deviates fails the stage and is named. One test of its own in the counts.
stage_format() {
    local title="formatting (clang-format)" files=() deviating
    echo "== $title"
    mapfile -t files < <(cd "$ROOT" && find . \( -path './build*' -o -name node_modules -o -name .git \) -prune \
        -o \( -name '*.cpp' -o -name '*.h' \) -print | sort)
    if ! command -v clang-format >/dev/null 2>&1 || [ ${#files[@]} -eq 0 ]; then
        echo "clang-format is not installed, or no source files were found"
        count_stage "$title" 0 1 0
        return 0
    fi
    # clang-format fails when a file deviates: that is what is looked for, not an error
    # of the script (which would end it before the other stages and the summary).
    deviating=$(cd "$ROOT" && { clang-format --dry-run -Werror "${files[@]}" 2>&1 || true; } |
        sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error:.*/\1/p' | sort -u)
    if [ -n "$deviating" ]; then
        echo "not formatted (clang-format -i FILE puts a file right):"
        echo "$deviating"
        count_stage "$title" 0 1 0
    else
        count_stage "$title" 1 0 0
    fi
}

stage_unit() {
    local title="unit tests"
    build_stage "$title" "$BUILD" || return 0
    QT_QPA_PLATFORM=offscreen run_ctest "$title" "$BUILD" -j "$JOBS" -L unit
}

TEST_STAGES=(stage_format stage_tests stage_sanitizers stage_thread_sanitizer stage_fuzz)

# `test unit` runs the unit stage alone.
cmd_test() {
    case "${1:-}" in
        "")
            install_missing
            install_peers
            ;;
        unit)
            TEST_STAGES=(stage_unit)
            install_missing no-node
            ;;
        *) echo "usage: $0 test [unit]" >&2; exit 2 ;;
    esac
    for stage in "${TEST_STAGES[@]}"; do
        "$stage"
    done
    echo "== summary"
    printf '%s\n' "${STAGE_LINES[@]}"
    echo "$PASSED passed, $FAILED failed, $SKIPPED skipped"
    [ "$FAILED" -eq 0 ]
}

cmd_bench() {
    install_missing
    install_peers
    configure_and_build "$BUILD"
    KELDRIN_BUILD_DIR="$BUILD" "$ROOT/bench/run.sh"
}

case "${1:-}" in
    run) shift; cmd_run "$@" ;;
    package) shift; cmd_package "$@" ;;
    test) shift; cmd_test "$@" ;;
    bench) shift; cmd_bench "$@" ;;
    *) echo "usage: $0 run [--headless] | package | test [unit] | bench" >&2; exit 2 ;;
esac
