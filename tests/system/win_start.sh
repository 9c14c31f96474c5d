#!/usr/bin/env bash
# Start-up check of the Windows build: tamvo.exe runs under wine with a data folder of its own
# whose path has Devanagari letters, and a client inside wine asks it over loopback: the state, then a
# sign-in at the Linux simulator's account service and one conversation turn its model answers.
# Prints the time from start to a listening server.
#   tests/system/win_start.sh WIN_BUILD_DIR LINUX_BUILD_DIR [PROGRAM]
# PROGRAM (a Windows path; default the build's tamvo.exe) is an installed copy to start instead.
set -euo pipefail
win=$(cd "$1" && pwd)
linux=$(cd "$2" && pwd)
export WINEPREFIX=${WINEPREFIX:-$win/wine} WINEDEBUG=-all TAMVO_PC_TEST_MODE=1
wine=/usr/lib/wine/wine64

work=$(mktemp -d "$win/start.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "win_start: $*" >&2
  for f in "$work"/*.out; do echo "--- $f" >&2; tail -n 30 "$f" >&2; done
  exit 1
}

# wait_for FILE TEXT SECONDS
wait_for() {
  local until=$((SECONDS + $3))
  while ! grep -q "$2" "$1" 2>/dev/null; do
    [ $SECONDS -lt $until ] || fail "no '$2' in $1 after $3 s"
    sleep 0.1
  done
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# api METHOD PATH [JSON]: the answer's body; fails on an error status. The client runs inside
# wine: only a peer of the same Windows user may use the PC's own routes.
api() {
  "$wine" "$win/tests/system/win_client.exe" "$1" "http://127.0.0.1:$port$2" "${@:3}" ||
    fail "$1 $2 failed"
}

"$linux/sim/tamvo-sim" --port 0 >"$work/sim.out" 2>&1 &
pids+=($!)
wait_for "$work/sim.out" 'listening at' 20
sim=$(grep -o 'listening at http://[^ ]*' "$work/sim.out" | head -n 1 | cut -d' ' -f3)

data="$work/डेटा तामवो/data"
mkdir -p "$data"
port=$(free_port)
closed=http://127.0.0.1:9
start=$EPOCHREALTIME
env TAMVO_DATA="Z:${data//\//\\}" DOVREL_PORT="$port" \
  DOVREL_NO_BROWSER=1 DOVREL_NO_TUNNEL=1 TAMVO_API="$sim" TAMVO_ZARN="$sim" \
  DOVREL_OPENAI_BASE="$sim" DOVREL_TG_API=$closed DOVREL_WA_URL=$closed \
  TAMVO_HOST_WEB_SEARCH="$sim" TAMVO_HOST_HTML_SEARCH="$sim" TAMVO_HOST_NEWS="$sim" \
  TAMVO_HOST_GEOCODING="$sim" TAMVO_HOST_FORECAST="$sim" TAMVO_HOST_YOUTUBE=$closed \
  TAMVO_HOST_GOOGLE=$closed TAMVO_HOST_TUNNEL_RELEASE=$closed TAMVO_UPDATE_JSON=$closed \
  "$wine" "${3:-$win/src/tamvo.exe}" >"$work/tamvo.out" 2>&1 &
pids+=($!)
wait_for "$work/tamvo.out" 'online at' 90
echo "win_start: tamvo.exe listening after $(python3 -c "print(round($EPOCHREALTIME - $start, 2))") s"

# The HUD page from the web folder beside the program.
page=$(api GET /)
[[ $page == *"<html"* ]] || fail "no HUD page at /"
state=$(api GET /api/state)
echo "$state" | python3 -c 'import json, sys; d = json.load(sys.stdin); assert isinstance(d, dict) and d, d' ||
  fail "/api/state is not a JSON record: $state"
# The data folder with the Devanagari name is the one in use.
[ -e "$data/config.json" ] || [ -e "$data/dovrel.db" ] || fail "nothing written in $data"

api POST /api/cloud/login '{"email":"demo@zarn.test","password":"demo-pass-2026"}' >/dev/null
answer=$(api POST /api/ask '{"text":"namaste, aaj kya din hai?"}')
echo "$answer" | python3 -c '
import json, sys
d = json.load(sys.stdin)
assert not d.get("error"), d
assert any(isinstance(v, str) and v.strip() for v in d.values()), d' ||
  fail "no answer to the turn: $answer"
echo "win_start: state, sign-in and a conversation turn answered"
