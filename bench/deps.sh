#!/usr/bin/env bash
# Installs what the benchmark needs from Debian when it is missing. Quiet and idempotent.
# fio measures the disk's own limits; python3-matplotlib (for /usr/bin/python3) draws the chart.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec bash "$here/../scripts/deps.sh" rclone rsync time python3 tar coreutils e2fsprogs mount fio \
  python3-matplotlib
