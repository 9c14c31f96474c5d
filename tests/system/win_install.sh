#!/usr/bin/env bash
# The Windows installer under wine: installed silently with the switches the self-update hands
# over, into a per-user folder whose name has a space; the installed tamvo.exe serves the HUD and
# answers (tests/system/win_start.sh); installed again over itself, nothing of the old page stays;
# uninstalled silently, the program, its shortcut and its uninstall entry go while a data folder
# beside the program stays as it was.
#   tests/system/win_install.sh WIN_BUILD_DIR LINUX_BUILD_DIR INSTALLER
set -euo pipefail
win=$(cd "$1" && pwd)
linux=$(cd "$2" && pwd)
installer=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")
export WINEPREFIX=${WINEPREFIX:-$win/wine} WINEDEBUG=-all
wine=/usr/lib/wine/wine64

fail() {
  echo "win_install: $*" >&2
  exit 1
}

windows_path() { "$wine" winepath -w "$1" 2>/dev/null | tr -d '\r'; }
unix_path() { "$wine" winepath -u "$1" 2>/dev/null | tr -d '\r'; }

local_app_data=$("$wine" cmd /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r')
folder="$local_app_data\\Programs\\Tamvo Install Test"
target=$(unix_path "$folder")
start_menu=$(unix_path "$("$wine" cmd /c echo %APPDATA% 2>/dev/null | tr -d '\r')")"/Microsoft/Windows/Start Menu/Programs/Tamvo.lnk"
rm -rf "$target" "$start_menu"

# The hand-over's own line, through cmd and start as the update runs it (a batch file keeps the
# quotes exactly as written).
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
install() {
  printf '@start "" /wait "%s" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /CURRENTUSER /DIR="%s" /TASKS= \r\n' \
    "$(windows_path "$installer")" "$folder" >"$work/install.bat"
  "$wine" cmd /c "$(windows_path "$work/install.bat")" || fail "the installer failed"
}
install

for f in tamvo.exe unins000.exe web/index.html knowledge; do
  [ -e "$target/$f" ] || fail "nothing at $folder\\$f"
done
[ -e "$start_menu" ] || fail "no Start-menu entry"
version=$(sed -n 's/^TAMVO_VERSION:STRING=//p' "$win/CMakeCache.txt")
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tamvo'
"$wine" reg query "$key" /v DisplayVersion 2>/dev/null | grep -q "$version" ||
  fail "no uninstall entry of $version"
echo "win_install: installed into $folder"

tests/system/win_start.sh "$win" "$linux" "$folder\\tamvo.exe"

# Installed again over itself: the page folder is replaced whole.
echo stale >"$target/web/old.js"
mkdir -p "$target/data"
echo '{"name":"kept"}' >"$target/data/config.json"
install
[ ! -e "$target/web/old.js" ] || fail "a file of the old page stayed"
[ -e "$target/web/index.html" ] || fail "no page after installing again"

# The uninstaller copies itself away and returns at once; its copy does the work.
"$wine" "$folder\\unins000.exe" /VERYSILENT || fail "the uninstaller failed"
for _ in $(seq 1 300); do
  [ -e "$target/unins000.exe" ] || break
  sleep 0.1
done
for f in tamvo.exe unins000.exe web knowledge; do
  [ ! -e "$target/$f" ] || fail "$f stayed after uninstalling"
done
[ ! -e "$start_menu" ] || fail "the Start-menu entry stayed"
! "$wine" reg query "$key" >/dev/null 2>&1 || fail "the uninstall entry stayed"
[ "$(cat "$target/data/config.json")" = '{"name":"kept"}' ] || fail "the data folder was touched"
rm -rf "$target"
echo "win_install: installed, run, installed again and uninstalled; the data folder kept"
