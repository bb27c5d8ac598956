#!/usr/bin/env bash
# Checks a desktop entry with desktop-file-validate (Debian's
# desktop-file-utils). Warnings and hints fail it too: each of them names
# something a menu would show wrongly or not at all.
# Usage: validate_entry.sh ENTRY.desktop
set -euo pipefail

if ! command -v desktop-file-validate >/dev/null; then
  echo "desktop-file-validate is missing: apt-get install desktop-file-utils" >&2
  exit 1
fi
if ! report="$(desktop-file-validate -- "$1" 2>&1)" || [ -n "$report" ]; then
  printf '%s\n' "$report"
  echo "FAIL: desktop-file-validate found faults in $1" >&2
  exit 1
fi
echo "ok: $1 is a valid desktop entry"
