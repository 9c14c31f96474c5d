#!/usr/bin/env bash
# Builds the HUD request fuzzer with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# into build-fuzz and runs it, starting from fuzz/corpus. Fails on any crash, leak or broken
# answer; the input that caused it is kept in build-fuzz/artifacts.
#   scripts/fuzz.sh [seconds, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
dir=build-fuzz

# The same object cache as scripts/build.sh.
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"

CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAMVO_FUZZ=ON -DTAMVO_WERROR=ON -DTAMVO_TESTS=OFF -DTAMVO_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target fuzz_hud_request

# Inputs found in this run go to the first folder; the checked-in seeds stay as they are.
mkdir -p "$dir/corpus" "$dir/artifacts"
log="$dir/fuzz.log"
echo "Fuzzing the HUD request handler for $seconds s (log: $log)"
# The handler reports failed requests on stderr by design: the log keeps them out of sight.
if "$dir/fuzz/fuzz_hud_request" -max_len=8192 -max_total_time="$seconds" -timeout=10 \
  -print_final_stats=1 -artifact_prefix="$dir/artifacts/" "$dir/corpus" fuzz/corpus >"$log" 2>&1 &&
  # Without its closing line the fuzzer did not run its time: something ended the process.
  grep -aE '^Done [0-9]+ runs' "$log"; then
  echo "Fuzzing passed"
else
  tail -n 80 "$log"
  echo "Fuzzing FAILED (log: $log; a crashing input is kept in $dir/artifacts/)"
  exit 1
fi
