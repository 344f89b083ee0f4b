#!/usr/bin/env bash
# One command for the benchmark: installs what is missing, then runs bench/run.py with the
# given options (default: the quick scale). Run as root so the page cache can be dropped.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bash "$here/deps.sh"
py=/usr/bin/python3
[ -x "$py" ] || py=python3
exec "$py" "$here/run.py" "$@"
