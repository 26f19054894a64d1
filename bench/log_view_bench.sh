#!/usr/bin/env bash
# Reception time with the window's Log tab on screen, its grid tab, and headless (see the .py).
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PYTHON=/usr/bin/python3
[ -x "$PYTHON" ] || PYTHON=python3
exec "$PYTHON" "$HERE/log_view_bench.py" "$@"
