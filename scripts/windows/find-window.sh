# Sourced by the scripts that drive the Windows program under Wine on an X
# server (DISPLAY set).

# The first window whose name matches $1, within $2 seconds. xdotool quits
# on an X error when a window goes between its listing and its query, as
# Wine's windows do while it starts, so each search that fails is made again.
find_window() {
  local deadline=$((SECONDS + $2)) found
  while [ "$SECONDS" -lt "$deadline" ]; do
    found="$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1 || true)"
    [ -n "$found" ] && { echo "$found"; return 0; }
    sleep 0.2
  done
  return 1
}
