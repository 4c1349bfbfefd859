#!/usr/bin/env bash
# Web-content crash recovery, side by side (bench/webcontent_recovery.js): TAZU under a virtual
# display with private folders, its engine web process killed RUNS times (default 20), against the
# least GTK 4 + WebKitGTK program and headless Chromium reloading the same page after its web
# process or renderer is killed.
#
#   bench/webcontent_recovery.sh      (after cmake --build build with TAZU_BENCH on; BUILD_DIR picks another)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
runs=${RUNS:-20}
[ -x "$build/app/tazu" ] || { echo "webcontent_recovery: $build/app/tazu is missing; build first" >&2; exit 1; }
least="$build/bench/tazu-least-webview"
[ -x "$least" ] || { echo "webcontent_recovery: $least is missing; build with -DTAZU_BENCH=ON" >&2; exit 1; }
[ -d tests/e2e/browser/node_modules/puppeteer-core ] || { echo "webcontent_recovery: run scripts/setup" >&2; exit 1; }
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
for d in home config state data cache run; do mkdir -p "$work/$d"; done
chmod 700 "$work/run"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
relay=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
env HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" XDG_DATA_HOME="$work/data" \
  XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/run" DISPLAY=":$(head -1 "$work/display")" WAYLAND_DISPLAY= \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$work/run/no-bus" NO_AT_BRIDGE=1 \
  "$build/app/tazu" -httpPort "$port" -relayPort "$relay" -oscPort 0 -relayTLSPort 0 -debugHooks 1 -showGreeting 0 \
  >"$work/tazu.out" 2>&1 &
tazu=$!
pids+=("$tazu")
for _ in $(seq 300); do curl -sf "http://127.0.0.1:$port/api/native/state" >/dev/null && break; sleep 0.1; done
sleep 2
env HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" XDG_DATA_HOME="$work/data" \
  XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/run" DISPLAY=":$(head -1 "$work/display")" WAYLAND_DISPLAY= \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$work/run/no-bus" NO_AT_BRIDGE=1 \
  node bench/webcontent_recovery.js "$port" "$tazu" "$work/state/tazu/app.log" "$least" "$runs"
