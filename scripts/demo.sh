#!/usr/bin/env bash
# Installs what is missing, builds twk and runs it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/deps.sh"
dir=$(bash "$top/scripts/build.sh" release 2>/dev/null | tail -n 1)
if [ $# -gt 0 ]; then
  exec "$dir/twk" "$@"
fi
# A real job: a small generated tree (nested directories, files of a few sizes, a link) is
# copied into a fresh directory, then copied again, which finds nothing to do. Settings, the
# main log and the per-job file logs are kept next to the program, in the build directory.
work=$(mktemp -d)
mkdir -p "$work/demo/docs/old" "$work/demo/media"
for i in $(seq 1 200); do printf 'note %d\n' "$i" > "$work/demo/docs/note$i.txt"; done
head -c 20000000 /dev/urandom > "$work/demo/media/clip.bin"
head -c 300000 /dev/urandom > "$work/demo/docs/old/archive.bin"
ln -s docs/note1.txt "$work/demo/latest"
"$dir/twk" --cmd=diff "$work/demo" --to="$work/copy/"
"$dir/twk" --cmd=diff "$work/demo" --to="$work/copy/"
echo "The copy is in $work/copy/demo"
