#!/usr/bin/env bash
# A real drop onto the Windows program under Wine: a GTK drag source (the
# one the X11 drag tests use) offers a JPEG with EXIF, xdotool drags it onto
# the drop zone, Wine hands it to the program's OLE drop target as CF_HDROP
# with a Z:\ path, and the resized file must appear beside it with
# "_resized", its EXIF block byte for byte.
#
#   wine_drop.sh PROGRAM WINEPREFIX
#
# PROGRAM is ornavel.exe with its DLLs and lib/ beside it; WINEPREFIX is
# made on first use (about 20 s). Everything runs on an X server of its own.
set -euo pipefail
program="$(realpath "$1")"
export WINEPREFIX="$(realpath -m "$2")" WINEDEBUG=-all
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
pids=()
# The X server goes last, after every client of it.
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "wine_drop: $*" >&2
  [ -s "$work/wine.log" ] && sed 's/^/wine: /' "$work/wine.log" >&2
  exit 1
}

source "$here/../../scripts/windows/find-window.sh"

# Xvfb writes its display number once it takes clients.
mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -dpi 96 -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=($!)
read -r display <"$work/display"
export DISPLAY=":$display"

# The photo: a JPEG with an APP1 EXIF block right after its start.
mkdir "$work/photos"
convert -size 320x200 gradient:red-blue "$work/plain.jpg"
/usr/bin/python3 - "$work/plain.jpg" "$work/photos/photo.jpg" <<'EOF'
import sys
jpeg = open(sys.argv[1], "rb").read()
tiff = (b"II*\0\x08\0\0\0" b"\x01\0" b"\x0e\x01\x02\0\x0d\0\0\0\x1a\0\0\0" b"\0\0\0\0"
        b"Wine drop \xe2\x9c\x93\0")
exif = b"Exif\0\0" + tiff
open(sys.argv[2], "wb").write(jpeg[:2] + b"\xff\xe1" + (len(exif) + 2).to_bytes(2, "big") + exif + jpeg[2:])
EOF

/usr/lib/wine/wine64 "$program" >"$work/wine.log" 2>&1 &
pids+=($!)
window="$(find_window '^Ornavel - Vastmoor$' 40)" || fail "the window did not appear"
eval "$(xdotool getwindowgeometry --shell "$window")"
# The middle of the window is inside the drop zone at its initial size.
to_x=$((X + WIDTH / 2)) to_y=$((Y + HEIGHT / 2))

# Watching the folder for the result before the drop.
mkfifo "$work/events"
inotifywait -m -e close_write -e moved_to --format '%f' "$work/photos" >"$work/events" 2>&1 &
pids+=($!)
exec 4<"$work/events"
until read -r line <&4 && [ "$line" = "Watches established." ]; do :; done

mkfifo "$work/source"
/usr/bin/python3 "$here/drag_source.py" --at 800,40 "$work/photos/photo.jpg" >"$work/source" &
pids+=($!)
exec 5<"$work/source"
read -r -t 30 ready from_x from_y from_w from_h <&5 && [ "$ready" = ready ] || fail "the drag source did not start"
from_x=$((from_x + from_w / 2)) from_y=$((from_y + from_h / 2))

# Pressed on the source, then moved in steps as a hand would, so that the
# drag starts and Wine sees it enter the program's window.
moves=(mousemove "$from_x" "$from_y" sleep 0.2 mousedown 1)
for i in 1 2 3 4 5 6 7 8 9 10 11 12; do
  moves+=(mousemove $((from_x + (to_x - from_x) * i / 12)) $((from_y + (to_y - from_y) * i / 12)) sleep 0.05)
done
xdotool "${moves[@]}" sleep 0.3 mouseup 1
read -r -t 30 result <&5 || true
[ "$result" = "dropped copy" ] || fail "the drop was not taken: ${result:-the source said nothing}"

until read -r -t 30 name <&4 && [ "$name" = photo_resized.jpg ]; do
  [ -n "${name:-}" ] || fail "no photo_resized.jpg within 30 s"
done
/usr/bin/python3 - "$work/photos/photo.jpg" "$work/photos/photo_resized.jpg" <<'EOF'
import sys
def exif(path):
    data = open(path, "rb").read()
    at = data.find(b"\xff\xe1")
    return data[at:at + 2 + int.from_bytes(data[at + 2:at + 4], "big")] if at >= 0 else b""
have, want = exif(sys.argv[2]), exif(sys.argv[1])
if have != want:
    sys.exit("wine_drop: EXIF of photo_resized.jpg: have %r, want %r" % (have, want))
EOF
size="$(identify -format '%wx%h' "$work/photos/photo_resized.jpg")"
[ "$size" = 1248x780 ] || fail "photo_resized.jpg is $size, want 1248x780"
echo "wine_drop: photo.jpg dropped through Wine became photo_resized.jpg, 1248x780, its EXIF intact"
