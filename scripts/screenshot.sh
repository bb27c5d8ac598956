#!/usr/bin/env bash
# Takes a picture of Ornavel's window on an X server of its own, so that
# nothing else on the screen can cover it: as the window first opens, or,
# with --batch, after a drop of five sample files has been handled, so that
# the log shows written, skipped and refused files.
#
#   scripts/screenshot.sh [--batch] [--dpi DPI] PROGRAM [OUTPUT]
#
# PROGRAM is the built binary (e.g. build/app/ornavel); OUTPUT is the PNG to
# write, docs/screenshot.png (docs/batch.png with --batch) in the repository
# by default, or docs/screenshot-<DPI>dpi.png for another DPI than 96. The
# X server's screen has DPI dots per inch (96 unless given), as a HiDPI
# laptop's screen says when it is at 200 % (--dpi 192). Needs Xvfb, xdotool and ImageMagick, and for --batch the GTK
# drag source of the tests (python3-gi); scripts/setup.sh installs them all.
# The window shows the fonts installed here: with fonts-open-sans and
# fonts-inconsolata, those the package brings.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
batch=0
dpi=96
while [ $# -gt 0 ]; do
  case "$1" in
    --batch) batch=1; shift ;;
    --dpi)
      [[ "${2:-}" =~ ^[0-9]{2,3}$ ]] || { echo "$0: --dpi takes a whole number of dots per inch" >&2; exit 2; }
      dpi=$2; shift 2 ;;
    *) break ;;
  esac
done
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 [--batch] [--dpi DPI] PROGRAM [OUTPUT]" >&2
  exit 2
fi
program=$1
name=screenshot
[ "$batch" -eq 1 ] && name=batch
[ "$dpi" -ne 96 ] && name="$name-${dpi}dpi"
output=${2:-"$repo/docs/$name.png"}
title="Ornavel - Vastmoor"

work=$(mktemp -d)
xvfb_pid=
app_pid=
source_pid=
# Stops the programs and the server that this script started, and no other.
stop() {
  if [ -n "$1" ]; then
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}
cleanup() {
  stop "$source_pid"
  stop "$app_pid"
  stop "$xvfb_pid"
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display number and writes it to the pipe. The screen is
# 1024x768 at 96 DPI, as large in inches at any other DPI.
Xvfb -displayfd 3 -screen 0 "$((1024 * dpi / 96))x$((768 * dpi / 96))x24" -dpi "$dpi" -nolisten tcp \
  3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.05
done
if [ ! -s "$work/display" ]; then
  echo "$0: Xvfb did not start:" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(head -n 1 "$work/display")"

"$program" &
app_pid=$!

# The window is ready once it is mapped; give Tk a moment to draw it.
if ! window=$(timeout 20 xdotool search --sync --onlyvisible --name "^${title}\$" | head -n 1); then
  echo "$0: no window named \"$title\" appeared" >&2
  exit 1
fi
sleep 1

if [ "$batch" -eq 1 ]; then
  # Two photos to write, one already at the initial width of 1248, a text
  # file and a JPEG cut short: two ok lines, two skip lines, one err line.
  files="$work/files"
  mkdir -p "$files"
  convert -size 2400x1600 gradient:'#1a3a6b'-'#e8a33d' "$files/harbour.jpg"
  convert -size 1800x1200 plasma:'#2a6b3a'-'#d9e8a3' -seed 7 "$files/meadow.png"
  convert -size 1248x400 xc:'#5a2a6b' "$files/banner.png"
  printf 'shopping list\n' >"$files/notes.txt"
  convert -size 800x600 gradient:red-blue "$work/whole.jpg"
  head -c 2000 "$work/whole.jpg" >"$files/scan.jpg"

  # A drag from the tests' stand-in for a file manager, which offers the
  # files as GTK does, from beside the window onto the caption in the
  # middle of the drop zone.
  eval "$(xdotool getwindowgeometry --shell "$window")"
  mkfifo "$work/source"
  "$repo/tests/app/drag_source.py" --at "$((X + WIDTH + 80)),40" "$files/harbour.jpg" "$files/notes.txt" \
    "$files/meadow.png" "$files/banner.png" "$files/scan.jpg" >"$work/source" &
  source_pid=$!
  exec 4<"$work/source"
  read -r -t 30 word sx sy sw sh <&4 || { echo "$0: the drag source did not come up" >&2; exit 1; }
  [ "$word" = ready ] || { echo "$0: the drag source said '$word'" >&2; exit 1; }
  sx=$((sx + sw / 2)) sy=$((sy + sh / 2))
  eval "$(xdotool getwindowgeometry --shell "$window")"
  tx=$((X + WIDTH / 2)) ty=$((Y + HEIGHT * 58 / 100))
  moves=(mousemove "$sx" "$sy" sleep 0.2 mousedown 1)
  for i in $(seq 12); do
    moves+=(mousemove $((sx + (tx - sx) * i / 12)) $((sy + (ty - sy) * i / 12)) sleep 0.05)
  done
  xdotool "${moves[@]}" sleep 0.3 mouseup 1
  read -r -t 60 outcome <&4 || { echo "$0: the drag never ended" >&2; exit 1; }
  [ "$outcome" = "dropped copy" ] || { echo "$0: the drop ended with '$outcome'" >&2; exit 1; }
  # The pointer goes off the window, so that nothing shows it hovered.
  xdotool mousemove "$((1000 * dpi / 96))" "$((760 * dpi / 96))"
  sleep 2
fi

mkdir -p "$(dirname "$output")"
import -window "$window" "$output"
echo "$output"
