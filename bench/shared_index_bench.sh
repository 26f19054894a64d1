#!/usr/bin/env bash
# The shared index in PostgreSQL against SQLite: rows per second with two instances
# storing at once, and the study-level C-FIND time over 100,000 rows (see the .py).
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PYTHON=/usr/bin/python3
[ -x "$PYTHON" ] || PYTHON=python3
exec "$PYTHON" "$HERE/shared_index_bench.py" "$@"
