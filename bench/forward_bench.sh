#!/usr/bin/env bash
# Receiving while forwarding: receive time of 200 CT with one destination forwarding at the
# same time, and with one destination down, against no forwarding (see the .py).
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PYTHON=/usr/bin/python3
[ -x "$PYTHON" ] || PYTHON=python3
exec "$PYTHON" "$HERE/forward_bench.py" "$@"
