#!/usr/bin/env bash
# Fails when a comment names a source file that is not in the tree: such a name was right once,
# and a reader following it finds nothing. A name counts as found when some file's path is that
# name or ends in "/" and that name (so "session/worker_pool.hpp" and "worker_pool.hpp" both find
# core/session/worker_pool.hpp), or when it is relative to the commenting file's folder.
# Absolute paths, globs ("*_test.cpp") and names inside string literals are not checked.
# Usage: scripts/check-named-files.sh [root]   (root defaults to the repository)
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

skip='( -name node_modules -o -name dist -o -name build -o -name .git ) -prune'
tree=$(mktemp); trap 'rm -f "$tree"' EXIT
# shellcheck disable=SC2086
find . $skip -o -type f -print | sed 's#^\./##' >"$tree"
mapfile -d '' files < <(find core service platform apps tests bench fuzz scripts cmake CMakeLists.txt $skip -o -type f \
  \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.ts' -o -name '*.vue' -o -name '*.js' \
     -o -name '*.cmake' -o -name CMakeLists.txt -o -name '*.sh' \) -print0 2>/dev/null | sort -z)
[[ ${#files[@]} -gt 0 ]] || { echo "named files: no sources under $root"; exit 1; }

awk -v tree="$tree" '
BEGIN {
  while ((getline path < tree) > 0) {
    have[path] = 1
    n = split(path, p, "/"); s = ""
    for (i = n; i >= 1; i--) { s = (s == "" ? p[i] : p[i] "/" s); tail[s] = 1 }
  }
  # Names of things that are not files of ours.
  not_ours["Node.js"] = 1
  bad = 0
}
# The folder-relative form: "a/b/../c" folded.
function folded(path,   n, p, out, i, k) {
  n = split(path, p, "/"); k = 0
  for (i = 1; i <= n; i++) {
    if (p[i] == "" || p[i] == ".") continue
    if (p[i] == "..") { if (k > 0) k--; continue }
    out[++k] = p[i]
  }
  path = ""
  for (i = 1; i <= k; i++) path = path (i > 1 ? "/" : "") out[i]
  return path
}
function check(text,   name, before, dir) {
  while (match(text, /[A-Za-z0-9_.\/-]*[A-Za-z0-9_]\.(hpp|cpp|h|cmake|sh|ts|vue|js|md|txt|json)([^A-Za-z0-9_]|$)/)) {
    name = substr(text, RSTART, RLENGTH); before = RSTART > 1 ? substr(text, RSTART - 1, 1) : ""
    text = substr(text, RSTART + RLENGTH - 1)
    sub(/[^A-Za-z0-9_]$/, "", name)
    if (before == "*" || before == "<" || name ~ /^\// || name in not_ours) continue
    sub(/^(\.\/)+/, "", name)
    if (name in tail) continue
    dir = FILENAME; sub(/[^\/]*$/, "", dir)
    if (folded(dir name) in have) continue
    printf "missing file: %s:%d names \"%s\"\n", FILENAME, FNR, name
    bad = 1
  }
}
FNR == 1 { in_block = 0; hash = (FILENAME ~ /(\.cmake|CMakeLists\.txt|\.sh)$/) }
hash {
  # A "#" that starts a comment: at the line start or after a blank, outside quotes.
  line = $0; gsub(/"([^"\\]|\\.)*"/, "\"\"", line); gsub(/\x27[^\x27]*\x27/, "\x27\x27", line)
  if (match(line, /(^|[ \t])#/)) check(substr(line, RSTART))
  next
}
{
  line = $0; text = ""
  while (line != "") {
    if (in_block) {
      e = index(line, "*/")
      if (!e) { text = text " " line; break }
      text = text " " substr(line, 1, e - 1); line = substr(line, e + 2); in_block = 0
      continue
    }
    if (!match(line, /"|\x27|`|\/\/|\/\*/)) break
    tok = substr(line, RSTART, RLENGTH); rest = substr(line, RSTART + RLENGTH)
    if (tok == "//") { text = text " " rest; break }
    if (tok == "/*") { in_block = 1; line = rest; continue }
    # A string or character literal: skip to its closing quote (or the line end).
    line = rest
    while (line != "") {
      c = substr(line, 1, 1); line = substr(line, 2)
      if (c == "\\") line = substr(line, 2)
      else if (c == tok) break
    }
  }
  if (text != "") check(text)
}
END { if (bad) exit 1; print "named files: ok" }
' "${files[@]}"
