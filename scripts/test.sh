#!/usr/bin/env bash
# Installs what is missing, builds twk twice (release, then with address and undefined-behaviour
# sanitizers) and runs every test in both builds.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/deps.sh"
status=0
for kind in release sanitize; do
  echo "== $kind build"
  dir=$(bash "$top/scripts/build.sh" "$kind" | tail -n 1)
  echo "== $kind tests"
  ( cd "$dir" && ctest --output-on-failure -j "$(nproc)" --timeout 600 ) || status=1
done
exit $status
