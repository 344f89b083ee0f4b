#!/usr/bin/env bash
# Builds twk. Usage: scripts/build.sh [release|sanitize|tsan]  (default release).
# The build goes to build/<kind>; prints the build directory on the last line. Every kind is
# built with warnings as errors (TWK_WERROR), so a new warning fails CI.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
case "$kind" in
  release)  flags=(-DCMAKE_BUILD_TYPE=Release) ;;
  sanitize) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTWK_SANITIZE=ON) ;;
  tsan)     flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTWK_TSAN=ON) ;;
  *) echo "usage: $0 [release|sanitize|tsan]" >&2; exit 2 ;;
esac
dir="$top/build/$kind"
cmake -S "$top" -B "$dir" -G Ninja "${flags[@]}" -DTWK_WERROR=ON >/dev/null
cmake --build "$dir" -j "$(nproc)" >&2
echo "$dir"
