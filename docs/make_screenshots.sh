#!/bin/bash
# Takes the screenshots in docs/ with the real program under Xvfb, on a 1024x768 and on a
# 1920x1080 screen: the main window filling the screen, its Incoming Studies and Log tabs
# while gdcmscu sends a series of images (names in ISO 8859-1, ISO_IR 100); on the small
# screen also the Configure box shown at start and the About box.
#
#   docs/make_screenshots.sh [build-dir]      (default: build)
#
# Needs: xvfb, icewm (a window manager with a tray), imagemagick (import), xdotool,
# libgdcm-tools (gdcmscu) and Debian's python3 with pydicom.
set -euo pipefail

source "$(dirname "$0")/screenshot_session.sh"

# The settings file lies beside the executable, so the program is copied.
cp "$build/keldrin" "$work/keldrin"
mkdir -p "$work/images"
(cd "$source_dir/tests/e2e" && /usr/bin/python3 - "$work/images" <<'EOF2'
import sys
import datasets
study = datasets.generate_uid(datasets.ROOT)
for i in range(400):
    ds = datasets.make_dataset("MR", patient_id="MRN004711", accession="ACC2002", rows=256,
                               columns=256, study_uid=study, number=i + 1)
    ds.SpecificCharacterSet = "ISO_IR 100"
    ds.PatientName = "Müller^Zoë"
    ds.PatientBirthDate = "19610704"
    ds.PatientSex = "F"
    ds.ReferringPhysicianName = "Søndergård^Jörg"
    datasets.save(ds, "%s/image%03d.dcm" % (sys.argv[1], i))
EOF2
)

run_at() {  # screen size WxH, name suffix of the pictures, "dialogs" to take those too
    local size=$1 suffix=$2 dialogs=${3:-}
    local display=:$((90 + RANDOM % 100))
    local port
    port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("", 0)); print(s.getsockname()[1])')
    cat > "$work/Keldrin.ini" <<EOF2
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
OpenImagesFolderMenu=TRUE
ShowFreeSpace=TRUE
DesktopNotifications=TRUE
AssociationSummary=TRUE
FitWindowToGrid=TRUE
BusyIndicator=TRUE
EOF2
    start_desktop "$display" "$size"
    start_keldrin

    configure=$(window_id "Configure Keldrin")
    xdotool windowactivate --sync "$configure" >/dev/null 2>&1 || true
    [ -n "$dialogs" ] && shoot "$configure" "$here/configure-box.png"
    xdotool key Return

    main=$(window_id "Keldrin, Version 3.0")
    # The window filling the screen, as one keeps it open all day.
    # (above the window manager's task bar, so that the status line shows).
    xdotool windowsize --sync "$main" "${size%x*}" "$((${size#*x} - 30))" >/dev/null 2>&1 || true
    xdotool windowmove --sync "$main" 0 0 >/dev/null 2>&1 || true
    # A first study, then a long series that is still arriving when the pictures are taken.
    gdcmscu --store --call KELDRIN --aetitle GDCMSCU -i "$work/images/image000.dcm" \
        127.0.0.1 "$port" >"$work/gdcmscu.log" 2>&1 || true
    local files=()
    for f in "$work"/images/image*.dcm; do files+=(-i "$f"); done
    gdcmscu --store --call KELDRIN --aetitle GDCMSCU "${files[@]}" 127.0.0.1 "$port" \
        >>"$work/gdcmscu.log" 2>&1 &
    local sender=$!
    sleep 0.5
    # Log tab while the series arrives: click the tab itself (left of the page
    # control, under the check box).
    xdotool windowactivate --sync "$main" >/dev/null 2>&1 || true
    xdotool mousemove --window "$main" 24 192 click 1
    sleep 0.3
    screen "$here/main-window-log$suffix.png"
    # The grid once the series is in: the last image's values, names in Unicode.
    wait "$sender" || true
    xdotool mousemove --window "$main" 110 192 click 1
    sleep 1
    screen "$here/main-window-incoming$suffix.png"

    if [ -n "$dialogs" ]; then
        xdotool key alt+h
        sleep 0.5
        xdotool key a
        about=$(window_id "About Keldrin")
        shoot "$about" "$here/about-box.png"
        xdotool windowactivate --sync "$about" >/dev/null 2>&1 || true
        xdotool key Return
        sleep 0.5
    fi

    # Leave through the close question (Ctrl+Q); the first key may only focus.
    question=""
    for _ in 1 2 3 4 5; do
        xdotool windowactivate --sync "$main" >/dev/null 2>&1 || true
        xdotool key ctrl+q
        sleep 1
        question=$(xdotool search --all --onlyvisible --pid "$keldrin" --name "^Keldrin DICOM Receiver" 2>/dev/null | head -1 || true)
        [ -n "$question" ] && break
    done
    [ -n "$question" ] || { import -window root /tmp/keldrin-close-failed.png; echo "the close question did not appear (screen in /tmp/keldrin-close-failed.png)" >&2; exit 1; }
    xdotool windowactivate --sync "$question" >/dev/null 2>&1 || true
    xdotool key alt+y
    wait "$keldrin" || true
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    pids=()
    sleep 1
}

shoot() {  # window id, output file: the window with its frame
    local id=$1 out=$2
    sleep 1  # the window manager places and frames new windows first
    eval "$(xdotool getwindowgeometry --shell "$id")"
    import -window root -crop "$((WIDTH + 10))x$((HEIGHT + 32))+$((X - 5))+$((Y - 27))" +repage "$out"
}

screen() {  # output file: the whole screen
    import -window root "$1"
}

run_at 1024x768 "" dialogs
run_at 1920x1080 "-1920x1080"
rm -f "$here/main-window-incoming-wide.png"
echo "screenshots written to $here"
