#!/usr/bin/env bash
# Installs what is missing, checks that no include goes up the layers, builds twk three times and
# runs the tests: every test in the release build and in a build with address and
# undefined-behaviour sanitizers, then the tests that run the job's threads (engine and
# end-to-end jobs) in a build with the thread sanitizer, where any data race fails the test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/deps.sh"
status=0
echo "== layers"
bash "$top/scripts/check_layers.sh" || status=1
for kind in release sanitize; do
  echo "== $kind build"
  dir=$(bash "$top/scripts/build.sh" "$kind" | tail -n 1)
  echo "== $kind tests"
  ( cd "$dir" && ctest --output-on-failure -j "$(nproc)" --timeout 600 ) || status=1
done
echo "== tsan build (the program and the test binaries of threaded suites)"
suites='Lifecycle|ThrottleTest|Registration|Ring|ReadSide|WriteSide|OpenBatch|CondVar|NotifyQueue|Registry|JobTest|SafetyTest|DriverSafety|WriteSafety|CaseInsensitive|DeleteTest|MoveTest|TestWriteTest'
mapfile -t threaded_binaries < <(grep -lE "^(TEST|TEST_F|TEST_P)\(($suites)[A-Za-z]*," "$top"/tests/*_test.cc |
                                  xargs -n 1 basename | sed 's/\.cc$//')
dir=$(bash "$top/scripts/build.sh" tsan twk "${threaded_binaries[@]}" | tail -n 1)
echo "== tsan tests (threads of a job)"
( cd "$dir" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --output-on-failure -j "$(nproc)" --timeout 600 -R "^(Volumes/)?($suites)" ) || status=1
echo "== fuzz (bounded)"
bash "$top/scripts/fuzz.sh" || status=1
exit $status
