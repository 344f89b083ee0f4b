#!/usr/bin/env bash
# Names every include that goes up the layers (see "Layers" in HACKING.md) and fails if there
# is one. The build already refuses such an include in a file it compiles; this also covers
# headers that no file of their own layer includes. Usage: scripts/check_layers.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
layers=(foundation platform settings coordination engine driver)
cd "$top"
grep -rHn --include='*.h' --include='*.cc' '^#include "' "${layers[@]}" |
  awk -v order="${layers[*]}" '
    BEGIN { n = split(order, names, " "); for (i = 1; i <= n; i++) rank[names[i]] = i }
    {
      split($0, at, ":"); from = at[1]; sub(/\/.*/, "", from)
      to = $0; sub(/^[^"]*"/, "", to); sub(/\/.*/, "", to)
      if ((to in rank) && rank[to] > rank[from]) { print "upward include: " $0; bad = 1 }
    }
    END { exit bad }'
