#!/usr/bin/env bash
# End to end on the Databases section: starts the app under Xvfb in a fresh
# HOME and, by keyboard only, creates a database, imports an NDJSON file
# through the file panel, adds an index (answering the question about the
# data already there), renames the database and deletes it. Afterwards the
# data folder holds neither name and the backup saved before the deletion
# holds the imported vertices under the new name; the renamed database held
# the index (read with mdb_dump when it is installed). Exits 77 (skipped) without
# Xvfb or xdotool.
#
# Without a window manager the focus is given back to the main window
# whenever a dialog closes; inside it the keyboard walks the section's
# fixed focus order: New Database, the list, the detail's scroll area,
# Export, Import, Rename, the element type, Label, Property, Add.
set -euo pipefail
app="$1"
source "$(dirname "$0")/xvfb_session.sh"
fail() {
  { echo "$1"; cat "$home/app.log"; } >&2
  [ -n "${OSTREL_SCREENSHOT:-}" ] && import -window root "$OSTREL_SCREENSHOT" 2>/dev/null || true
  exit 1
}

# The file to import: three films.
films="$home/films.ndjson"
for i in 1 2 3; do
  printf '{"type":"V","id":%s,"label":"Film","props":{"title":"film %s"}}\n' "$i" "$i"
done > "$films"

start_app

# A visible window titled exactly $1 other than the main window, waited for
# up to 10 s (sheets carry the application's name).
dialog() {
  local found=""
  for _ in $(seq 1 100); do
    for w in $(xdotool search --onlyvisible --name '' 2>/dev/null || true); do
      [ "$w" != "${window:-}" ] && [ "$(xdotool getwindowname "$w" 2>/dev/null)" = "$1" ] && { found="$w"; break; }
    done
    [ -n "$found" ] && break
    sleep 0.1
  done
  [ -n "$found" ] || fail "no dialog '$1'"
  xdotool windowfocus --sync "$found" 2>/dev/null || true
  echo "$found"
}
gone() {
  for _ in $(seq 1 200); do xdotool getwindowname "$1" >/dev/null 2>&1 || return 0; \
    xdotool search --onlyvisible --name '.*' 2>/dev/null | grep -qx "$1" || return 0; sleep 0.1; done
  fail "the dialog $1 stayed open"
}
main() { xdotool windowfocus --sync "$window" 2>/dev/null || true; sleep 0.3; }
# One key at a time: each may open or rebuild part of the window.
keys() { for k; do xdotool key "$k"; sleep 0.2; done; }
# A finished action that failed shows a notice titled "Couldn't …".
no_failure_notice() {
  for w in $(xdotool search --onlyvisible --name '' 2>/dev/null || true); do
    case "$(xdotool getwindowname "$w" 2>/dev/null)" in "Couldn't"*) fail "a failure notice: $(xdotool getwindowname "$w")" ;; esac
  done
}
until_true() {  # $1 tenths of a second, then the test
  local tries="$1"; shift
  for _ in $(seq 1 "$tries"); do "$@" && return 0; sleep 0.1; done
  return 1
}

window=""
for _ in $(seq 1 300); do
  window=$(xdotool search --onlyvisible --name '^OstrelDB Desktop$' 2>/dev/null | head -1 || true)
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || fail "no window"
for _ in $(seq 1 300); do grep -q "serving on port" "$home/app.log" && break; sleep 0.1; done
data="$home/.local/share/OstrelDB"
main

# The Databases section; Tab enters the list, Shift+Tab reaches New Database.
xdotool key ctrl+5
sleep 0.3
keys Tab shift+Tab space
sheet=$(dialog 'OstrelDB Desktop')
xdotool type --delay 5 films
xdotool key Return
gone "$sheet"
until_true 100 test -d "$data/data/films" || fail "films was not created"

# Import: the file panel takes a typed path.
main
keys Tab Tab Tab Tab space
panel=$(dialog 'Import')
xdotool type --delay 5 "$films"
xdotool key Return
gone "$panel"
notice=$(dialog 'Imported')
xdotool key Return
gone "$notice"

# An index on Film.title: the database holds data, so the app asks first.
# The import's busy state disabled Import, which passed the focus on to the
# element type.
main
keys Tab
xdotool type --delay 5 Film
keys Tab
xdotool type --delay 5 title
keys Tab space
question=$(dialog 'Build the index over the existing data?')
xdotool key Return
gone "$question"
# The detail stays busy (Rename disabled) until the index is built.
if command -v mdb_dump >/dev/null; then
  until_true 200 sh -c "mdb_dump -a -p '$data/data/films' 2>/dev/null | grep -aq 'idx:vertex:Film:title'" ||
    fail "films has no index on Film.title"
fi
sleep 1
no_failure_notice

# Rename films to movies: Add, disabled when clicked, passed the focus on to
# Delete Database…; four steps back (Property, Label, element type) reach
# Rename….
main
keys shift+Tab shift+Tab shift+Tab shift+Tab space
sheet=$(dialog 'OstrelDB Desktop')
xdotool key ctrl+a BackSpace
xdotool type --delay 5 movies
xdotool key Return
gone "$sheet"
until_true 200 test -d "$data/data/movies" || fail "films was not renamed"
until_true 100 test ! -e "$data/data/films" || fail "films was left after the rename"
no_failure_notice
# The rename gave the copy the index again: its catalog lists it.
if command -v mdb_dump >/dev/null; then
  mdb_dump -a -p "$data/data/movies" | grep -aq 'idx:vertex:[^:]*:title' || fail "movies has no index on title"
fi

# Delete movies: the detail of movies replaced that of films and nothing has
# the focus; a step back from the window's start reaches the newest control,
# the detail's Delete Database….
sleep 1
main
keys shift+Tab space
sheet=$(dialog 'OstrelDB Desktop')
xdotool type --delay 5 movies
keys Tab Tab space
gone "$sheet"
until_true 200 test ! -e "$data/data/movies" || fail "movies was not deleted"
no_failure_notice

kill -TERM "$app_pid"
for _ in $(seq 1 300); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$app_pid" 2>/dev/null; then echo "the app did not quit"; exit 1; fi
wait "$app_pid" || fail "the app exited with a failure"
app_pid=""

# The copy saved before the deletion holds the three films under the new name.
[ "$(ls "$data/data")" = default ] || fail "left in the data folder: $(ls "$data/data")"
backup=$(find "$data" -name 'movies-*.ndjson' -type f | head -1)
[ -n "$backup" ] || { ls -laR "$data"; fail "no backup of movies"; }
[ "$(grep -c '"Film"' "$backup")" = 3 ] || { cat "$backup"; fail "the backup lacks the films"; }
[ -d "$data/data/default" ] || fail "the default database is gone"
echo "databases scenario passed"
