#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer after the page's own install and build, runs every test, then the
# browser suites against the program just built, with the fuzz targets beside them (built beside
# the ctest run).
# Prints the wall time of each step, so a slow one shows when it appears.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc 2>/dev/null || echo 2)
times=()
tick=$(getconf CLK_TCK)
# CPU seconds (user + system) of this script's finished children so far: cutime + cstime of
# /proc/<pid>/stat, counted after the command name, which is in parentheses.
children_cpu() {
  sed 's/^.*) //' "/proc/$$/stat" | awk -v tick="$tick" '{ printf "%d", ($14 + $15) / tick }'
}
step() {
  local name=$1 start=$SECONDS cpu
  shift
  echo "== $name"
  cpu=$(children_cpu)
  "$@"
  times+=("$(printf '%6ds %7ds  %s' $((SECONDS - start)) $(($(children_cpu) - cpu)) "$name")")
}
summary() {
  echo "== step times (wall, CPU user + system)"
  printf '%s\n' "${times[@]}"
}
trap summary EXIT
# The waiting-bound steps (the tests) leave cores idle; CPU-bound work that needs nothing from them
# runs beside them: `beside <name> <command…>` starts it with its output kept in build/<name>.log,
# `step <name> joined <name>` waits for it, prints that output and fails as it failed. Its CPU is
# counted in the joined step, whose wall time is only what was left to wait for.
declare -A beside_pid beside_start
beside() {
  local name=$1
  shift
  mkdir -p "$root/build"
  beside_start[$name]=$SECONDS
  "$@" >"$root/build/$name.log" 2>&1 &
  beside_pid[$name]=$!
}
joined() {
  local name=$1 rc=0
  wait "${beside_pid[$name]}" || rc=$?
  cat "$root/build/$name.log"
  echo "== $name ran $((SECONDS - ${beside_start[$name]})) s in all"
  return "$rc"
}

step deps bash scripts/install-deps.sh
# The C++ format first: it fails in seconds, naming the files.
step format bash scripts/format.sh --check

# The page first: its install, build and unit tests fail fast, before the long native build.
# (Beside the browser suites, the unit tests took eight times as long: they are CPU-bound.)
cd "$root/apps/desktop/ui"
step "page install" npm ci --no-audit --no-fund --loglevel=error
step "page build" npm run build
step "page tests" npm test
cd "$root"

# -O0 -g1: the sanitizers cost the same at run time for our waiting-bound tests, and the
# compile takes half as long as at -O1 with full debug info; -g1 still gives file:line traces.
# The page just built is the one embedded, not built a second time.
# The test programs compile a few sources per step (unity build): they share the headers and
# the templates they instantiate alike.
# Each compile step's CPU seconds go to build/test/compile_cpu.log (shown after the build).
# The benchmark programs are left out of the main build: they compile beside the test run.
step configure cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVANTORILE_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DVANTORILE_UNITY=ON -DVANTORILE_PAGE_DIST="$root/apps/desktop/ui/dist" \
  -DCMAKE_CXX_COMPILER_LAUNCHER="$root/scripts/compile-cpu.sh" -DVANTORILE_BENCH_OUT_OF_ALL=ON -DVANTORILE_WERROR=ON
step build cmake --build build/test -j "$jobs"
bash scripts/build-times.sh build/test 10
half=$(((jobs + 1) / 2))
# At low priority: the tests beside them come first, these take what the tests leave idle.
# The fuzz targets (built with clang) build here too; they run later, beside the browser suites.
beside benches nice -n 10 cmake --build build/test --target benches -j "$half"
beside fuzz-build env FUZZ_BUILD_JOBS="$half" nice -n 10 bash scripts/fuzz.sh --build-only

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
step ctest ctest --test-dir build/test --output-on-failure -j "$jobs" --output-log build/test/ctest.log
# Per test program: the sum of its tests' times (tests are named "<program>:<case>").
awk '/Test +#[0-9]+: / && / sec$/ {
       name = $0; sub(/^.*Test +#[0-9]+: /, "", name); sub(/[: ].*$/, "", name)
       sum[name] += $(NF - 1); n[name]++ }
     END { for (p in sum) printf "%8.1f s  %s (%d tests)\n", sum[p], p, n[p] }' build/test/ctest.log | sort -rn

step benches joined benches
step "fuzz build" joined fuzz-build

# Each fuzz target on its seed corpus (FUZZ_SECONDS each, 30 by default) beside the browser
# suites, on half the cores: the browsers keep about three quarters of the CPU busy, so at low
# priority the fuzz targets got almost none of it (a hundredth of their executions); at normal
# priority, one at a time per two cores, they take the rest and a little of the suites' share.
beside fuzz env FUZZ_JOBS="$half" bash scripts/fuzz.sh --run-only

# The browser suites drive the program just built (headless, over its loopback test transport).
cd "$root/apps/desktop/ui"
export VANTORILE_PROGRAM="$root/build/test/apps/desktop/vantorile"
step "page browser tests" npm run e2e
cd "$root"
step fuzz joined fuzz
