#!/usr/bin/env bash
# Runs lintian, Debian's package checker, on the package: no error and no
# warning may remain. Informational and pedantic tags are shown but pass.
# Skipped (77) where lintian is not installed; scripts/setup.sh installs it.
# Usage: lintian.sh DEB_DIR
set -euo pipefail

if ! command -v lintian >/dev/null; then
  echo "skipped: lintian is not installed (apt-get install lintian)"
  exit 77
fi
debs=("$1"/*.deb)
deb="$(realpath -- "${debs[0]}")"
# lintian runs its checks from a folder of its own; the home of the build
# user may be read-only or absent.
status=0
report="$(cd / && lintian --fail-on error,warning --info --display-info --pedantic -- "$deb" 2>&1)" || status=$?
# As root lintian says that it would rather not be; that is no finding.
report="$(grep -vx 'running with root privileges is not recommended!' <<<"$report" || true)"
if [ "$status" -ne 0 ]; then
  printf '%s\n' "$report"
  echo "FAIL: lintian found errors or warnings in $(basename "$deb")" >&2
  exit 1
fi
[ -z "$report" ] || printf '%s\n' "$report"
echo "ok: lintian reports no error and no warning for $(basename "$deb")"
