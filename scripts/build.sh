#!/usr/bin/env bash
# Configures and builds one flavour of the project into its own folder.
#   scripts/build.sh [release|asan|tsan] [extra cmake target...]
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
shift || true

case "$flavour" in
  release) dir=build;      san="";                    type=RelWithDebInfo ;;
  asan)    dir=build-asan; san="address,undefined";   type=Debug ;;
  tsan)    dir=build-tsan; san="thread";              type=RelWithDebInfo ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac

# Cache compiled objects across clones of the repository (CI builds in a fresh folder).
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1  # a fresh clone reuses the cache although debug info names its folder
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DTAMVO_SANITIZE="$san" \
  -DTAMVO_WERROR=ON -DTAMVO_BENCH="$([ "$flavour" = release ] && echo ON || echo OFF)" \
  -DTAMVO_BROWSER_TESTS="$([ "$flavour" = release ] && echo ON || echo OFF)" >/dev/null
cmake --build "$dir" -j "$(nproc)" "$@"
