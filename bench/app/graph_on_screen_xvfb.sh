#!/usr/bin/env bash
# Runs bench_app_graph_on_screen (its path is $1; further arguments go to
# it) under Xvfb in a fresh HOME with a session bus of its own, as the
# app's end-to-end scenarios run. Exits 77 without Xvfb.
set -euo pipefail
app="$1"
shift
source "$(dirname "$0")/../../tests/app/xvfb_session.sh"
export DISPLAY="$display" HOME="$home" XDG_RUNTIME_DIR="$home/run" DBUS_SESSION_BUS_ADDRESS="$bus_address" QT_QPA_PLATFORM=xcb
unset XDG_DATA_HOME XDG_CONFIG_HOME QT_QPA_PLATFORMTHEME
mkdir -m 700 "$home/run"
"$app" "$@"
