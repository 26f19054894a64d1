#!/bin/bash
# Takes docs/main-window-first-look.png: the whole 1024x768 screen under Xvfb with the window
# as it first opens with the example settings (config/Keldrin.ini, only its port and BaseDir
# changed), after two senders sent at once, gdcmscu 30 images of one patient and odil 10 of
# another: one row each in the Incoming Studies grid, every column and tab in sight.
#
#   docs/make_first_look_screenshot.sh [build-dir]      (default: build)
#
# Needs what docs/make_screenshots.sh needs, and odil.
set -euo pipefail

source "$(dirname "$0")/screenshot_session.sh"
display=:$((90 + RANDOM % 100))

cp "$build/keldrin" "$work/keldrin"
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sed -e "s|^ListeningPort=.*|ListeningPort=$port|" -e "s|^BaseDir=.*|BaseDir=$work/KeldrinData|" \
    "$source_dir/config/Keldrin.ini" > "$work/Keldrin.ini"

mkdir -p "$work/first" "$work/second"
(cd "$source_dir/tests/e2e" && /usr/bin/python3 - "$work" <<'EOF'
import sys
import datasets
# (directory, kind, patient ID, name, birth date, sex, referring physician, images)
senders = [("first", "CT", "MRN004711", "Müller^Zoë", "19610704", "F",
            "Søndergård^Jörg", 30),
           ("second", "MR", "MRN008815", "Roe^Richard", "19540212", "M", "Smith^Anna", 10)]
for directory, kind, patient, name, born, sex, doctor, count in senders:
    study = datasets.generate_uid(datasets.ROOT)
    for i in range(count):
        ds = datasets.make_dataset(kind, patient_id=patient, accession="ACC%s" % patient[-4:],
                                   rows=128, columns=128, study_uid=study, number=i + 1,
                                   odd_lengths=False)
        ds.SpecificCharacterSet = "ISO_IR 100"
        ds.PatientName = name
        ds.PatientBirthDate = born
        ds.PatientSex = sex
        ds.ReferringPhysicianName = doctor
        datasets.save(ds, "%s/%s/image%03d.dcm" % (sys.argv[1], directory, i))
EOF
)

start_desktop "$display" 1024x768
start_keldrin
main=$(accept_configure)
files=()
for f in "$work"/first/*.dcm; do files+=(-i "$f"); done
# (Debian 12's gdcmscu may abort while it closes; the images are stored by then.)
gdcmscu --store --call KELDRIN --aetitle GDCMSCU "${files[@]}" 127.0.0.1 "$port" \
    >"$work/gdcmscu.log" 2>&1 &
first=$!
odil store 127.0.0.1 "$port" ODILSCU KELDRIN "$work"/second/*.dcm >"$work/odil.log" 2>&1 || true
wait "$first" || true
# The bar stands again (full and green) once nothing more arrives.
sleep 3
xdotool windowactivate --sync "$main" >/dev/null 2>&1 || true
sleep 0.5
import -window root "$here/main-window-first-look.png"
echo "screenshot written to $here/main-window-first-look.png"
