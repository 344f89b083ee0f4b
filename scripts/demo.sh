#!/usr/bin/env bash
# Installs what is missing, builds twk and runs it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/deps.sh"
dir=$(bash "$top/scripts/build.sh" release 2>/dev/null | tail -n 1)
"$dir/twk" "$@"
