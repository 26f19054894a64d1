#!/usr/bin/env bash
# Store throughput of the receiver against a dcmjs-dimse storage SCP (see the .py).
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PYTHON=/usr/bin/python3
[ -x "$PYTHON" ] || PYTHON=python3
exec "$PYTHON" "$HERE/server_store_bench.py" "$@"
