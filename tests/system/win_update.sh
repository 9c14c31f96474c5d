#!/usr/bin/env bash
# The self-update end to end under wine. Version N is installed by its installer into a per-user
# folder and started with a data folder of its own. First a damaged download (a digest that does
# not match): the update ends in its error, nothing is installed and Tamvo runs on. Then the
# simulator's maker site offers N+1 (the next build's installer) with its SHA-256: Install
# downloads and verifies it, hands over through cmd, Tamvo exits, the installer replaces the
# program silently, and the new Tamvo starts on the same port reporting N+1, the data folder
# untouched.
#   tests/system/win_update.sh WIN_BUILD_DIR NEXT_WIN_BUILD_DIR LINUX_BUILD_DIR
# Each Windows build folder holds its installer (scripts/build-installer.sh).
set -euo pipefail
win=$(cd "$1" && pwd)
win_next=$(cd "$2" && pwd)
linux=$(cd "$3" && pwd)
name=win_update
source "$(dirname "$0")/win_lib.sh"
next=$(version_of "$win_next")
old_installer=$(installer_of "$win")
new_installer=$(installer_of "$win_next")

folder="$(windows_env LOCALAPPDATA)\\Programs\\Tamvo Update Test"
target=$(unix_path "$folder")
rm -rf "$target"
install_silently "$old_installer" "$folder"
[ -e "$target/tamvo.exe" ] || fail "version N was not installed"

start_sim --offer "$next" "$new_installer"
data="$work/data"
mkdir -p "$data"
echo 'his own notes' >"$data/notes.txt"
port=$(free_port)

# state_field INDEX: a field of /api/state's record, e.g. "['version']".
state_field() {
  api GET /api/state | python3 -c "import json, sys; print(json.load(sys.stdin)$1)"
}
# wait_update STATUS: the update record's status, polled until it is STATUS (60 s at most).
wait_update() {
  local until=$((SECONDS + 60)) status
  while :; do
    status=$(state_field "['update']['status']")
    [ "$status" = "$1" ] && return
    [ $SECONDS -lt $until ] || fail "the update is '$status', not '$1': $(api GET /api/state)"
    sleep 0.5
  done
}

# A damaged download: the document names the simulator's installer with another digest.
python3 - "$work/version.json" "$sim" "$next" <<'PY'
import json, sys
path, sim, version = sys.argv[1:]
json.dump({"version": version, "url": f"{sim}/download/Tamvo-Setup-{version}.exe",
           "sha256": "0" * 64}, open(path, "w"))
PY
start_tamvo "$folder\\tamvo.exe" "$data" damaged.out \
  TAMVO_UPDATE_JSON="file:$(windows_path "$work/version.json")"
old=$(state_field "['version']")
[ "$old" != "$next" ] || fail "version N already reports $next"
api POST /api/update/install '{}' >/dev/null
wait_update error
error=$(state_field "['update']['error']")
[ "$error" = "The download was damaged. Please try again." ] || fail "the damaged download said: $error"
! ls "$data/updates/"*.exe >/dev/null 2>&1 || fail "a damaged installer was kept under its name"
kill -0 "$tamvo" 2>/dev/null || fail "Tamvo ended after a damaged download"
[ "$(state_field "['version']")" = "$old" ] || fail "the version changed after a damaged download"
api POST /api/quit '{}' >/dev/null
wait "$tamvo" || true
echo "win_update: a damaged download installed nothing"

# The real update.
start_tamvo "$folder\\tamvo.exe" "$data" update.out
api POST /api/update/install '{}' >/dev/null
# The old program ends by itself once it has handed over.
for _ in $(seq 1 600); do
  kill -0 "$tamvo" 2>/dev/null || break
  sleep 0.1
done
! kill -0 "$tamvo" 2>/dev/null || fail "Tamvo did not end after handing over to the installer"
[ -e "$data/updates/Tamvo-Setup-$next.exe" ] || fail "no verified installer in the data folder"
# The installer runs, then starts the new program on the same port.
until=$((SECONDS + 120))
version=""
while [ $SECONDS -lt $until ]; do
  version=$("$wine" "$win/tests/system/win_client.exe" GET "http://127.0.0.1:$port/api/state" 2>/dev/null |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["version"])' 2>/dev/null) || true
  [ "$version" = "$next" ] && break
  sleep 1
done
[ "$version" = "$next" ] || fail "no Tamvo $next answered after the update (last: '$version')"
[ "$(cat "$data/notes.txt")" = 'his own notes' ] || fail "the data folder was touched"
api POST /api/quit '{}' >/dev/null
rm -rf "$target"
echo "win_update: $old installed, updated from the HUD to $next, which started by itself"
