#!/usr/bin/env bash
# Builds twk. Usage: scripts/build.sh [release|sanitize|tsan] [target...]  (default release,
# every target). The build goes to build/<kind>; prints the build directory on the last line.
# Every kind is built with warnings as errors (TWK_WERROR), so a new warning fails CI. The
# sanitizer kinds are optimised lightly and carry line tables only: enough for a sanitizer's
# report to name file and line, at a fraction of the compile and link time of full debug data.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
shift || true
checked=(-O1 -g1 -DNDEBUG)
case "$kind" in
  release)  flags=(-DCMAKE_BUILD_TYPE=Release) ;;
  sanitize) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=${checked[*]}" -DTWK_SANITIZE=ON) ;;
  tsan)     flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=${checked[*]}" -DTWK_TSAN=ON) ;;
  *) echo "usage: $0 [release|sanitize|tsan]" >&2; exit 2 ;;
esac
dir="$top/build/$kind"
cmake -S "$top" -B "$dir" -G Ninja "${flags[@]}" -DTWK_WERROR=ON >/dev/null
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build "$dir" -j "$(nproc)" "${targets[@]}" >&2
echo "$dir"
