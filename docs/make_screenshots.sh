#!/bin/bash
# Takes the screenshots in docs/ with the real program under Xvfb: the Configure box
# shown at start, the main window's Incoming Studies and Log tabs after three images
# were sent with gdcmscu, and the About box.
#
#   docs/make_screenshots.sh [build-dir]      (default: build)
#
# Needs: xvfb, icewm (a window manager with a tray), imagemagick (import, convert),
# xdotool, libgdcm-tools (gdcmscu) and Debian's python3 with pydicom.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
build=${1:-$source_dir/build}
build=$(cd "$build" && pwd)
work=$(mktemp -d)
display=:$((90 + RANDOM % 100))
port=$((20000 + RANDOM % 20000))
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# The settings file lies beside the executable, so the program is copied.
cp "$build/keldrin" "$work/keldrin"
cat > "$work/Keldrin.ini" <<EOF
ApplicationTitle=Keldrin DICOM Receiver
AEtitle=KELDRIN
ListeningPort=$port
Debug=TRUE
Silent=FALSE
nThreads=1
BaseDir=$work/KeldrinData
ImagesDir=DicomImages
IncomingDir=Incoming
DirectoryStructure=0x00100020/0x00080060/0x00080050_0x00080020_0x00080030/0x00200011
EOF

mkdir -p "$work/images"
(cd "$source_dir/tests/e2e" && /usr/bin/python3 - "$work/images" <<'EOF'
import sys
import datasets
for i, kind in enumerate(["CT", "CT", "CT"]):
    ds = datasets.make_dataset(kind, patient_id="MRN004711", accession="ACC2002", rows=512, columns=512)
    ds.PatientName = "DOE^JANE"
    ds.PatientBirthDate = "19610704"
    ds.PatientSex = "F"
    ds.ReferringPhysicianName = "SMITH^JOHN"
    datasets.save(ds, "%s/image%d.dcm" % (sys.argv[1], i))
EOF
)

Xvfb "$display" -screen 0 1440x900x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=$display
sleep 1
icewm >"$work/icewm.log" 2>&1 &
pids+=($!)
sleep 2
"$work/keldrin" >"$work/keldrin.log" 2>&1 &
keldrin=$!
pids+=($keldrin)

window_id() {  # waits for a visible window whose name starts with $1
    local id=""
    for _ in $(seq 50); do
        id=$(xdotool search --all --onlyvisible --pid "$keldrin" --name "^$1" 2>/dev/null | head -1 || true)
        [ -n "$id" ] && break
        sleep 0.2
    done
    [ -n "$id" ] || { echo "no window '$1'" >&2; exit 1; }
    echo "$id"
}

shoot() {  # window id, output file: the window with its frame
    local id=$1 out=$2
    sleep 1  # the window manager places and frames new windows first
    eval "$(xdotool getwindowgeometry --shell "$id")"
    import -window root -crop "$((WIDTH + 10))x$((HEIGHT + 32))+$((X - 5))+$((Y - 27))" +repage "$out"
}

configure=$(window_id "Configure Keldrin")
xdotool windowactivate --sync "$configure" >/dev/null 2>&1 || true
shoot "$configure" "$here/configure-box.png"
xdotool key Return

main=$(window_id "Keldrin, Version 3.0")
gdcmscu --store --call KELDRIN --aetitle GDCMSCU \
    -i "$work/images/image0.dcm" -i "$work/images/image1.dcm" -i "$work/images/image2.dcm" \
    127.0.0.1 "$port" >"$work/gdcmscu.log" 2>&1 || true
sleep 1
xdotool windowactivate --sync "$main" >/dev/null 2>&1 || true
shoot "$main" "$here/main-window-incoming.png"
# The same, widened so that all eleven columns of row 1 show.
xdotool windowsize --sync "$main" 1380 593 >/dev/null 2>&1 || true
xdotool windowmove --sync "$main" 20 40 >/dev/null 2>&1 || true
shoot "$main" "$here/main-window-incoming-wide.png"
xdotool windowsize --sync "$main" 648 593 >/dev/null 2>&1 || true

# Log tab: click the tab itself (left of the page control, under the check box).
xdotool mousemove --window "$main" 24 192 click 1
sleep 0.5
shoot "$main" "$here/main-window-log.png"

# Help | About
xdotool key alt+h
sleep 0.5
xdotool key a
about=$(window_id "About Keldrin")
shoot "$about" "$here/about-box.png"
xdotool windowactivate --sync "$about" >/dev/null 2>&1 || true
xdotool key Return
sleep 0.5

# Leave through the close question (File | Exit); the first key may only focus.
question=""
for _ in 1 2 3 4 5; do
    xdotool windowactivate --sync "$main" >/dev/null 2>&1 || true
    xdotool key alt+f
    sleep 0.3
    xdotool key x
    sleep 1
    question=$(xdotool search --all --onlyvisible --pid "$keldrin" --name "^Keldrin DICOM Receiver" 2>/dev/null | head -1 || true)
    [ -n "$question" ] && break
done
[ -n "$question" ] || { import -window root /tmp/keldrin-close-failed.png; echo "the close question did not appear (screen in /tmp/keldrin-close-failed.png)" >&2; exit 1; }
xdotool windowactivate --sync "$question" >/dev/null 2>&1 || true
xdotool key alt+y
wait "$keldrin" || true
echo "screenshots written to $here"
