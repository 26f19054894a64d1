#!/bin/bash
# Takes docs/main-window-stored-studies.png with the real program under Xvfb on a
# 1024x768 screen: three studies of two patients sent with gdcmscu to a receiver that
# keeps the index (StudyIndex=TRUE), the Stored Studies tab shown with the first study
# (three series of a CT) selected and its thumbnail strip under the list.
#
#   docs/make_stored_studies_screenshot.sh [build-dir]      (default: build)
#
# Needs what docs/make_screenshots.sh needs.
set -euo pipefail

source "$(dirname "$0")/screenshot_session.sh"
display=:$((90 + RANDOM % 100))
port=$((20000 + RANDOM % 20000))

cp "$build/keldrin" "$work/keldrin"
cat > "$work/Keldrin.ini" <<EOF
ApplicationTitle=Keldrin DICOM Receiver
AEtitle=KELDRIN
ListeningPort=$port
Debug=FALSE
BaseDir=$work/KeldrinData
ImagesDir=DicomImages
IncomingDir=Incoming
DirectoryStructure=0x00100020/0x00080060/0x00080050_0x00080020_0x00080030/0x00200011
StudyIndex=TRUE
EOF

mkdir -p "$work/images"
(cd "$source_dir/tests/e2e" && /usr/bin/python3 - "$work/images" <<'EOF'
import sys
from pydicom.uid import generate_uid
import datasets
import numpy as np
# (patient, name, date, kind, images per series); the last study is sent last, so it is
# the newest and the first row.
studies = [("MRN004711", "DOE^JANE", "20240212", "MR", [2]),
           ("MRN008815", "ROE^RICHARD", "20240301", "CR", [1]),
           ("MRN004711", "DOE^JANE", "20240105", "CT", [3, 2, 4])]
n = 0
for patient, name, date, kind, counts in studies:
    study = generate_uid(datasets.ROOT)
    for number, count in enumerate(counts, 1):
        series = generate_uid(datasets.ROOT)
        for i in range(count):
            ds = datasets.make_dataset(kind, patient_id=patient, study_uid=study, series=number,
                                       number=i + 1, accession="ACC%d" % n, rows=128,
                                       columns=128, odd_lengths=False)
            ds.PatientName = name
            ds.StudyDate = date
            ds.SeriesInstanceUID = series
            # A disc whose rings differ per series and image: thumbnails worth a look.
            y, x = np.mgrid[0:128, 0:128]
            r = np.hypot(x - 64, y - 64) / 64
            rings = 2 + number * 2 + i
            ds.PixelData = np.where(r < 0.9, 2000 + 1500 * np.cos(r * rings * np.pi), 0
                                    ).astype(np.uint16).tobytes()
            datasets.save(ds, "%s/image%02d.dcm" % (sys.argv[1], n))
            n += 1
EOF
)

start_desktop "$display" 1024x768
start_keldrin
main=$(accept_configure)
for f in "$work"/images/*.dcm; do
    # (Debian 12's gdcmscu may abort while it closes; the image is stored by then.)
    gdcmscu --store --call KELDRIN --aetitle GDCMSCU -i "$f" 127.0.0.1 "$port" >>"$work/gdcmscu.log" 2>&1 || true
done
sleep 2
xdotool windowactivate --sync "$main" >/dev/null 2>&1 || true
xdotool windowsize --sync "$main" 1000 700 >/dev/null 2>&1 || true
xdotool windowmove --sync "$main" 5 27 >/dev/null 2>&1 || true
sleep 0.5
# The Stored Studies tab, right of the Incoming Studies tab (shown at start), then its
# first study.
xdotool mousemove --window "$main" 232 192 click 1
sleep 1
xdotool mousemove --window "$main" 120 276 click 1
sleep 1.5
eval "$(xdotool getwindowgeometry --shell "$main")"
import -window root -crop "$((WIDTH + 10))x$((HEIGHT + 32))+$((X - 5))+$((Y - 27))" +repage \
    "$here/main-window-stored-studies.png"
echo "screenshot written to $here/main-window-stored-studies.png"
