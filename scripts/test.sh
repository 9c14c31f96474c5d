#!/usr/bin/env bash
# Builds and runs every test: plainly, under AddressSanitizer + UndefinedBehaviorSanitizer,
# and the threaded suites under ThreadSanitizer; then a short load run and a short fuzzing run,
# one item each; then the Windows build's suites and, under wine, a start-up check, HTTPS trusted
# through the Windows store, the installer and the self-update.
# Ends with one line "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh || exit 1

passed=0
failed=0
status=0

# run_suite FLAVOUR [ctest args...]
run_suite() {
  local flavour=$1 dir
  shift
  case "$flavour" in release) dir=build ;; *) dir=build-$flavour ;; esac
  echo "=== $flavour build ==="
  if ! scripts/build.sh "$flavour"; then
    echo "=== $flavour build FAILED ==="
    status=1
    return
  fi
  echo "=== $flavour tests ==="
  local out
  out=$(cd "$dir" && ctest --output-on-failure -j "$(nproc)" --timeout 300 "$@" 2>&1)
  local rc=$?
  echo "$out"
  local line total bad
  line=$(echo "$out" | grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' | tail -n 1)
  if [ -z "$line" ]; then
    echo "=== $flavour: ctest ran no test ==="
    status=1
    return
  fi
  total=$(echo "$line" | sed -E 's/.*out of ([0-9]+).*/\1/')
  bad=$(echo "$line" | sed -E 's/.* ([0-9]+) tests? failed.*/\1/')
  passed=$((passed + total - bad))
  failed=$((failed + bad))
  [ $rc -eq 0 ] || status=1
}

# run_check NAME COMMAND...: one more item in the count, passed when the command succeeds.
run_check() {
  local name=$1
  shift
  echo "=== $name ==="
  if "$@"; then
    passed=$((passed + 1))
  else
    echo "=== $name FAILED ==="
    failed=$((failed + 1))
    status=1
  fi
}

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"

run_suite release
# A few seconds of load on the real program: hard failures only, speed goals merely warn.
run_check "HUD load" bench/load_hud.sh build/src/tamvo 5
run_suite asan
# ThreadSanitizer: the suites whose code runs on several threads.
run_suite tsan -L threaded
run_check "Fuzzing" scripts/fuzz.sh 30

# The Windows executable: cross-built with mingw-w64 into build-win/, its suites run under wine
# (CMake's cross-compiling emulator) in a wine prefix of its own; then tamvo.exe is started under
# wine and asked over loopback by a client inside wine. Chromium does not run under wine, so the
# browser suites stay Linux-only. TAMVO_WIN_STAGE=0 leaves this stage out.
if [ "${TAMVO_WIN_STAGE:-1}" = 1 ]; then
  # The PC tools answer in their test mode, as on Linux: no key press or lock reaches this machine.
  export WINEPREFIX="$PWD/build-win/wine" WINEDEBUG=-all TAMVO_PC_TEST_MODE=1
  mkdir -p build-win
  # One prefix made before the suites start in parallel, and one wine server kept for them all.
  /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1
  wineserver -p 120
  # A case that hangs or fails under wine is run once more (the HUD server's cases are slow
  # enough there, run two at once, to miss a deadline now and then; alone they pass); ctest's
  # output names every such rerun.
  run_suite win --repeat until-pass:2
  run_check "Windows start-up under wine" tests/system/win_start.sh build-win build
  run_check "Windows HTTPS under wine" tests/system/win_https.sh build-win build
  # The installer (NSIS), installed, run and uninstalled under wine; then the self-update from
  # it to the next version's installer (tamvo.exe built once more, reporting that version).
  run_check "Windows installer under wine" \
    bash -c 'scripts/build-installer.sh build-win >/dev/null && tests/system/win_install.sh build-win build'
  run_check "Windows self-update under wine" \
    bash -c 'scripts/build.sh win-next >/dev/null && scripts/build-installer.sh build-win-next >/dev/null &&
      tests/system/win_update.sh build-win build-win-next build'
  wineserver -k
fi

echo "$passed passed, $failed failed"
exit $status
