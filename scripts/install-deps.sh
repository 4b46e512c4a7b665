#!/usr/bin/env bash
# Installs every Debian 12 package that building Corvane needs (and, with --test, what its
# tests and benchmarks need too). Run as root; safe to run again: it only installs what
# is missing.
set -euo pipefail

build_packages=(
  g++ cmake ninja-build pkg-config file binutils git ca-certificates
  libboost1.81-dev nlohmann-json3-dev libssl-dev libsodium-dev
  libarchive-dev nettle-dev liblzma-dev libzstd-dev libbz2-dev zlib1g-dev
  libzip-dev libqrcodegencpp-dev libpcre2-dev libbrotli-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  nodejs npm
  # The Debian package: CPack computes its library dependencies with dpkg-shlibdeps.
  dpkg-dev
)
test_packages=(
  libgtest-dev libgmock-dev
  systemd dbus-user-session util-linux procps psmisc iproute2 openssl curl
  xvfb x11vnc chromium fonts-dejavu-core zbar-tools tmux
  wrk nginx-light
  # The outsiders' benchmark (bench/outsiders.sh): a peer's own test of slow HTTP attacks.
  slowhttptest
  # What one connection holds, by where it was allocated (bench/connection-cost.sh).
  heaptrack
  xauth openbox wmctrl xdotool x11-utils imagemagick librsvg2-bin
  libayatana-appindicator3-1 python3-gi python3-dbus gir1.2-glib-2.0
  minisign unzip websockify python3
  # The install tree's and the Debian package's checks.
  lintian desktop-file-utils
  tesseract-ocr
  # The fuzz targets: clang 16 is the first whose C++ support libstdc++ 12's
  # std::expected accepts; libFuzzer and the sanitizers' runtimes come with it.
  clang-16 libclang-rt-16-dev
  # The naming check (scripts/check-naming.sh) and the format check (scripts/format.sh).
  clang-tidy-16 clang-format-16
  # The sanitizer build's linker.
  lld
)

packages=("${build_packages[@]}")
if [[ ${1:-} == --test ]]; then packages+=("${test_packages[@]}"); fi

missing=()
for package in "${packages[@]}"; do
  # A newer Node.js than Debian's may already be installed outside apt; keep it.
  if [[ $package == nodejs || $package == npm ]] && command -v "${package/nodejs/node}" >/dev/null; then continue; fi
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [[ $status == installed ]] || missing+=("$package")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
echo "Build dependencies are in place."
