#!/usr/bin/env bash
# Peak resident memory of the receiver for one 32767 x 16384 image of 1 GB (see the .py).
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PYTHON=/usr/bin/python3
[ -x "$PYTHON" ] || PYTHON=python3
exec "$PYTHON" "$HERE/huge_image_bench.py" "$@"
