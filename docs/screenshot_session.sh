# Sourced by the docs/make_*screenshot*.sh scripts (after `set -euo pipefail`, with the
# script's own arguments): the build to show ($1, default build), a scratch directory $work
# that goes when the script ends, with every process started into pids, and the steps
# each script takes to show the window.

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
build=${1:-$source_dir/build}
build=$(cd "$build" && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# An X server of the size given (e.g. 1024x768) on display $1 with a window manager that
# has a tray; the window's remembered state lies in $work.
start_desktop() {
    local display=$1 size=$2
    Xvfb "$display" -screen 0 "${size}x24" -nolisten tcp >"$work/xvfb.log" 2>&1 &
    pids+=($!)
    export DISPLAY=$display XDG_CONFIG_HOME=$work/config
    sleep 1
    icewm >"$work/icewm.log" 2>&1 &
    pids+=($!)
    sleep 2
}

# The copy $work/keldrin (its settings file $work/Keldrin.ini beside it), started in $work;
# its pid in keldrin.
start_keldrin() {
    (cd "$work" && exec ./keldrin >"$work/keldrin.log" 2>&1) &
    keldrin=$!
    pids+=($keldrin)
}

# Waits for a visible window of keldrin whose name starts with $1 and prints its id.
window_id() {
    local id=""
    for _ in $(seq 50); do
        id=$(xdotool search --all --onlyvisible --pid "$keldrin" --name "^$1" 2>/dev/null | head -1 || true)
        [ -n "$id" ] && break
        sleep 0.2
    done
    [ -n "$id" ] || { echo "no window '$1'" >&2; exit 1; }
    echo "$id"
}

# Accepts the Configure box the window opens with (Return) and prints the main window's id.
accept_configure() {
    local configure
    configure=$(window_id "Configure Keldrin")
    xdotool windowactivate --sync "$configure" >/dev/null 2>&1 || true
    xdotool key Return
    window_id "Keldrin, Version 3.0"
}

