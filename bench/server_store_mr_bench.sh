#!/usr/bin/env bash
# Store throughput with many small objects: 2000 MR images of 64 x 64 (see
# server_store_bench.py).
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PYTHON=/usr/bin/python3
[ -x "$PYTHON" ] || PYTHON=python3
KELDRIN_BENCH_KIND=MR exec "$PYTHON" "$HERE/server_store_bench.py" "$@"
