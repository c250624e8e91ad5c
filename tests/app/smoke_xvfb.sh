#!/usr/bin/env bash
# End to end: starts the app under Xvfb in a fresh HOME, waits for its
# window, runs a statement, quits with SIGTERM (the same sequence as closing
# the window) and checks the process ended and left its data folder and
# settings readable. Exits 77 (skipped) without Xvfb or xdotool.
# With ImageMagick's import it also keeps a picture of the main window
# showing a result table, as $OSTREL_SCREENSHOT or main_window.png in the
# working folder (the build's tests folder under ctest).
set -euo pipefail
app="$1"
source "$(dirname "$0")/xvfb_session.sh"

start_app

window=""
for _ in $(seq 1 300); do
  window=$(xdotool search --onlyvisible --name '^OstrelDB Desktop$' 2>/dev/null | head -1 || true)
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || { echo "no window"; cat "$home/app.log"; exit 1; }

# Wait until the engine serves, then run one statement.
for _ in $(seq 1 300); do grep -q "serving on port" "$home/app.log" && break; sleep 0.1; done
# Real input events (XTEST) to the focused editor; without a window manager
# the window is focused explicitly.
xdotool windowfocus --sync "$window" 2>/dev/null || true
ran=""
for _ in 1 2 3; do
  xdotool key ctrl+a BackSpace
  xdotool type --delay 5 "g.addV('smoke')"
  xdotool key ctrl+Return
  for _ in $(seq 1 100); do
    if grep -q "smoke" "$home/.config/OstrelDB/settings.json" 2>/dev/null; then ran=1; break; fi
    sleep 0.1
  done
  [ -n "$ran" ] && break
done
[ -n "$ran" ] || { echo "the statement did not run"; cat "$home/app.log"; exit 1; }

# A result to picture: a table of the vertex just written.
if command -v import >/dev/null; then
  shot="${OSTREL_SCREENSHOT:-$PWD/main_window.png}"
  xdotool key ctrl+a BackSpace
  xdotool type --delay 5 "g.V().limit(5)"
  xdotool key ctrl+Return
  for _ in $(seq 1 100); do
    grep -q "g.V().limit(5)" "$home/.config/OstrelDB/settings.json" 2>/dev/null && break
    sleep 0.1
  done
  sleep 0.5  # the answer is painted after the history is saved
  if import -window "$window" "$shot" 2>/dev/null; then echo "screenshot: $shot"; fi
fi

kill -TERM "$app_pid"
for _ in $(seq 1 300); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$app_pid" 2>/dev/null; then echo "the app did not quit"; exit 1; fi
wait "$app_pid" || { echo "the app exited with a failure"; cat "$home/app.log"; exit 1; }
app_pid=""

# The first launch made the "Default" workspace there, its databases in data/.
data="$home/.local/share/OstrelDB"
[ -f "$data/workspace.json" ] || { echo "no workspace in $data"; ls -laR "$home"; exit 1; }
[ -d "$data/data/default" ] || { echo "no default database in $data/data"; ls -laR "$home"; exit 1; }
python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert "g.addV('"'"'smoke'"'"')" in d["consoleHistory"], d' \
  "$home/.config/OstrelDB/settings.json"
echo "smoke test passed"
