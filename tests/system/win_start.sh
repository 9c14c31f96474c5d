#!/usr/bin/env bash
# Start-up check of the Windows build: tamvo.exe runs under wine with a data folder of its own
# whose path has Devanagari letters, and a client inside wine asks it over loopback: the HUD page,
# the state, then a sign-in at the Linux simulator's account service and one conversation turn its
# model answers. Prints the time from start to a listening server.
#   tests/system/win_start.sh WIN_BUILD_DIR LINUX_BUILD_DIR [PROGRAM]
# PROGRAM (a Windows path; default the build's tamvo.exe) is an installed copy to start instead.
set -euo pipefail
win=$(cd "$1" && pwd)
linux=$(cd "$2" && pwd)
name=win_start
source "$(dirname "$0")/win_lib.sh"

start_sim
data="$work/डेटा तामवो/data"
mkdir -p "$data"
port=$(free_port)
start=$EPOCHREALTIME
start_tamvo "${3:-$win/src/tamvo.exe}" "$data" tamvo.out TAMVO_UPDATE_JSON=http://127.0.0.1:9
echo "win_start: tamvo.exe listening after $(python3 -c "print(round($EPOCHREALTIME - $start, 2))") s"

# The HUD page from the web folder beside the program.
page=$(api GET /)
[[ $page == *"<html"* ]] || fail "no HUD page at /"
state=$(api GET /api/state)
echo "$state" | python3 -c 'import json, sys; d = json.load(sys.stdin); assert isinstance(d, dict) and d, d' ||
  fail "/api/state is not a JSON record: $state"
# The data folder with the Devanagari name is the one in use.
[ -e "$data/config.json" ] || [ -e "$data/dovrel.db" ] || fail "nothing written in $data"

sign_in_and_ask
echo "win_start: state, sign-in and a conversation turn answered"
