#!/usr/bin/env bash
# Builds Tamvo and starts it; the HUD address is printed on the first line.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release --target tamvo
exec build/src/tamvo
