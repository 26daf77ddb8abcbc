#!/usr/bin/env bash
# The named-files check passes on the tree and fails on a comment naming a file that is not there.
set -euo pipefail
script="$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-named-files.sh"
bash "$script"

tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/core/net" "$tmp/core/async" "$tmp/apps/desktop/ui/src" "$tmp/scripts"
touch "$tmp/core/net/frame.hpp" "$tmp/core/async/select.hpp" "$tmp/apps/desktop/ui/src/protocol.ts"
expect_missing() {  # expect_missing <file> <line text> <name>: that comment must be refused
  printf '%s\n' "$2" > "$tmp/$1"
  if out=$(bash "$script" "$tmp"); then echo "not refused: $1: $2"; exit 1; fi
  grep -qF "missing file: $1:1 names \"$3\"" <<<"$out" || { echo "unexpected output: $out"; exit 1; }
  rm "$tmp/$1"
}
expect_missing core/net/x.hpp '// the waits of core/select.hpp' core/select.hpp
expect_missing core/net/x.cpp 'int a; /* see net/tls_stream.hpp */' net/tls_stream.hpp
expect_missing core/net/x.cpp '  // gone.hpp' gone.hpp
expect_missing scripts/x.sh 'echo hi  # from old_step.sh' old_step.sh
expect_missing apps/desktop/ui/src/x.ts 'const a = 1 // see ../bridge/protocol.ts' ../bridge/protocol.ts
# names that are there, relative to the folder, in strings, absolute or globs pass
cat > "$tmp/core/net/x.cpp" <<'SRC'
// frame.hpp, net/frame.hpp, core/async/select.hpp and ../async/select.hpp are there.
/* a block comment naming
   core/net/frame.hpp over two lines */
const char* a = "not a comment // missing.hpp";
const char* b = "file:///tmp/a%20b.txt"; char c = '"';  // and /tmp/elsewhere.txt, every *_test.cpp
SRC
printf 'const p = "../../src/protocol.ts" // ./protocol.ts\n' > "$tmp/apps/desktop/ui/src/y.ts"
printf 'x="# gone.sh"  # Node.js\n' > "$tmp/scripts/y.sh"
bash "$script" "$tmp" >/dev/null
echo "check-named-files: ok"
