#!/usr/bin/env bash
# Fails when an include runs against the layer order of core/ and service/ (see their README.md):
# a folder may include only itself and the folders listed before it; service/'s folders of one rank
# (outgoing and incoming) never include each other. platform/ and service/ see core/ only;
# apps/ sees all three; only apps/ includes apps/, and nothing includes tests/. Within apps/desktop
# the parts run link_preview → commands → shell → main.cpp; product.hpp beside main.cpp holds the
# fixed values every part shares and includes none of them, platform_defaults the service's
# platform answers for main.cpp.
# Usage: scripts/check-layers.sh [root]   (root defaults to the repository)
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

mapfile -d '' files < <(find core service platform apps -path apps/desktop/ui -prune -o -type f \( -name '*.hpp' -o -name '*.cpp' -o -name '*.h' \) -print0 2>/dev/null | sort -z)
[[ ${#files[@]} -gt 0 ]] || { echo "layers: no sources under $root"; exit 1; }

awk '
BEGIN {
  n = split("base async json files wire db identity net discovery session", c, " ")
  for (i = 1; i <= n; i++) core[c[i]] = i
  # One rank a word; folders of one rank joined by commas.
  n = split("base transfer app files messages engine outgoing,incoming control event_bridge", s, " ")
  for (i = 1; i <= n; i++) { m = split(s[i], same, ","); for (j = 1; j <= m; j++) svc[same[j]] = i }
  # platform_defaults fills the service configuration from platform/ for main.cpp and the tests.
  n = split("product.hpp platform_defaults.hpp,platform_defaults.cpp link_preview commands shell main.cpp", d, " ")
  for (i = 1; i <= n; i++) { m = split(d[i], same, ","); for (j = 1; j <= m; j++) desk[same[j]] = i }
  bad = 0
}
# The part of apps/desktop a path lies in: its folder there, or the file itself beside main.cpp.
function desktop_part(parts, n) { return n > 3 ? parts[3] : parts[n] }
function fail(why) { printf "layer violation: %s includes \"%s\" (%s)\n", FILENAME, inc, why; bad = 1 }
/^[ \t]*#[ \t]*include[ \t]*"/ {
  inc = $0
  sub(/^[ \t]*#[ \t]*include[ \t]*"/, "", inc); sub(/".*/, "", inc)
  nf = split(FILENAME, fp, "/"); ni = split(inc, ip, "/")
  top = fp[1]; folder = fp[2]; itop = ip[1]; ifolder = ip[2]
  if (itop == "tests" || (itop == "apps" && top != "apps")) { fail(top " never includes " itop); next }
  if (top == "core") {
    if (itop != "core") { if (itop == "service" || itop == "platform") fail("core includes only core"); next }
    if (!(folder in core)) { fail("core/" folder " is not a known layer"); next }
    if (!(ifolder in core)) { fail("core/" ifolder " is not a known layer"); next }
    if (core[ifolder] > core[folder]) fail("core/" ifolder " is above core/" folder)
  } else if (top == "platform") {
    if (itop == "service") fail("platform includes only core and platform")
  } else if (top == "service" && itop == "platform") {
    fail("service includes only core and service; platform defaults come through its configuration")
  } else if (top == "service" && itop == "service") {
    if (!(folder in svc)) { fail("service/" folder " is not a known layer"); next }
    if (!(ifolder in svc)) { fail("service/" ifolder " is not a known layer"); next }
    if (svc[ifolder] > svc[folder]) fail("service/" ifolder " is above service/" folder)
    else if (svc[ifolder] == svc[folder] && ifolder != folder) fail("service/" ifolder " and service/" folder " are siblings")
  } else if (top == "apps" && itop == "apps" && folder == "desktop" && ifolder == "desktop") {
    part = desktop_part(fp, nf); ipart = desktop_part(ip, ni)
    if (!(part in desk)) { fail("apps/desktop/" part " is not a known part"); next }
    if (!(ipart in desk)) { fail("apps/desktop/" ipart " is not a known part"); next }
    if (desk[ipart] > desk[part]) fail("apps/desktop/" ipart " is above apps/desktop/" part)
  }
}
END { if (bad) exit 1; print "layers: ok" }
' "${files[@]}"
