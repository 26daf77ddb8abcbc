#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and runs each on its seed corpus for
# FUZZ_SECONDS (30 by default), new inputs going to a scratch folder so the seeds stay as they are.
# Without clang it says so and ends successfully. A crash or a property violation fails it.
#   scripts/fuzz.sh [--build-only | --run-only] [target ...]      (default: every target)
# --build-only and --run-only split the two, so the build can go where the CPU is idle earlier.
set -euo pipefail
cd "$(dirname "$0")/.."

clangxx=${FUZZ_CXX:-}
if [[ -z $clangxx ]]; then
  for c in clang++-14 clang++; do
    if command -v "$c" >/dev/null 2>&1; then clangxx=$(command -v "$c"); break; fi
  done
fi
if [[ -z $clangxx ]]; then
  echo "fuzz: no clang++ found; skipping the fuzz targets"
  exit 0
fi
clangc=${clangxx/clang++/clang}
seconds=${FUZZ_SECONDS:-30}
jobs=${FUZZ_BUILD_JOBS:-$(nproc 2>/dev/null || echo 2)}

# target:corpus:dictionary
all=(
  json_record_fuzz:json_record:fuzz/json.dict
  frames_fuzz:frames:fuzz/json.dict
  discovery_packet_fuzz:discovery_packet:fuzz/json.dict
  handshake_fuzz:handshake:fuzz/json.dict
  envelope_fuzz:envelope:fuzz/json.dict
  pairing_fuzz:pairing:
  stored_payload_fuzz:stored_payload:
  manifest_file_fuzz:manifest_file:
)
phase=both
case ${1:-} in
  --build-only) phase=build; shift ;;
  --run-only) phase=run; shift ;;
esac
wanted=("$@")

# -O1 with line tables only: what libFuzzer builds usually take; the compile costs about a fifth
# less than -O2 -g, and a report still names file and line.
opt="-O1 -gline-tables-only -DNDEBUG"
if [[ $phase != run ]]; then
  cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER="$clangc" \
    -DCMAKE_CXX_COMPILER="$clangxx" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$opt" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$opt" \
    -DVANTORILE_FUZZ=ON -DVANTORILE_TESTS=OFF -DVANTORILE_BENCH=OFF >/dev/null
  cmake --build build/fuzz --target fuzz_targets -j "$jobs"
fi
[[ $phase == build ]] && exit 0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The targets run side by side, FUZZ_JOBS at once (as many as there are cores by default); each
# keeps its own log. Each runs its full FUZZ_SECONDS, so this part takes (targets / FUZZ_JOBS) x
# FUZZ_SECONDS however fast the machine is: 8 targets at 2 jobs and 30 s are 120 s.
slots=${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}
run_one() {
  local target=$1 corpus=$2 dict=$3
  mkdir -p "$work/$target"
  local args=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/$target-")
  [[ -n $dict ]] && args+=(-dict="$dict")
  if build/fuzz/fuzz/"$target" "${args[@]}" "$work/$target" "fuzz/corpus/$corpus" >"$work/$target.log" 2>&1; then
    echo ok >"$work/$target.rc"
  else
    echo failed >"$work/$target.rc"
  fi
}
ran=()
for entry in "${all[@]}"; do
  IFS=: read -r target corpus dict <<<"$entry"
  if ((${#wanted[@]})) && [[ ! " ${wanted[*]} " == *" $target "* ]]; then continue; fi
  while (($(jobs -rp | wc -l) >= slots)); do wait -n || true; done
  echo "== fuzz $target (${seconds}s, seeds fuzz/corpus/$corpus)"
  run_one "$target" "$corpus" "$dict" &
  ran+=("$target")
done
wait
failed=0
for target in "${ran[@]}"; do
  if [[ $(cat "$work/$target.rc" 2>/dev/null) != ok ]]; then
    tail -n 60 "$work/$target.log"
    mkdir -p build/fuzz/artifacts
    cp "$work/$target"-* build/fuzz/artifacts/ 2>/dev/null || true
    echo "fuzz: $target failed; the input is kept in build/fuzz/artifacts"
    failed=1
  else
    echo "== $target"
    grep -E '^#[0-9]+[[:space:]]+DONE|^stat::number_of_executed_units' "$work/$target.log" | tail -n 2
  fi
done
exit "$failed"
