#!/usr/bin/env bash
# Installs a build into a scratch prefix, as `cmake --install` does for a
# user, and checks what a desktop needs there: the program in bin/, the menu
# entry in share/applications/ whose Exec and Icon name the installed program
# and icon, and the icon in the hicolor theme as an SVG plus one PNG per usual
# size, each really of the size its folder promises; the AppStream metainfo
# in share/metainfo/ and the manual page in share/man/man1/.
# Usage: install_layout.sh BUILD_DIR
set -euo pipefail

build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
prefix="$(mktemp -d)"
trap 'rm -rf -- "$prefix"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

cmake --install "$build" --prefix "$prefix" --component ornavel >/dev/null

[ -x "$prefix/bin/ornavel" ] || fail "bin/ornavel is missing or not executable"

entry="$prefix/share/applications/ornavel.desktop"
[ -f "$entry" ] || { fail "share/applications/ornavel.desktop is missing"; exit 1; }
"$here/validate_entry.sh" "$entry" >/dev/null || fail "the installed entry does not validate"
key() { sed -n "s/^$1=//p" "$entry"; }

# The program takes no arguments, so Exec names it alone, with no %f or %u
# that would hand it the files of a "open with".
exec_line="$(key Exec)"
[ "$exec_line" = ornavel ] || fail "Exec is '$exec_line', want 'ornavel'"
[ -x "$prefix/bin/$exec_line" ] || fail "Exec '$exec_line' is not a program in bin/"
[ "$(key Terminal)" = false ] || fail "Terminal is '$(key Terminal)', want 'false'"

icon="$(key Icon)"
icons="$prefix/share/icons/hicolor"
[ -f "$icons/scalable/apps/$icon.svg" ] || fail "no scalable icon $icon.svg"
for size in 16 24 32 48 64 128 256; do
  png="$icons/${size}x${size}/apps/$icon.png"
  if [ ! -f "$png" ]; then
    fail "no ${size}x${size} icon"
    continue
  fi
  # A PNG's width and height are the big-endian words at bytes 16 and 20.
  read -r -a b < <(od -An -tu1 -j16 -N8 -- "$png")
  have_w=$(( (b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3] ))
  have_h=$(( (b[4] << 24) | (b[5] << 16) | (b[6] << 8) | b[7] ))
  [ "$have_w" -eq "$size" ] && [ "$have_h" -eq "$size" ] ||
    fail "${size}x${size}/apps/$icon.png is ${have_w}x${have_h}, want ${size}x${size}"
done

[ -f "$prefix/share/man/man1/ornavel.1.gz" ] || fail "no share/man/man1/ornavel.1.gz"
metainfo=("$prefix"/share/metainfo/*.metainfo.xml)
[ -f "${metainfo[0]}" ] || fail "no metainfo in share/metainfo/"

[ "$failures" -eq 0 ] || exit 1
echo "ok: program, menu entry, icons, metainfo and manual page install where a desktop finds them"
