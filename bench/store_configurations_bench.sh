#!/usr/bin/env bash
# The receiver with the absent, the example and the quiet settings side by side (see the .py).
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PYTHON=/usr/bin/python3
[ -x "$PYTHON" ] || PYTHON=python3
exec "$PYTHON" "$HERE/store_configurations_bench.py" "$@"
