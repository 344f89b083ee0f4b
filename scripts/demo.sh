#!/usr/bin/env bash
# Installs what is missing, builds twk and runs it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/deps.sh"
dir=$(bash "$top/scripts/build.sh" release 2>/dev/null | tail -n 1)
if [ $# -gt 0 ]; then
  exec "$dir/twk" "$@"
fi
# A real job: copy the README into a fresh directory. Settings and the main log are kept next
# to the program, in the build directory.
dst=$(mktemp -d)
"$dir/twk" --cmd=diff -- "$top/README.md" --to="$dst/" || true
