#!/usr/bin/env bash
# System calls per stored object (see the .py).
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PYTHON=/usr/bin/python3
[ -x "$PYTHON" ] || PYTHON=python3
exec "$PYTHON" "$HERE/syscalls_bench.py" "$@"
