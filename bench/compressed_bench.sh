#!/usr/bin/env bash
# Previews of compressed images: time per image, and receive time with the previews in the
# background against the same images uncompressed (see the .py).
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PYTHON=/usr/bin/python3
[ -x "$PYTHON" ] || PYTHON=python3
exec "$PYTHON" "$HERE/compressed_bench.py" "$@"
