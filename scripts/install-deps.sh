#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent: when all are
# present it only asks dpkg and returns.
set -euo pipefail

packages=(
  # toolchain and build
  g++ cmake ninja-build pkg-config git ca-certificates lld
  # tests and benchmarks; clang with its libFuzzer runtime for the fuzz targets
  libgtest-dev libgmock-dev libbenchmark-dev clang-14 libclang-rt-14-dev
  clang-format-14  # scripts/format.sh
  dbus-daemon  # private message buses of the tray, badge and wake-inhibitor tests
  # libraries
  libasio-dev libssl-dev libsqlite3-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libcurl4-openssl-dev libstb-dev libwebp-dev libjpeg62-turbo-dev libicu-dev
  libjemalloc-dev  # the programs' allocator
  # Beast for the loopback test transport (header-only)
  libboost-dev
  # the desktop window, its web view and tray; a virtual display for the window tests
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev xvfb xauth desktop-file-utils libxtst-dev
  # a session bus for the tests that need one (dbus-run-session)
  dbus
  # the page: the browser with CJK and emoji fonts for its tests
  chromium fonts-wqy-microhei fonts-noto-color-emoji
)
# Node.js and npm from Debian unless a Node.js with npm is already there (NodeSource's nodejs
# package holds npm itself and conflicts with Debian's npm).
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# A machine just booted is often updating itself: wait up to five minutes for its apt or dpkg
# to let go of the package lock instead of failing at once.
lock_wait=(-o DPkg::Lock::Timeout=300)
$sudo apt-get "${lock_wait[@]}" update -q
$sudo apt-get "${lock_wait[@]}" install -y -q --no-install-recommends "${missing[@]}"
