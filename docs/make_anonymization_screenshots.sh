#!/bin/bash
# Takes the pictures of the three anonymisation tabs in docs/ (fields, database with a
# translated identifier, debug grid) from the window test on the offscreen platform:
#
#   docs/make_anonymization_screenshots.sh [build-dir]      (default: build)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$(dirname "$here")/build}
KELDRIN_SCREENSHOT_DIR=$here QT_QPA_PLATFORM=offscreen "$build/gui_anonymization_test" screenshots
echo "screenshots written to $here"
