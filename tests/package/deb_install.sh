#!/usr/bin/env bash
# Installs the Debian package on this machine with dpkg, which refuses it
# when a dependency is not an installed package, starts the installed program
# the way a desktop's menu does (by the entry's Exec, found on PATH, in a bare
# environment) on an X server of its own, waits for its window, closes the
# window as a window manager would, and removes the package again. The
# machine is left as it was, also when a step fails.
# It changes the machine while it runs, so it runs only on CI (CI=true) or
# when `make test-system` asks for it (ORNAVEL_SYSTEM_TESTS=1). It needs
# root, and must not replace or remove a user's copy of Ornavel. Otherwise
# it exits 77 (skipped), saying why.
# Usage: deb_install.sh DEB_DIR
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
debs=("$1"/*.deb)
deb="${debs[0]}"
title="Ornavel - Vastmoor"

if [ "${CI:-}" != true ] && [ "${ORNAVEL_SYSTEM_TESTS:-}" != 1 ]; then
  echo "skipped: installs and removes a package; runs only with CI=true or under make test-system"
  exit 77
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: installing a package needs root"
  exit 77
fi
installed_status() { dpkg-query -W -f='${db:Status-Status}' ornavel 2>/dev/null || true; }
status="$(installed_status)"
if { [ -n "$status" ] && [ "$status" != not-installed ]; } || [ -e /usr/bin/ornavel ]; then
  echo "skipped: Ornavel is installed on this machine already (dpkg: ${status:-none})"
  exit 77
fi
for tool in Xvfb xdotool; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing" >&2; exit 1; }
done

scratch="$(mktemp -d)"
xvfb_pid="" app_pid="" we_installed=0
cleanup() {
  if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  # dpkg leaves a half-installed package behind when configuring fails, so
  # any state but "not installed" is purged.
  local now
  now="$(installed_status)"
  if [ "$we_installed" -eq 1 ] && [ -n "$now" ] && [ "$now" != not-installed ]; then
    dpkg --purge ornavel >/dev/null 2>&1 ||
      echo "WARNING: could not remove ornavel; run dpkg --purge ornavel" >&2
    # Removing the menu entry and icons leaves the desktop database's and the
    # icon cache's triggers pending until the next dpkg run; run them now, so
    # that those packages read as installed again, as before the test.
    dpkg --triggers-only --pending >/dev/null 2>&1 || true
  fi
  rm -rf -- "$scratch"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

we_installed=1
if ! dpkg -i -- "$deb" >"$scratch/dpkg.log" 2>&1; then
  cat "$scratch/dpkg.log" >&2
  echo "FAIL: dpkg could not install $(basename "$deb")" >&2
  exit 1
fi

# A desktop runs the entry's Exec through PATH.
entry=/usr/share/applications/ornavel.desktop
exec_line="$(sed -n 's/^Exec=//p' "$entry")"
program="$(PATH=/usr/local/bin:/usr/bin:/bin command -v -- "$exec_line" || true)"
[ "$program" = /usr/bin/ornavel ] ||
  { echo "FAIL: Exec '$exec_line' of the installed entry runs '${program:-nothing}', want /usr/bin/ornavel" >&2; exit 1; }

# An X server of its own, so that the window found is this program's and
# not one that another test opened on the shared display.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$scratch/display" 2>"$scratch/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$scratch/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.1
done
[ -s "$scratch/display" ] || { cat "$scratch/xvfb.log" >&2; echo "FAIL: Xvfb did not start" >&2; exit 1; }
display=":$(head -n 1 "$scratch/display")"

# Nothing from the build or test environment reaches the program.
(cd / && exec env -i DISPLAY="$display" HOME="$scratch" PATH=/usr/local/bin:/usr/bin:/bin \
   "$program" </dev/null >"$scratch/out.log" 2>&1) &
app_pid=$!

window=""
for _ in $(seq 150); do
  window="$(DISPLAY="$display" xdotool search --name "^${title}\$" 2>/dev/null | head -n 1 || true)"
  [ -n "$window" ] && break
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.2
done
if [ -z "$window" ]; then
  cat "$scratch/out.log" >&2
  echo "FAIL: no window titled '$title' appeared" >&2
  exit 1
fi

DISPLAY="$display" "$here/close_window.py" "$window"
for _ in $(seq 100); do
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$app_pid" 2>/dev/null; then
  echo "FAIL: the program was still running after its window was closed" >&2
  exit 1
fi
app_status=0
wait "$app_pid" || app_status=$?
app_pid=""
if [ "$app_status" -ne 0 ] || [ -s "$scratch/out.log" ]; then
  cat "$scratch/out.log" >&2
  echo "FAIL: closing the window ended the program with status $app_status and output" >&2
  exit 1
fi

if ! dpkg --purge ornavel >"$scratch/dpkg.log" 2>&1; then
  cat "$scratch/dpkg.log" >&2
  echo "FAIL: dpkg could not remove ornavel" >&2
  exit 1
fi
we_installed=0
for gone in /usr/bin/ornavel "$entry" /usr/share/icons/hicolor/scalable/apps/ornavel.svg; do
  [ ! -e "$gone" ] || { echo "FAIL: $gone is still there after removal" >&2; exit 1; }
done
echo "ok: installed, opened '$title' from the menu entry's Exec, closed it, removed"
