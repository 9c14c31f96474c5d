#!/usr/bin/env bash
# Configures and builds one flavour of the project into its own folder.
#   scripts/build.sh [release|asan|tsan|win|win-next] [extra cmake target...]
# win cross-builds tamvo.exe, tamvo-sim.exe and the Windows test suites with mingw-w64 (after
# scripts/win-deps.sh has built the C libraries they link) into build-win/. win-next builds only
# tamvo.exe, reporting the next version (the last number raised by one), into build-win-next/:
# the update test's newer program.
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
shift || true

case "$flavour" in
  release) dir=build;      san="";                    type=RelWithDebInfo ;;
  asan)    dir=build-asan; san="address,undefined";   type=Debug ;;
  tsan)    dir=build-tsan; san="thread";              type=RelWithDebInfo ;;
  win)     dir=build-win;  san="";                    type=Release ;;
  win-next) dir=build-win-next; san="";              type=Release ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac

# Cache compiled objects across clones of the repository (CI builds in a fresh folder).
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1  # a fresh clone reuses the cache although debug info names its folder
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"

if [ "$flavour" = win ] || [ "$flavour" = win-next ]; then
  version=$(sed -n 's/^project(tamvo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
  if [ "$flavour" = win-next ]; then
    version="${version%.*}.$((${version##*.} + 1))"
    [ $# -gt 0 ] || set -- --target tamvo
  fi
  # -O2 as on Linux: at -O3 the cross GCC 12 reports a false overlapping-copy warning.
  scripts/win-deps.sh
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DTAMVO_VERSION="$version" \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" -DTAMVO_WERROR=ON -DTAMVO_BENCH=OFF \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DTAMVO_BROWSER_TESTS=OFF >/dev/null
  cmake --build "$dir" -j "$(nproc)" "$@"
  exit
fi

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DTAMVO_SANITIZE="$san" \
  -DTAMVO_WERROR=ON -DTAMVO_BENCH="$([ "$flavour" = release ] && echo ON || echo OFF)" \
  -DTAMVO_BROWSER_TESTS="$([ "$flavour" = release ] && echo ON || echo OFF)" >/dev/null
cmake --build "$dir" -j "$(nproc)" "$@"
