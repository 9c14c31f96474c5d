# Shared by the checks of the Windows build under wine (win_start.sh, win_install.sh,
# win_update.sh): sourced after `name` (the check's name in its messages), `win` and `linux` (the
# Windows and Linux build folders) are set. Gives a work folder removed at exit, with every
# program started through `started` ended then.
export WINEPREFIX=${WINEPREFIX:-$win/wine} WINEDEBUG=-all TAMVO_PC_TEST_MODE=1
wine=/usr/lib/wine/wine64

work=$(mktemp -d "$win/$name.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "$name: $*" >&2
  for f in "$work"/*.out; do [ -e "$f" ] && { echo "--- $f" >&2; tail -n 30 "$f" >&2; }; done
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

# version_of WIN_BUILD_DIR: the version that build's program reports; its installer (made by
# scripts/build-installer.sh) is WIN_BUILD_DIR/Tamvo-Setup-{version}.exe.
version_of() { sed -n 's/^TAMVO_VERSION:STRING=//p' "$1/CMakeCache.txt"; }
installer_of() { echo "$1/Tamvo-Setup-$(version_of "$1").exe"; }

# A Linux path as wine sees it (drive Z: is /), letters of any script kept.
windows_path() { echo "Z:${1//\//\\}"; }
unix_path() { "$wine" winepath -u "$1" 2>/dev/null | tr -d '\r'; }
windows_env() { "$wine" cmd /c echo "%$1%" 2>/dev/null | tr -d '\r'; }

# api METHOD PATH [JSON]: the answer's body from Tamvo at $port; fails on an error status. The
# client runs inside wine: only a peer of the same Windows user may use the PC's own routes.
api() {
  "$wine" "$win/tests/system/win_client.exe" "$1" "http://127.0.0.1:$port$2" "${@:3}" ||
    fail "$1 $2 failed"
}

# sign_in_and_ask: the demo account signed in on Tamvo at $port, then one conversation turn
# answered by the simulator's model.
sign_in_and_ask() {
  api POST /api/cloud/login '{"email":"demo@zarn.test","password":"demo-pass-2026"}' >/dev/null
  local answer
  answer=$(api POST /api/ask '{"text":"namaste, aaj kya din hai?"}')
  echo "$answer" | python3 -c '
import json, sys
d = json.load(sys.stdin)
assert not d.get("error"), d
assert any(isinstance(v, str) and v.strip() for v in d.values()), d' ||
    fail "no answer to the turn: $answer"
}

# start_sim [tamvo-sim options]: the Linux simulator, its address in $sim.
start_sim() {
  "$linux/sim/tamvo-sim" --port 0 "$@" >"$work/sim.out" 2>&1 &
  pids+=($!)
  wait_for "$work/sim.out" 'listening at' 20
  sim=$(grep -o 'listening at http://[^ ]*' "$work/sim.out" | head -n 1 | cut -d' ' -f3)
}

# start_tamvo PROGRAM DATA OUT [NAME=VALUE...]: PROGRAM (a Windows path, or the build's
# tamvo.exe) on $port with the data folder DATA (a Linux path) against the simulator, its output
# in $work/OUT; the process in $tamvo. Returns once it listens.
start_tamvo() {
  local closed=http://127.0.0.1:9
  env TAMVO_DATA="$(windows_path "$2")" DOVREL_PORT="$port" \
    DOVREL_NO_BROWSER=1 DOVREL_NO_TUNNEL=1 TAMVO_API="$sim" TAMVO_ZARN="$sim" \
    DOVREL_OPENAI_BASE="$sim" DOVREL_TG_API=$closed DOVREL_WA_URL=$closed \
    TAMVO_HOST_WEB_SEARCH="$sim" TAMVO_HOST_HTML_SEARCH="$sim" TAMVO_HOST_NEWS="$sim" \
    TAMVO_HOST_GEOCODING="$sim" TAMVO_HOST_FORECAST="$sim" TAMVO_HOST_YOUTUBE=$closed \
    TAMVO_HOST_GOOGLE=$closed TAMVO_HOST_TUNNEL_RELEASE=$closed "${@:4}" \
    "$wine" "$1" >"$work/$3" 2>&1 &
  tamvo=$!
  pids+=($tamvo)
  wait_for "$work/$3" 'online at' 90
}

# install_silently INSTALLER FOLDER: the installer (a Linux path) run into FOLDER (a Windows
# path) with the self-update's switches, through cmd and start as the hand-over runs it (a batch
# file keeps the quotes exactly as written).
install_silently() {
  printf '@start "" /wait "%s" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /CURRENTUSER /DIR="%s" /TASKS= \r\n' \
    "$(windows_path "$1")" "$2" >"$work/install.bat"
  "$wine" cmd /c "$(windows_path "$work/install.bat")" || fail "the installer failed"
}
