#!/usr/bin/env bash
# Builds the fuzzers with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) into
# build-fuzz and runs each from its seeds in fuzz/corpus/<name>: the HUD request handler for half
# the time, the reading of fetched web pages for a quarter, the character reference decoder and
# the messages of the DevTools pipe for an eighth each. Fails on any crash, leak or broken
# answer; the input that caused it is kept in build-fuzz/artifacts.
#   scripts/fuzz.sh [seconds in all, default 60]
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
cmake --build "$dir" -j "$(nproc)" --target fuzz_hud_request fuzz_web_pages fuzz_html_entities \
  fuzz_devtools_messages

quarter=$((seconds / 4 > 0 ? seconds / 4 : 1))
eighth=$((seconds / 8 > 0 ? seconds / 8 : 1))
status=0
# fuzz NAME SECONDS MAX_LEN WHAT
fuzz() {
  local name=$1 time=$2 max_len=$3 what=$4
  # Inputs found in this run go to the first folder; the checked-in seeds stay as they are.
  mkdir -p "$dir/corpus/$name" "$dir/artifacts"
  local log="$dir/fuzz_$name.log"
  echo "Fuzzing $what for $time s (log: $log)"
  # The HUD handler reports failed requests on stderr by design: the log keeps them out of sight.
  if "$dir/fuzz/fuzz_$name" -max_len="$max_len" -max_total_time="$time" -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/$name-" "$dir/corpus/$name" \
    "fuzz/corpus/$name" >"$log" 2>&1 &&
    # Without its closing line the fuzzer did not run its time: something ended the process.
    grep -aE '^Done [0-9]+ runs' "$log"; then
    echo "Fuzzing $what passed"
  else
    tail -n 80 "$log"
    echo "Fuzzing $what FAILED (log: $log; a crashing input is kept in $dir/artifacts/)"
    status=1
  fi
}

fuzz hud_request $((seconds - 2 * quarter > 0 ? seconds - 2 * quarter : 1)) 8192 \
  "the HUD request handler"
fuzz web_pages "$quarter" 16384 "the reading of web pages"
fuzz html_entities "$eighth" 4096 "the character reference decoder"
fuzz devtools_messages "$eighth" 4096 "the messages of the DevTools pipe"
exit $status
