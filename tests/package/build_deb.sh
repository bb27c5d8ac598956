#!/usr/bin/env bash
# Builds the Debian package of a build folder with CPack into OUT_DIR, a
# scratch folder of the tests, and leaves exactly one .deb there.
# Usage: build_deb.sh BUILD_DIR OUT_DIR
set -euo pipefail

build="$1" out="$2"
rm -rf -- "$out"
mkdir -p -- "$out"
if ! log="$(cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" 2>&1)"; then
  printf '%s\n' "$log" >&2
  echo "FAIL: cpack could not build the package" >&2
  exit 1
fi
debs=("$out"/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: want one .deb in $out" >&2; exit 1; }
echo "ok: built ${debs[0]##*/}"
