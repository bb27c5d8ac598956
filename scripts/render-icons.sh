#!/usr/bin/env bash
# Renders packaging/icons/ornavel.svg to the PNG sizes that desktops look up
# in the hicolor theme, as packaging/icons/ornavel-<size>.png. The PNGs are
# committed, so building and installing never need a renderer; run this after
# editing the SVG. Uses rsvg-convert (Debian's librsvg2-bin), or ImageMagick 6
# where that is missing.
set -euo pipefail

icons="$(cd "$(dirname "$0")/../packaging/icons" && pwd)"
svg="$icons/ornavel.svg"
sizes=(16 24 32 48 64 128 256)

if command -v rsvg-convert >/dev/null; then
  render() { rsvg-convert --width "$1" --height "$1" --output "$2" "$svg"; }
elif command -v convert-im6.q16 >/dev/null; then
  # A high density before reading keeps small sizes sharp; -strip drops the
  # time stamps so that a render of an unchanged SVG is byte for byte the same.
  render() { convert-im6.q16 -background none -density 384 "$svg" -resize "$1x$1" -strip "PNG32:$2"; }
else
  echo "render-icons.sh: needs rsvg-convert (apt-get install librsvg2-bin) or ImageMagick" >&2
  exit 1
fi

for size in "${sizes[@]}"; do
  render "$size" "$icons/ornavel-$size.png"
done
echo "Rendered ${sizes[*]} px from $svg"
