#!/usr/bin/env bash
# Prints the slowest build steps and the sum of all step times from a ninja log.
# Usage: scripts/build-times.sh [build dir (default build/test)] [how many (default 20)]
set -euo pipefail
dir=${1:-build/test}
top=${2:-20}
log="$dir/.ninja_log"
[ -f "$log" ] || { echo "no ninja log at $log" >&2; exit 1; }
# Later lines for the same output replace earlier ones (rebuilds).
awk -v top="$top" '
  /^#/ { next }
  { dur[$4] = ($2 - $1) / 1000.0 }
  END {
    n = 0; total = 0
    for (o in dur) { total += dur[o]; n++ }
    printf "%d steps, %.0f s in all (sum of step times)\n", n, total
    cmd = "sort -rn | head -n " top
    for (o in dur) printf "%8.1f s  %s\n", dur[o], o | cmd
    close(cmd)
  }' "$log"
