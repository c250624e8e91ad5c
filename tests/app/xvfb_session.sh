# Sourced by the Xvfb end-to-end scripts: a fresh HOME ($home, removed on
# exit with the app, the display and the bus), a free display with Xvfb on
# it, and the app's server on a free loopback port. Exits 77
# (skipped) without Xvfb, xdotool or a free display. start_app then starts
# "$app" (its output in $home/app.log, its pid in $app_pid).
#
# The app gets a session bus of its own that starts no services (so no
# keyring of the machine's desktop answers or asks for a password: the app
# runs without a secret service), or no bus at all where dbus-daemon is
# missing. Nothing of the machine's session reaches it.
command -v Xvfb >/dev/null && command -v xdotool >/dev/null || exit 77

home=$(mktemp -d)
cleanup() {
  [ -n "${app_pid:-}" ] && kill -KILL "$app_pid" 2>/dev/null || true
  [ -n "${bus_pid:-}" ] && kill "$bus_pid" 2>/dev/null || true
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT

# A display Xvfb picks itself: with -displayfd it takes the first free one
# (its lock file is made exclusively, so scenarios started side by side
# never share one) and writes its number once it accepts connections.
: >"$home/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$home/display" >/dev/null 2>&1 &
xvfb_pid=$!
until [ "$(wc -l <"$home/display")" -ge 1 ]; do
  kill -0 "$xvfb_pid" 2>/dev/null || exit 77
  sleep 0.05
done
display=":$(head -1 "$home/display")"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$home/.config/OstrelDB"
printf '{"serverPort": %s}\n' "$port" > "$home/.config/OstrelDB/settings.json"

# The bus: listens in $home, activates nothing (an empty service folder).
bus_address="disabled:"
if command -v dbus-daemon >/dev/null; then
  mkdir -p "$home/bus/services"
  cat > "$home/bus/session.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$home/bus</listen>
  <servicedir>$home/bus/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  bus_info=$(dbus-daemon --config-file="$home/bus/session.conf" --fork --print-address=1 --print-pid=1)
  bus_address=$(printf '%s\n' "$bus_info" | sed -n 1p)
  bus_pid=$(printf '%s\n' "$bus_info" | sed -n 2p)
fi

start_app() {
  export DISPLAY="$display" HOME="$home" XDG_RUNTIME_DIR="$home/run" DBUS_SESSION_BUS_ADDRESS="$bus_address"
  # No desktop theme: the plain Qt dialogs, the same on every machine.
  unset XDG_DATA_HOME XDG_CONFIG_HOME QT_QPA_PLATFORMTHEME
  mkdir -m 700 "$home/run"
  "$app" >"$home/app.log" 2>&1 &
  app_pid=$!
}
