# Sourced by the Xvfb end-to-end scripts: a fresh HOME ($home, removed on
# exit with the app and the display), a free display among $1..$2 with Xvfb
# on it, and the app's server on a free loopback port. Exits 77 (skipped)
# without Xvfb, xdotool or a free display. start_app then starts "$app"
# (its output in $home/app.log, its pid in $app_pid).
command -v Xvfb >/dev/null && command -v xdotool >/dev/null || exit 77

home=$(mktemp -d)
cleanup() {
  [ -n "${app_pid:-}" ] && kill -KILL "$app_pid" 2>/dev/null || true
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT

# A free display: the first without a lock file.
display=""
for n in $(seq "$1" "$2"); do
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=":$n"; break; fi
done
[ -n "$display" ] || exit 77
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$home/.config/OstrelDB"
printf '{"serverPort": %s}\n' "$port" > "$home/.config/OstrelDB/settings.json"

start_app() {
  export DISPLAY="$display" HOME="$home" XDG_RUNTIME_DIR="$home/run"
  # No desktop theme: the plain Qt dialogs, the same on every machine.
  unset XDG_DATA_HOME XDG_CONFIG_HOME QT_QPA_PLATFORMTHEME
  mkdir -m 700 "$home/run"
  "$app" >"$home/app.log" 2>&1 &
  app_pid=$!
}
