#!/usr/bin/env bash
# Tests the Windows installer under Wine, in a Wine prefix and on an X
# server of its own:
#
#   scripts/windows/test-installer.sh DIST WORK
#
# installs DIST's setup.exe silently, checks that it put in Program Files
# exactly the files of DIST's zip, the Start-menu shortcut and the uninstall
# key, starts the installed program and waits for its window, closes it,
# uninstalls silently and checks that nothing of it is left. WORK (made
# afresh) holds the Wine prefix.
set -euo pipefail

dist="$(cd "$1" && pwd)"
mkdir -p "$2"
work="$(cd "$2" && pwd)"
zip_file="$(ls "$dist"/ornavel-*-windows-x64.zip)"
setup="$(ls "$dist"/ornavel-*-windows-x64-setup.exe)"
version="$(basename "$zip_file" -windows-x64.zip)"
version="${version#ornavel-}"

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
export WINEPREFIX="$work/wineprefix" WINEDEBUG=-all
# No menu entries of this machine's desktop for the shortcut, and no
# prompts for Wine's Mono and Gecko, which nothing here needs.
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
rm -rf "$work"
mkdir -p "$work"

fail() { echo "test-installer: FAIL: $*" >&2; exit 1; }
step() { echo "test-installer: $*"; }

# Xvfb picks a free display and writes its number once it is ready.
mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -dpi 96 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb_pid=$!
cleanup() {
  "$wineserver" -k 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT
read -r display <"$work/display"
export DISPLAY=":$display"

step "a fresh Wine prefix"
"$wine" wineboot -i >/dev/null 2>&1
"$wineserver" -w

program_files="$WINEPREFIX/drive_c/Program Files/Ornavel"
shortcut="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Ornavel.lnk"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Ornavel'

step "installing $(basename "$setup") /S"
"$wine" "$setup" /S
"$wineserver" -w
[ -d "$program_files" ] || fail "no $program_files"

# The installed folder is the zip's folder and the uninstaller, byte for byte.
unzip -q "$zip_file" -d "$work/zip"
cp "$program_files/Uninstall.exe" "$work/zip/ornavel-$version/"
diff -r "$work/zip/ornavel-$version" "$program_files" || fail "the installed files are not the zip's"

[ -f "$shortcut" ] || fail "no Start-menu shortcut $shortcut"
strings -a -el "$shortcut" | grep -qi 'Ornavel\\ornavel.exe' || fail "the shortcut does not start ornavel.exe"

query() {  # value name: prints its data
  "$wine" reg query "$key" /v "$1" 2>/dev/null | tr -d '\r' | awk -v name="$1" '$1 == name { $1 = ""; $2 = ""; sub(/^ +/, ""); print }'
}
expect() {  # value name, data
  local have
  have="$(query "$1")"
  [ "$have" = "$2" ] || fail "uninstall key $1: have '$have', want '$2'"
}
expect DisplayName "Ornavel"
expect DisplayVersion "$version"
expect Publisher "Vastmoor"
expect DisplayIcon 'C:\Program Files\Ornavel\ornavel.exe,0'
expect UninstallString '"C:\Program Files\Ornavel\Uninstall.exe"'
size_kb=$(( $(query EstimatedSize) ))
want_kb="$(du -s -k --apparent-size "$program_files" | cut -f1)"
[ $(( size_kb * 10 )) -ge $(( want_kb * 9 )) ] && [ $(( size_kb * 10 )) -le $(( want_kb * 11 )) ] \
  || fail "EstimatedSize: have $size_kb KiB, want the folder's $want_kb KiB"

step "starting the installed program"
"$wine" 'C:\Program Files\Ornavel\ornavel.exe' &
program=$!
window="$(timeout 60 xdotool search --sync --onlyvisible --name '^Ornavel' | head -1)" \
  || fail "no window named Ornavel within 60 s"
step "its window is up ($window); closing it"
"$wine" taskkill /IM ornavel.exe >/dev/null
timeout 30 tail --pid="$program" -f /dev/null || fail "the program did not quit when its window was closed"
wait "$program" || fail "the program quit with status $?"

step "uninstalling /S"
"$wine" 'C:\Program Files\Ornavel\Uninstall.exe' /S
# The uninstaller runs from a copy of itself in the temporary folder, so
# that it can delete its own file, and the first process ends at once.
"$wineserver" -w
[ ! -e "$program_files" ] || fail "left behind: $(cd "$program_files" && find . -mindepth 1)"
[ ! -e "$shortcut" ] || fail "the Start-menu shortcut is left"
if "$wine" reg query "$key" >/dev/null 2>&1; then fail "the uninstall key is left"; fi
step "ok"
