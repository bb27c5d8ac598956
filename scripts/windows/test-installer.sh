#!/usr/bin/env bash
# Tests the Windows installer under Wine, in a Wine prefix and on an X
# server of its own:
#
#   scripts/windows/test-installer.sh DIST WORK
#
# installs DIST's setup.exe silently, checks that it put in Program Files
# exactly the files of DIST's zip, the Start-menu shortcut and the uninstall
# key, starts the installed program and waits for its window, drags a JPEG
# with EXIF onto it from a GTK drag source (as a file manager would) and
# checks the result beside it, closes it, uninstalls silently and checks
# that nothing of it is left. WORK (made afresh) holds the Wine prefix.
set -euo pipefail

dist="$(cd "$1" && pwd)"
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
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

source "$source_dir/scripts/windows/find-window.sh"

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

# A JPEG whose EXIF block (an APP1 segment after the SOI) the result must
# hold byte for byte.
photos="$work/photos"
mkdir -p "$photos"
convert -size 1600x1200 gradient:navy-orange "$work/plain.jpg"
/usr/bin/python3 - "$work/plain.jpg" "$photos/photo.jpg" <<'PY'
import struct, sys
jpeg = open(sys.argv[1], "rb").read()
# Little-endian TIFF with one IFD: Orientation 1, and an Artist string.
artist = b"Ornavel installer test\0"
ifd = struct.pack("<H", 2) + struct.pack("<HHII", 0x0112, 3, 1, 1) \
    + struct.pack("<HHII", 0x013B, 2, len(artist), 8 + 2 + 2 * 12 + 4) + struct.pack("<I", 0)
body = b"Exif\0\0" + b"II*\0" + struct.pack("<I", 8) + ifd + artist
open(sys.argv[2], "wb").write(jpeg[:2] + b"\xff\xe1" + struct.pack(">H", len(body) + 2) + body + jpeg[2:])
PY

exif() {  # JPEG file: prints its Exif APP1 segment in hex
  /usr/bin/python3 - "$1" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
at = 2
while at + 4 <= len(data) and data[at] == 0xFF and data[at + 1] not in (0xD9, 0xDA):
    length = struct.unpack(">H", data[at + 2:at + 4])[0]
    segment = data[at + 4:at + 2 + length]
    if data[at + 1] == 0xE1 and segment.startswith(b"Exif\0\0"):
        print(segment.hex())
        break
    at += 2 + length
PY
}

# Drags photo.jpg from a GTK drag source, as a file manager offers files,
# onto the drop zone of `window` (the middle of the window, a little below
# its half), and waits for photo_resized.jpg beside it.
drop_photo() {
  local window="$1" X Y WIDTH HEIGHT
  eval "$(xdotool getwindowgeometry --shell "$window" | grep -E '^(X|Y|WIDTH|HEIGHT)=[0-9]+$')"
  mkfifo "$work/source" "$work/watch"
  /usr/bin/python3 "$source_dir/tests/app/drag_source.py" --at "$(( X + WIDTH + 80 )),40" "$photos/photo.jpg" \
    >"$work/source" &
  exec 4<"$work/source"
  local word sx sy sw sh line
  read -r -t 30 word sx sy sw sh <&4 && [ "$word" = ready ] || fail "the drag source did not come up"
  # Watching before the drag, so that the result cannot come unseen.
  timeout 60 inotifywait -m -e close_write -e moved_to --format %f "$photos" >"$work/watch" 2>&1 &
  exec 5<"$work/watch"
  while read -r line <&5 && [ "$line" != "Watches established." ]; do :; done
  local from_x=$(( sx + sw / 2 )) from_y=$(( sy + sh / 2 ))
  local to_x=$(( X + WIDTH / 2 )) to_y=$(( Y + HEIGHT * 55 / 100 ))
  local moves=(mousemove "$from_x" "$from_y" sleep 0.2 mousedown 1) i
  for i in $(seq 1 12); do
    moves+=(mousemove $(( from_x + (to_x - from_x) * i / 12 )) $(( from_y + (to_y - from_y) * i / 12 )) sleep 0.05)
  done
  xdotool "${moves[@]}" sleep 0.2 mouseup 1
  read -r -t 30 line <&4 && [ "$line" = "dropped copy" ] || fail "the drag source says '$line', want 'dropped copy'"
  while [ "$line" != photo_resized.jpg ]; do
    read -r line <&5 || fail "no photo_resized.jpg within 60 s of the drop"
  done
  exec 4<&- 5<&-
  local have want
  have="$(exif "$photos/photo_resized.jpg")"
  want="$(exif "$photos/photo.jpg")"
  [ -n "$want" ] || fail "the test's photo.jpg has no EXIF"
  [ "$have" = "$want" ] || fail "EXIF of photo_resized.jpg: have '${have:0:80}...', want '${want:0:80}...'"
  [ "$(identify -format '%w' "$photos/photo_resized.jpg")" = 1248 ] || fail "photo_resized.jpg is not 1248 px wide"
}

step "starting the installed program"
"$wine" 'C:\Program Files\Ornavel\ornavel.exe' &
program=$!
window="$(find_window '^Ornavel' 60)" || fail "no window named Ornavel within 60 s"
step "its window is up ($window); dropping a JPEG with EXIF on it"
drop_photo "$window"
step "closing it"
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
