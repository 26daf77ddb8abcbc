#!/usr/bin/env bash
# Installs what is missing, builds the program in release mode (the page included) and opens
# its window.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTORILE_TESTS=OFF
cmake --build build/release -j "$jobs" --target vantorile
exec build/release/apps/desktop/vantorile "$@"
