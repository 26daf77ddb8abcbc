#!/usr/bin/env bash
# The layer check passes on the tree and fails on planted wrong includes.
set -euo pipefail
script="$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-layers.sh"
bash "$script"

tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
plant() {  # plant <file> <include>: a one-file tree that must fail
  rm -rf "$tmp"/*; mkdir -p "$tmp/$(dirname "$1")" "$tmp/core/base"
  echo '#pragma once' > "$tmp/core/base/error.hpp"
  printf '#pragma once\n#include "%s"\n' "$2" > "$tmp/$1"
  if out=$(bash "$script" "$tmp"); then echo "not refused: $1 -> $2"; exit 1; fi
  grep -q "layer violation: $1 includes \"$2\"" <<<"$out" || { echo "unexpected output: $out"; exit 1; }
}
plant core/base/error2.hpp core/session/session_manager.hpp
plant core/wire/x.hpp core/db/database.hpp
plant core/net/x.hpp service/app/app_service.hpp
plant service/transfer/x.hpp service/engine/slot_dialer.hpp
plant service/base/x.hpp service/transfer/transfer_ctx.hpp
# outgoing and incoming are one rank: neither includes the other
plant service/outgoing/x.cpp service/incoming/file_receive.hpp
plant service/incoming/x.hpp service/outgoing/send_loop.hpp
plant service/outgoing/x.hpp service/control/offer_answer.hpp
# the platform reaches the service through its configuration only
plant service/app/x.cpp platform/folders.hpp
plant service/control/x.cpp platform/disk_space.hpp
plant service/app/x.hpp apps/desktop/main.hpp
plant platform/x.hpp service/app/app_service.hpp
plant apps/desktop/commands/x.hpp tests/support/log_capture.hpp
# apps/desktop: link_preview → commands → shell → main.cpp, product.hpp below them all
plant apps/desktop/commands/x.hpp apps/desktop/shell/page/page_bridge.hpp
plant apps/desktop/link_preview/x.hpp apps/desktop/commands/state.hpp
plant apps/desktop/product.hpp apps/desktop/shell/app_context.hpp
plant apps/desktop/shell/tray/x.cpp apps/desktop/main.cpp
plant apps/desktop/commands/x.hpp apps/desktop/gadgets/x.hpp
# an allowed include passes
rm -rf "$tmp"/*; mkdir -p "$tmp/core/session" "$tmp/core/base"
printf '#include "core/base/error.hpp"\n' > "$tmp/core/session/x.cpp"
echo '#pragma once' > "$tmp/core/base/error.hpp"
bash "$script" "$tmp" >/dev/null
mkdir -p "$tmp/service/control"
printf '#include "service/outgoing/send_loop.hpp"\n#include "service/incoming/file_receive.hpp"\n' > "$tmp/service/control/x.cpp"
bash "$script" "$tmp" >/dev/null
mkdir -p "$tmp/apps/desktop/commands"
printf '#include "service/app/app_service.hpp"\n#include "apps/desktop/commands/state.hpp"\n' > "$tmp/apps/desktop/commands/x.cpp"
bash "$script" "$tmp" >/dev/null
mkdir -p "$tmp/apps/desktop/shell/page"
printf '#include "apps/desktop/product.hpp"\n#include "apps/desktop/link_preview/link_preview.hpp"\n#include "apps/desktop/commands/state.hpp"\n' \
  > "$tmp/apps/desktop/shell/page/x.cpp"
printf '#include "apps/desktop/shell/page/x.hpp"\n#include "apps/desktop/product.hpp"\n' > "$tmp/apps/desktop/main.cpp"
bash "$script" "$tmp" >/dev/null
echo "check-layers: ok"
