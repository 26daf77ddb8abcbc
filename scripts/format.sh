#!/usr/bin/env bash
# Formats the C++ sources with .clang-format; `--check` changes nothing and fails naming every
# file that differs from it.
# Usage: scripts/format.sh [--check]
set -euo pipefail
cd "$(dirname "$0")/.."
# One version, so every machine formats alike (Debian 12's).
cf=$(command -v clang-format-14 || true)
[[ -n $cf ]] || { echo "format: clang-format-14 is not installed (scripts/install-deps.sh)"; exit 1; }
export cf
mapfile -d '' files < <(git ls-files -z --cached --others --exclude-standard -- \
  'core/*.[ch]pp' 'service/*.[ch]pp' 'platform/*.[ch]pp' 'platform/*.h' 'apps/*.[ch]pp' \
  'tests/*.[ch]pp' 'bench/*.[ch]pp' 'fuzz/*.[ch]pp' | grep -zv '/node_modules/')
if [[ ${1:-} == --check ]]; then
  mapfile -t off < <(printf '%s\0' "${files[@]}" | xargs -0 -r -P "$(nproc)" -I{} \
    sh -c '"$cf" --dry-run -Werror "$1" >/dev/null 2>&1 || echo "$1"' _ {} | sort)
  if ((${#off[@]})); then
    printf 'format: %d file(s) differ from .clang-format (run scripts/format.sh):\n' "${#off[@]}"
    printf '  %s\n' "${off[@]}"
    exit 1
  fi
  echo "format: ok (${#files[@]} files)"
else
  printf '%s\0' "${files[@]}" | xargs -0 -r -P "$(nproc)" -n 20 "$cf" -i
fi
