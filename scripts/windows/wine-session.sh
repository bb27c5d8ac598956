#!/usr/bin/env bash
# Runs a command (the Windows test suite) inside one Wine session on the
# current X server: the Wine server and Wine's own processes (services,
# the desktop) are started first, their output kept apart, and stay up
# until the command has ended.
#
#   scripts/windows/wine-session.sh command [args...]    (WINEPREFIX set)
#
# Started by the first test instead, they would hold that test's output
# pipe open, and ctest would wait on it until the last of them quit at the
# end of the run: a test of a second would take as long as the whole suite.
set -euo pipefail

# Persistent: the server and Wine's own processes outlive every gap
# between two tests.
/usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1
/usr/lib/wine/wine64 wineboot --init </dev/null >/dev/null 2>&1
status=0
"$@" || status=$?
/usr/lib/wine/wineserver -k
exit "$status"
