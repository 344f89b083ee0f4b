#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz with clang (libFuzzer, address and undefined-behaviour
# sanitizers) into build/fuzz and runs each for a bounded time over its seed corpus
# (tests/fuzz/corpus/<target>) and what earlier runs found (build/fuzz/corpus/<target>).
# Fails when a target crashes, leaks, breaks one of its invariants or takes too long on one
# input; the input is kept as build/fuzz/artifacts/<target>-*. Usage: scripts/fuzz.sh [target...]
# (default all); FUZZ_SECONDS (default 15) is the time per target.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-15}
dir="$top/build/fuzz"
bash "$top/scripts/deps.sh"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(ls "$top"/tests/fuzz/*_fuzz.cc | xargs -n 1 basename | sed 's/\.cc$//')
fi
# Longest input per target: large enough for every form the parser knows, small enough that
# one input runs in well under a second.
max_len() {
  case "$1" in
    settings_fuzz) echo 8192 ;;
    filter_fuzz) echo 2048 ;;
    verify_info_fuzz) echo 600 ;;  # a record is at most 512 bytes
    test_text_fuzz) echo 256 ;;
    limits_fuzz) echo 256 ;;
    *) echo 4096 ;;
  esac
}

CC=clang CXX=clang++ cmake -S "$top" -B "$dir" -G Ninja -DTWK_FUZZ=ON -DTWK_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g" -DTWK_WERROR=ON >/dev/null
build_args=()
for t in "${targets[@]}"; do build_args+=(--target "$t"); done
cmake --build "$dir" -j "$(nproc)" "${build_args[@]}" >&2

# The targets' temporary files go to a directory of this run, removed at its end; on a RAM
# file system when there is one, where the settings target's saves cost no disk flushes.
scratch=/tmp
if [ -d /dev/shm ] && [ -w /dev/shm ]; then scratch=/dev/shm; fi
TMPDIR=$(mktemp -d "$scratch/twk-fuzz-run.XXXXXX")
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT
status=0
total=0
SECONDS=0
mkdir -p "$dir/artifacts"
for t in "${targets[@]}"; do
  mkdir -p "$dir/corpus/$t"
  echo "-- $t (${seconds} s)"
  log="$dir/$t.log"
  if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$dir/$t" -max_total_time="$seconds" -max_len="$(max_len "$t")" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/artifacts/$t-" \
      "$dir/corpus/$t" "$top/tests/fuzz/corpus/$t" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "   ${runs:-0} executions"
    total=$((total + ${runs:-0}))
  else
    status=1
    tail -n 60 "$log"
    echo "-- $t FAILED (log: $log)"
  fi
done
echo "-- fuzzing: $total executions of ${#targets[@]} targets in ${SECONDS} s"
exit $status
