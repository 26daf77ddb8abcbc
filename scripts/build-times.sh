#!/usr/bin/env bash
# Prints the slowest build steps and the sum of all step times from a ninja log; with the CPU log
# of scripts/compile-cpu.sh in the build folder, the same in CPU seconds of the compile steps.
# Usage: scripts/build-times.sh [build dir (default build/test)] [how many (default 20)]
set -euo pipefail
dir=${1:-build/test}
top=${2:-20}
log="$dir/.ninja_log"
cpu="$dir/compile_cpu.log"
[ -f "$log" ] || [ -f "$cpu" ] || { echo "no ninja log at $log" >&2; exit 1; }
if [ -f "$log" ]; then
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
fi
[ -f "$cpu" ] || exit 0
echo "compile steps in CPU seconds (user + system, from $cpu):"
awk -v top="$top" '
  { cpu[$3] = $1; wall[$3] = $2 }
  END {
    n = 0; total = 0; walls = 0
    for (o in cpu) { total += cpu[o]; walls += wall[o]; n++ }
    printf "%d compile steps, %.0f CPU s in all (%.0f s of step wall time)\n", n, total, walls
    cmd = "sort -rn | head -n " top
    for (o in cpu) printf "%8.1f s  %s\n", cpu[o], o | cmd
    close(cmd)
  }' "$cpu"
