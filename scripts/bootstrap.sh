#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang-14 libclang-rt-14-dev
  # libraries
  libssl-dev libfmt-dev nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev
  libboost-stacktrace-dev libzstd-dev libcurl4-openssl-dev
  # tools the tests and the demo run
  openssl iproute2 iputils-ping procps iperf3
  tcpdump  # namespace tests: what leaves the client's LAN interface during a full tunnel
  osslsigncode pkexec  # the app's installer launch: Authenticode check, elevated start
  chromium fonts-dejavu-core fonts-noto-color-emoji  # page tests: Playwright drives Debian's browser
  # the app's window: GTK 3 and WebKitGTK 4.1, and what its tests and the demo run it under
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver
  xvfb xauth dbus openbox trayer xdotool x11-utils imagemagick
)

# Only the tunnel benchmark needs these: bootstrap.sh bench
if [ "${1:-}" = bench ]; then
  PACKAGES+=(iperf3 openvpn linux-perf)
fi

# The Windows cross build and its tests under Wine: bootstrap.sh windows
# (scripts/build-windows.sh asks for these; dpkg-dev is for apt-get source).
if [ "${1:-}" = windows ]; then
  PACKAGES+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
             wine64 dpkg-dev googletest
             nsis  # the installer (makensis)
             zstd)  # the app's Wine tests compress a resolver answer
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "bootstrap: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
