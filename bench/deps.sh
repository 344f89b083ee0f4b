#!/usr/bin/env bash
# Installs what the benchmark needs from Debian when it is missing. Quiet and idempotent.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec bash "$here/../scripts/deps.sh" rclone rsync time python3 tar coreutils e2fsprogs mount
