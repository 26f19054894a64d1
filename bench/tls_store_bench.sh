#!/usr/bin/env bash
# Store over TLS against plain TCP, same run (see the .py).
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PYTHON=/usr/bin/python3
[ -x "$PYTHON" ] || PYTHON=python3
exec "$PYTHON" "$HERE/tls_store_bench.py" "$@"
