#!/usr/bin/env bash
# Installs the Debian packages twk needs to build and test (or, given as arguments, those
# packages instead); quiet when all are present.
set -euo pipefail
packages=(g++ cmake ninja-build pkg-config make
          liburing-dev libxxhash-dev libssl-dev libcurl4-openssl-dev libgtest-dev libgmock-dev
          e2fsprogs xfsprogs btrfs-progs dosfstools exfatprogs exfat-fuse rsync time strace xxhash
          clang libclang-rt-dev llvm)
[ $# -gt 0 ] && packages=("$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "twk needs these Debian packages; run as root to install them: ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
