#!/usr/bin/env bash
# Compiler launcher that notes each compile step's CPU seconds (user + system), its wall seconds
# and its output in compile_cpu.log of the build folder. On a busy machine the ninja log's wall
# times grow with the load; the CPU seconds stay close to the step's own cost.
# Use: cmake ... -DCMAKE_CXX_COMPILER_LAUNCHER=/path/to/scripts/compile-cpu.sh
out=unknown
prev=
for a in "$@"; do
  [ "$prev" = "-o" ] && out=$a
  prev=$a
done
export LC_NUMERIC=C
TIMEFORMAT='%U %S %R'
times_file=$(mktemp)
{ time "$@" 2>&3; } 3>&2 2>"$times_file"
rc=$?
read -r user sys wall < "$times_file"
rm -f "$times_file"
awk -v u="$user" -v s="$sys" -v w="$wall" -v o="$out" 'BEGIN { printf "%.2f %.2f %s\n", u + s, w, o }' \
  >> "${VANTORILE_CPU_LOG:-compile_cpu.log}"
exit $rc
