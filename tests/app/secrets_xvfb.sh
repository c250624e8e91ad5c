#!/usr/bin/env bash
# End to end on the secret store when it keeps nothing, under Xvfb in a fresh
# HOME, with $2 naming the keyring:
#   nobus     no session bus at all;
#   refusing  a bus of its own on which a wallet ($3, fake_wallet) refuses
#             every request, as one whose unlock prompt was cancelled.
# By keyboard: the launch says why the assistant's access token is not kept
# (the Assistant tab shows it beside the token); a server saved with a
# password stays in its editor saying the password was not kept, and "Keep
# for This Session" keeps it; Edit Server > Test and connecting then use it
# without asking, and the app and its window are still there afterwards.
# Last, a server reached with TLS that serves without it (as another copy of
# the app does) fails saying why and what to do.
# Exits 77 (skipped) without Xvfb or xdotool, and for "refusing" without
# dbus-daemon or where libsecret is installed (the store would not ask the
# wallet then). With OSTREL_SHOTS set to a folder it keeps a picture of each
# step there as secrets-<keyring>-<step>.png.
set -euo pipefail
app="$1"
keyring="$2"
wallet="${3:-}"
source "$(dirname "$0")/xvfb_session.sh"
fail() {
  { echo "$1"; cat "$home/app.log"; [ -f "$home/wallet.log" ] && cat "$home/wallet.log"; } >&2
  exit 1
}

case "$keyring" in
  nobus)
    [ -n "${bus_pid:-}" ] && kill "$bus_pid" 2>/dev/null || true
    bus_pid=""
    bus_address="disabled:"
    token_said="No secret service is running, so the access token is not kept"
    store_said="No secret service is running."
    ;;
  refusing)
    [ "$bus_address" != "disabled:" ] || exit 77
    ldconfig -p 2>/dev/null | grep -q 'libsecret-1\.so' && { echo "libsecret is installed: the wallet is not asked"; exit 77; }
    DBUS_SESSION_BUS_ADDRESS="$bus_address" "$wallet" >"$home/wallet.log" 2>&1 &
    wallet_pid=$!
    trap '[ -n "${wallet_pid:-}" ] && kill "$wallet_pid" 2>/dev/null; cleanup' EXIT
    for _ in $(seq 1 100); do grep -q ready "$home/wallet.log" && break; sleep 0.1; done
    grep -q ready "$home/wallet.log" || fail "the wallet did not start"
    token_said="The secret service refused to give the stored access token"
    store_said="The secret service refused access."
    ;;
  *) echo "unknown keyring $keyring"; exit 2 ;;
esac

start_app

shot() {  # $1 window, $2 step
  [ -n "${OSTREL_SHOTS:-}" ] && command -v import >/dev/null || return 0
  mkdir -p "$OSTREL_SHOTS"
  sleep 0.5  # painted after the change it shows
  import -window "$1" "$OSTREL_SHOTS/secrets-$keyring-$2.png" 2>/dev/null || true
}
# A visible window titled exactly $1 other than the main window, waited for up to 10 s.
dialog() {
  local found=""
  for _ in $(seq 1 100); do
    for w in $(xdotool search --onlyvisible --name '' 2>/dev/null || true); do
      [ "$w" != "${window:-}" ] && [ "$(xdotool getwindowname "$w" 2>/dev/null)" = "$1" ] && { found="$w"; break; }
    done
    [ -n "$found" ] && break
    sleep 0.1
  done
  [ -n "$found" ] || fail "no window '$1'"
  xdotool windowfocus --sync "$found" 2>/dev/null || true
  echo "$found"
}
gone() {
  for _ in $(seq 1 200); do
    xdotool search --onlyvisible --name '.*' 2>/dev/null | grep -qx "$1" || return 0
    sleep 0.1
  done
  fail "the window $1 stayed open"
}
logged() {  # waits up to 15 s for a line holding $1 in the app's log
  for _ in $(seq 1 150); do grep -qF -- "$1" "$home/app.log" && return 0; sleep 0.1; done
  fail "the log never said: $1"
}
main() { xdotool windowfocus --sync "$window" 2>/dev/null || true; sleep 0.3; }
keys() { for k; do xdotool key "$k"; sleep 0.2; done; }
alive() {
  kill -0 "$app_pid" 2>/dev/null || fail "the app ended"
  xdotool search --onlyvisible --name '^OstrelDB Desktop$' 2>/dev/null | grep -qx "$window" || fail "the main window vanished"
}

window=""
for _ in $(seq 1 300); do
  window=$(xdotool search --onlyvisible --name '^OstrelDB Desktop$' 2>/dev/null | head -1 || true)
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || fail "no window"
for _ in $(seq 1 300); do grep -q "serving on port" "$home/app.log" && break; sleep 0.1; done
port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["serverPort"])' "$home/.config/OstrelDB/settings.json")

# The launch: the token is not kept, and the Assistant tab says why.
logged "$token_said"
main
xdotool key ctrl+comma
settings=$(dialog Settings)
keys ctrl+Tab ctrl+Tab
shot "$settings" assistant-token
xdotool key Escape
gone "$settings"

# Connection > Add Server…: a server with a user and a password. It is this
# app's own server reached as 0.0.0.0 (not a loopback name), without
# encryption.
# The menu opens on its first entry.
main
keys alt+c Down Return
editor=$(dialog "New Connection")
xdotool type --delay 5 Lab
keys Tab
xdotool type --delay 5 0.0.0.0
keys Tab ctrl+a
xdotool type --delay 5 "$port"
keys Tab
xdotool type --delay 5 ada
keys Tab
xdotool type --delay 5 pw-typed
keys Tab Tab space Return
notkept=$(dialog "Password Not Kept")
[ "$notkept" = "$editor" ] || fail "the editor closed before the store answered"
logged "the password of Lab was not kept: $store_said"
shot "$editor" password-not-kept
xdotool key Return  # Keep for This Session
gone "$editor"
logged "the password of Lab is kept for this session"
alive

# Connection > Edit Server > Lab, then Test (the ninth control from the name).
main
keys alt+c Down Down Down Right Return
editor=$(dialog "Edit Connection")
keys Tab Tab Tab Tab Tab Tab Tab Tab space
logged "testing Lab"
shot "$editor" test
grep -q "The saved password can't be read" "$home/app.log" && fail "the test asked the store for the password kept for the session"
xdotool key Escape
gone "$editor"
alive

# Connecting uses it too: no password prompt.
main
keys alt+c Down Return
sleep 2
for w in $(xdotool search --onlyvisible --name '' 2>/dev/null || true); do
  case "$(xdotool getwindowname "$w" 2>/dev/null)" in "Password for"*) fail "asked for the password kept for the session" ;; esac
done
shot "$window" connect
alive

# Another copy of the app on the network serves without TLS unless it has a
# certificate: a server added with the encryption the app chooses for any
# host but this one fails, saying why and what to do.
main
keys alt+c Down Down Return
editor=$(dialog "New Connection")
xdotool type --delay 5 "Other Desktop"
keys Tab
xdotool type --delay 5 0.0.0.0
keys Tab ctrl+a
xdotool type --delay 5 "$port"
keys Return
gone "$editor"
main
keys alt+c Down Down Return
logged "connecting to Other Desktop failed: 0.0.0.0:$port didn't answer the encrypted (TLS) connection"
grep -q "“Connect without encryption”" "$home/app.log" || fail "the failure does not say what to do"
shot "$window" no-tls
alive

kill -TERM "$app_pid"
for _ in $(seq 1 300); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$app_pid" 2>/dev/null; then fail "the app did not quit"; fi
wait "$app_pid" || fail "the app exited with a failure"
app_pid=""
grep -q "pw-typed" "$home/.config/OstrelDB/settings.json" && fail "the password reached the settings"
if [ "$keyring" = refusing ]; then grep -q "refused" "$home/wallet.log" || fail "the wallet was never asked"; fi
echo "secrets scenario ($keyring) passed"
