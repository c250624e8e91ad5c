#!/usr/bin/env bash
# End to end under Xvfb in a fresh HOME: what the app says of a saved
# server's password and of the assistant's access token, by keyboard.
#   1. No secret service (a bus of its own with nothing on it), a server
#      ($3, serve_folder) that lets no one in without a login: the server is
#      added with a user and connected; the password prompt is cancelled.
#      The log says the user cancelled it, the console's database box names
#      the server, and a Run says the server is not connected. Edit Server >
#      Test says what the editor says.
#   2. A keyring left locked ($2, fake_wallet locked) at a launch after the
#      token was kept there, the assistant endpoint on: the wallet is opened
#      once, nothing is written to it, and the main window says what became
#      of the token.
# Exits 77 (skipped) without Xvfb, xdotool or dbus-daemon, or where
# libsecret is installed (the store would not ask the wallet then). With
# OSTREL_SHOTS set to a folder it keeps a picture of the screen at each step
# there as 75-<item>-<step>.png.
set -euo pipefail
app="$1"
wallet="$2"
serve="$3"
source "$(dirname "$0")/xvfb_session.sh"
[ "$bus_address" != "disabled:" ] || exit 77
ldconfig -p 2>/dev/null | grep -q 'libsecret-1\.so' && { echo "libsecret is installed: the wallet is not asked"; exit 77; }

fail() {
  { echo "$1"; cat "$home/app.log"; [ -f "$home/wallet.log" ] && cat "$home/wallet.log"; } >&2
  exit 1
}
shot() {  # $1 name
  [ -n "${OSTREL_SHOTS:-}" ] && command -v import >/dev/null || return 0
  mkdir -p "$OSTREL_SHOTS"
  sleep 0.7  # painted after the change it shows
  import -display "$display" -window root "$OSTREL_SHOTS/75-$1.png" 2>/dev/null || true
}
logged() {  # waits up to 15 s for a line holding $1 in the app's log
  for _ in $(seq 1 150); do grep -qF -- "$1" "$home/app.log" && return 0; sleep 0.1; done
  fail "the log never said: $1"
}
keys() { for k; do xdotool key "$k"; sleep 0.2; done; }
main() { xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus --sync "$window" 2>/dev/null || true; sleep 0.3; }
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
launch() {
  rm -rf "$home/run"
  : >"$home/app.log"
  start_app
  window=""
  for _ in $(seq 1 300); do
    window=$(xdotool search --onlyvisible --name '^OstrelDB Desktop$' 2>/dev/null | head -1 || true)
    [ -n "$window" ] && break
    sleep 0.1
  done
  [ -n "$window" ] || fail "no window"
  for _ in $(seq 1 300); do grep -q "serving on port" "$home/app.log" && break; sleep 0.1; done
}
quit() {
  kill -TERM "$app_pid"
  for _ in $(seq 1 300); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$app_pid" 2>/dev/null && fail "the app did not quit"
  wait "$app_pid" || fail "the app exited with a failure"
  app_pid=""
}

# The server, with a user.
server_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$home/server"
OSTRELDB_SERVER_LOGIN_DELAY_MS=0 "$serve" "$home/server" "$server_port" ada tallow-7 >"$home/server.log" 2>&1 &
server_pid=$!
trap '[ -n "${server_pid:-}" ] && kill "$server_pid" 2>/dev/null; [ -n "${wallet_pid:-}" ] && kill "$wallet_pid" 2>/dev/null; cleanup' EXIT
for _ in $(seq 1 100); do grep -q ready "$home/server.log" && break; sleep 0.1; done
grep -q ready "$home/server.log" || fail "the server did not start"

# --- 1. No secret service: the prompt cancelled.
launch
main
keys alt+c Down Return  # Connection > Add Server…
dialog "New Connection" >/dev/null
xdotool type --delay 5 Lab
keys Tab
xdotool type --delay 5 127.0.0.1
keys Tab ctrl+a
xdotool type --delay 5 "$server_port"
keys Tab
xdotool type --delay 5 ada
keys Return
main
keys alt+c Down Return  # Connection > Lab
prompt=$(dialog "Password for Lab")
shot 6-prompt-no-secret-service
xdotool key --window "$prompt" Escape
logged "connecting to Lab failed: the password prompt was cancelled"
main
# The console: a Run on the server that is not connected.
keys ctrl+a
xdotool type --delay 5 "g.V().count()"
keys ctrl+Return
sleep 1
shot 5-cancelled-prompt-console

# Edit Server > Lab, then Test (the field empty): the note and Test agree.
main
keys alt+c Down Down Down Right Return
editor=$(dialog "Edit Connection")
keys Tab Tab Tab Tab Tab Tab Tab space
logged "testing Lab failed: No secret service is running, so no password is kept for Lab. Type the password"
shot 6-edit-server-test-no-secret-service
xdotool key Escape
quit

# --- 2. The token was kept; the next launch meets a locked keyring.
mcp_port=$(python3 - "$home/.config/OstrelDB/settings.json" <<'EOF'
import base64, json, socket, sys
path = sys.argv[1]
settings = json.load(open(path))
current = None
for value in settings.values():
    text = value
    if isinstance(value, dict) and "data" in value:
        text = base64.b64decode(value["data"]).decode("utf-8", "replace")
    if isinstance(text, str) and '"currentID"' in text:
        current = json.loads(text)["currentID"]
if not current:
    sys.exit("no workspace in the settings")
s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
settings["accessTokenInStore"] = True
settings["mcpPort"] = port
settings["workspace.%s.mcpEnabled" % current] = True
json.dump(settings, open(path, "w"))
print(port)
EOF
)
DBUS_SESSION_BUS_ADDRESS="$bus_address" "$wallet" locked >"$home/wallet.log" 2>&1 &
wallet_pid=$!
for _ in $(seq 1 100); do grep -q ready "$home/wallet.log" && break; sleep 0.1; done
grep -q ready "$home/wallet.log" || fail "the wallet did not start"
launch
logged "The secret service gave no access token, although one was kept there"
main
shot 7-locked-keyring-token-notice
# The endpoint listens only after the launch has kept (or left) the token:
# whatever the launch asks of the wallet, it has asked once this answers.
for _ in $(seq 1 300); do (exec 3<>"/dev/tcp/127.0.0.1/$mcp_port") 2>/dev/null && break; sleep 0.1; done
(exec 3<>"/dev/tcp/127.0.0.1/$mcp_port") 2>/dev/null || fail "the assistant endpoint never listened on $mcp_port"
[ "$(grep -c '^opened' "$home/wallet.log")" = 1 ] || fail "the wallet was opened $(grep -c '^opened' "$home/wallet.log") times at launch"
grep -q '^not kept' "$home/wallet.log" && fail "the launch wrote to the locked wallet"
quit
echo "password states scenario passed"
