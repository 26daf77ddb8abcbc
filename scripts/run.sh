#!/usr/bin/env bash
# Installs what is missing, builds the program in release mode and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTORILE_TESTS=OFF
cmake --build build/release -j "$jobs"
if [ -x build/release/apps/desktop/vantorile ]; then
  exec build/release/apps/desktop/vantorile "$@"
fi
echo "Built the libraries and benchmark programs under build/release; the desktop window is not part of this build yet."
