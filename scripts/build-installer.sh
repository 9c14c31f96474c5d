#!/usr/bin/env bash
# Builds the Windows installer, Tamvo-Setup-{version}.exe, into a Windows build folder (made by
# scripts/build.sh win) from the tamvo.exe, HUD page and knowledge folder there, with NSIS.
# Prints the installer's path.
#   scripts/build-installer.sh [WIN_BUILD_DIR]   (default build-win)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(cd "${1:-build-win}" && pwd)
version=$(sed -n 's/^TAMVO_VERSION:STRING=//p' "$dir/CMakeCache.txt")
[ -n "$version" ] || { echo "build-installer: no TAMVO_VERSION in $dir/CMakeCache.txt" >&2; exit 1; }
[ -f "$dir/src/tamvo.exe" ] || { echo "build-installer: no $dir/src/tamvo.exe" >&2; exit 1; }
out="$dir/Tamvo-Setup-$version.exe"
makensis -V2 -DVERSION="$version" -DPROGRAM_DIR="$dir/src" -DOUT_FILE="$out" \
  packaging/windows/tamvo.nsi >&2
# Started by the update through the shell, which wine refuses for a file not marked executable.
chmod +x "$out"
echo "$out"
