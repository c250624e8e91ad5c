#!/usr/bin/env bash
# End to end on an import that goes wrong: starts the app under Xvfb in a
# fresh HOME, makes a database "people" and imports 20,000 vertices into it
# through the Databases section, by keyboard only. Then:
# - a file of 5,000 good lines, a vertex with a text id, and 1,000 more is
#   refused before anything is written: the notice names line 5001 and its
#   fault and says nothing was imported; the database still holds 20,000;
# - a file whose second line is 68,157,499 bytes long (over the 64 MiB an
#   import takes) is refused the same way, before anything is written;
# - a file whose line 5001 only the engine refuses (a label longer than a
#   name may be) stops the import there: the notice names the line, its
#   fault and the 4,000 vertices kept (the whole batches before it), the
#   database holds 24,000, and "Put Back as Before" puts it back to the
#   20,000 of the copy taken before the import.
# The notices are read from the app's log (ostrel.desktop.databases), the
# counts from the database's vertex table with mdb_stat. Exits 77 (skipped)
# without Xvfb, xdotool or mdb_stat. With ImageMagick's import it keeps a
# picture of the failure notice as $OSTREL_SCREENSHOT, when set.
set -euo pipefail
app="$1"
command -v mdb_stat >/dev/null || exit 77
source "$(dirname "$0")/xvfb_session.sh"
fail() {
  { echo "$1"; cat "$home/app.log"; } >&2
  exit 1
}

# The files: one vertex a line, ids from 1.
python3 - "$home" <<'EOF'
import json, sys
home = sys.argv[1]
def vertices(first, count):
    return [json.dumps({"type": "V", "id": i, "label": "person", "props": {"name": f"p{i}"}}) for i in range(first, first + count)]
with open(f"{home}/people.ndjson", "w") as f:
    f.write("\n".join(vertices(1, 20000)) + "\n")
with open(f"{home}/text-id.ndjson", "w") as f:
    f.write("\n".join(vertices(1, 5000) + ['{"type":"V","id":"oops","label":"person"}'] + vertices(5001, 1000)) + "\n")
# A line of 68,157,499 bytes, over the 64 MiB an import takes, after a good one.
with open(f"{home}/huge-line.ndjson", "w") as f:
    head = '{"type":"V","id":2,"label":"person","props":{"blob":"'
    tail = '"}}'
    f.write(vertices(1, 1)[0] + "\n" + head + "x" * (68157499 - len(head) - len(tail)) + tail + "\n")
with open(f"{home}/long-label.ndjson", "w") as f:
    f.write("\n".join(vertices(1, 5000) + [json.dumps({"type": "V", "id": 5001, "label": "x" * 600})] +
                      vertices(5002, 1000)) + "\n")
EOF

start_app

window=""
for _ in $(seq 1 300); do
  window=$(xdotool search --onlyvisible --name '^OstrelDB Desktop$' 2>/dev/null | head -1 || true)
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || fail "no window"
for _ in $(seq 1 300); do grep -q "serving on port" "$home/app.log" && break; sleep 0.1; done
data="$home/.local/share/OstrelDB"

# A visible window titled exactly $1 other than the main window, waited for
# up to 60 s (an import of thousands of lines under the sanitizers).
dialog() {
  local found=""
  for _ in $(seq 1 600); do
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
keys() { for k; do xdotool key "$k"; sleep 0.2; done; }
until_true() {  # $1 tenths of a second, then the test
  local tries="$1"; shift
  for _ in $(seq 1 "$tries"); do "$@" && return 0; sleep 0.1; done
  return 1
}
vertices() { mdb_stat -s b_v_tbl "$data/data/people" | sed -n 's/^ *Entries: //p'; }
# The last notice the app logged: "notice: <title> -- <message> [<action>]".
notice_text() { grep 'notice:' "$home/app.log" | tail -1; }
expect_notice() {  # the notice's line must hold each argument (numbers with or without group separators)
  local line; line=$(notice_text)
  for part; do
    case "${line//,/}" in *"${part//,/}"*) ;; *) fail "the notice lacks '$part': $line" ;; esac
  done
}
# Import $1 through the panel the Import button opens; the focus is on
# Import when it is called.
import_file() {
  keys space
  local panel; panel=$(dialog 'Import')
  xdotool type --delay 5 "$1"
  xdotool key Return
  gone "$panel"
}

# Databases section: New Database, "people".
main
xdotool key ctrl+5
sleep 0.3
keys Tab shift+Tab space
sheet=$(dialog 'OstrelDB Desktop')
xdotool type --delay 5 people
xdotool key Return
gone "$sheet"
until_true 100 test -d "$data/data/people" || fail "people was not created"

# 20,000 vertices to begin with.
main
keys Tab Tab Tab Tab
import_file "$home/people.ndjson"
notice=$(dialog 'Imported')
expect_notice "Imported" "20,000 vertices"
xdotool key Return
gone "$notice"
[ "$(vertices)" = 20000 ] || fail "people holds $(vertices) vertices, not 20000"

# The text id: refused by the check, nothing written. The import's busy
# state passed the focus on to the element type; Import is two steps back.
main
keys shift+Tab shift+Tab
import_file "$home/text-id.ndjson"
notice=$(dialog "Couldn't import")
expect_notice "text-id.ndjson can't be imported: line 5001:" "Nothing was imported"
xdotool key Return
gone "$notice"
[ "$(vertices)" = 20000 ] || fail "after a refused file people holds $(vertices) vertices"

# The line over 64 MiB: refused before anything is written, as the engine
# would refuse it.
main
keys shift+Tab shift+Tab
import_file "$home/huge-line.ndjson"
notice=$(dialog "Couldn't import")
expect_notice "huge-line.ndjson can't be imported: line 2: longer than 64 MiB" "Nothing was imported"
if [ -n "${OSTREL_SHOTS:-}" ] && command -v import >/dev/null; then
  mkdir -p "$OSTREL_SHOTS"
  sleep 0.5
  import -window "$notice" "$OSTREL_SHOTS/import-huge-line.png" 2>/dev/null || true
fi
xdotool key Return
gone "$notice"
[ "$(vertices)" = 20000 ] || fail "after the file with a long line people holds $(vertices) vertices"

# The long label: the engine stops at line 5001 and keeps what came before.
main
keys shift+Tab shift+Tab
import_file "$home/long-label.ndjson"
notice=$(dialog "Couldn't import")
expect_notice "line 5001" "NameTooLong" "The 4000 vertices and 0 edges imported before it stay" "[Put Back as Before]"
[ "$(vertices)" = 24000 ] || fail "the stopped import left $(vertices) vertices, not 24000"
if [ -n "${OSTREL_SCREENSHOT:-}" ] && command -v import >/dev/null; then
  sleep 0.5
  import -window root "$OSTREL_SCREENSHOT" 2>/dev/null && echo "screenshot: $OSTREL_SCREENSHOT"
fi
# The notice's buttons: OK holds the focus, the offered step is the other.
keys Tab space
gone "$notice"
notice=$(dialog 'Put back')
expect_notice "people is as it was before the import"
xdotool key Return
gone "$notice"
[ "$(vertices)" = 20000 ] || fail "put back, people holds $(vertices) vertices, not 20000"

kill -TERM "$app_pid"
for _ in $(seq 1 300); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$app_pid" 2>/dev/null; then echo "the app did not quit"; exit 1; fi
wait "$app_pid" || fail "the app exited with a failure"
app_pid=""
echo "import scenario passed"
