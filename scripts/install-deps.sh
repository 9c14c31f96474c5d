#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking Tamvo need.
# Idempotent: packages already present are not touched, and the package lists are
# refreshed only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libsqlite3-dev libssl-dev libcurl4-openssl-dev libcpp-httplib-dev
  nlohmann-json3-dev libpcre2-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-dev wrk
  ca-certificates curl python3
  # The vault format tests open sealed files with an independent AES-GCM.
  python3-cryptography
  chromium
  # Devanagari (and the other Indian scripts) on the HUD page in the browser tests' screenshots.
  fonts-noto-core
  # The Windows executable: the mingw-w64 cross compiler (POSIX threads for std::thread), its
  # zlib, wine to run the Windows tests, and apt-get source for the C libraries that
  # scripts/win-deps.sh cross-builds from Debian's own sources.
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev
  wine wine64 dpkg-dev
  # The Windows installer; the certificates of the HTTPS check under wine.
  nsis openssl
)
# The HUD page test drives Chromium from Node.js (18 or later) and npm; a Node.js already on the
# machine is kept, Debian's is installed only where there is none.
command -v node >/dev/null 2>&1 || PACKAGES+=(nodejs)
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
