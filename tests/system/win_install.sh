#!/usr/bin/env bash
# The Windows installer under wine: installed silently with the switches the self-update hands
# over, into a per-user folder whose name has a space; the installed tamvo.exe serves the HUD and
# answers (tests/system/win_start.sh); installed again over itself, nothing of the old page stays;
# uninstalled silently, the program, its shortcut and its uninstall entry go while a data folder
# beside the program stays as it was.
#   tests/system/win_install.sh WIN_BUILD_DIR LINUX_BUILD_DIR
# The Windows build folder holds its installer (scripts/build-installer.sh).
set -euo pipefail
win=$(cd "$1" && pwd)
linux=$(cd "$2" && pwd)
name=win_install
source "$(dirname "$0")/win_lib.sh"
installer=$(installer_of "$win")

folder="$(windows_env LOCALAPPDATA)\\Programs\\Tamvo Install Test"
target=$(unix_path "$folder")
start_menu="$(unix_path "$(windows_env APPDATA)")/Microsoft/Windows/Start Menu/Programs/Tamvo.lnk"
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tamvo'
rm -rf "$target" "$start_menu"

install_silently "$installer" "$folder"
for f in tamvo.exe unins000.exe web/index.html knowledge; do
  [ -e "$target/$f" ] || fail "nothing at $folder\\$f"
done
[ -e "$start_menu" ] || fail "no Start-menu entry"
version=$(version_of "$win")
"$wine" reg query "$key" /v DisplayVersion 2>/dev/null | grep -q "$version" ||
  fail "no uninstall entry of $version"
echo "win_install: installed into $folder"

"$(dirname "$0")/win_start.sh" "$win" "$linux" "$folder\\tamvo.exe"

# Installed again over itself: the page folder is replaced whole.
echo stale >"$target/web/old.js"
mkdir -p "$target/data"
echo '{"name":"kept"}' >"$target/data/config.json"
install_silently "$installer" "$folder"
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
