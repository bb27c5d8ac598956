#!/usr/bin/env bash
# Checks the package's AppStream metainfo the way software centres read it:
# appstreamcli validates the files of the unpacked package as one tree, so
# the menu entry that the metainfo names as its launchable must be in it.
# The network is not asked (--no-net): the screenshot is not fetched. Only
# pedantic notes may remain. Then the fields software centres show: the
# release is the package's version, and there is a screenshot and a content
# rating. Skipped (77) where appstreamcli is not installed; scripts/setup.sh
# installs it.
# Usage: appstream.sh DEB_DIR
set -euo pipefail

if ! command -v appstreamcli >/dev/null; then
  echo "skipped: appstreamcli is not installed (apt-get install appstream)"
  exit 77
fi
debs=("$1"/*.deb)
deb="${debs[0]}"
unpacked="$(mktemp -d)"
trap 'rm -rf -- "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

metainfo=("$unpacked"/usr/share/metainfo/*.metainfo.xml)
[ ${#metainfo[@]} -eq 1 ] && [ -f "${metainfo[0]}" ] || { fail "want one metainfo file in /usr/share/metainfo"; exit 1; }
id="$(basename "${metainfo[0]}" .metainfo.xml)"

if ! report="$(appstreamcli validate-tree --no-net --explain "$unpacked" 2>&1)"; then
  printf '%s\n' "$report"
  fail "appstreamcli does not pass the metainfo"
fi
printf '%s\n' "$report"

field() { python3 -c 'import sys, xml.etree.ElementTree as E; r = E.parse(sys.argv[1]).getroot(); print("\n".join((e.text or "").strip() if sys.argv[3] == "" else e.get(sys.argv[3], "") for e in r.findall(sys.argv[2])))' "${metainfo[0]}" "$1" "${2:-}"; }
[ "$(field id)" = "$id" ] || fail "the id is '$(field id)', want '$id' as the file is named"
[ "$(field launchable)" = ornavel.desktop ] || fail "the launchable is '$(field launchable)', want ornavel.desktop"
[ "$(field releases/release version | head -n 1)" = "$(dpkg-deb -f "$deb" Version)" ] ||
  fail "the latest release is '$(field releases/release version | head -n 1)', want the package's $(dpkg-deb -f "$deb" Version)"
[ -n "$(field screenshots/screenshot/image)" ] || fail "no screenshot"
[ "$(field content_rating type)" = oars-1.1 ] || fail "no OARS content rating"
[ -n "$(field summary)" ] && [ -n "$(field description/p | head -n 1)" ] || fail "no summary or description"

[ "$failures" -eq 0 ] || exit 1
echo "ok: $id.metainfo.xml passes appstreamcli and names its menu entry, release and screenshot"
