#!/usr/bin/env bash
# Takes a picture of Ornavel's window as it first opens, on an X server of
# its own, so that nothing else on the screen can cover it.
#
#   scripts/screenshot.sh PROGRAM [OUTPUT]
#
# PROGRAM is the built binary (e.g. build/app/ornavel); OUTPUT is the PNG to
# write, docs/screenshot.png in the repository by default. Needs Xvfb,
# xdotool and ImageMagick's import (scripts/setup.sh installs them).
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 PROGRAM [OUTPUT]" >&2
  exit 2
fi
program=$1
output=${2:-"$(cd "$(dirname "$0")/.." && pwd)/docs/screenshot.png"}
title="Ornavel - Vastmoor"

work=$(mktemp -d)
xvfb_pid=
app_pid=
# Stops the program and the server that this script started, and no other.
stop() {
  if [ -n "$1" ]; then
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}
cleanup() {
  stop "$app_pid"
  stop "$xvfb_pid"
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display number and writes it to the pipe.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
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

mkdir -p "$(dirname "$output")"
import -window "$window" "$output"
echo "$output"
