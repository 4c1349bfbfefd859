#!/usr/bin/env bash
# Launch to engine page ready, side by side (bench/launch.js): TAZU started under a virtual display
# with fresh private folders until its engine page has run its scripts with window.__tazuNative
# present, against the least GTK 4 + WebKitGTK program and headless Chromium started with the same
# page (served by tazu-engine-serve from the same web folder) and a fresh profile. ROUNDS rounds
# (default 5), the order rotating each round; medians and the ratios of TAZU to both are printed. With the keyring test service built, one more
# TAZU row runs against a Secret Service that never answers (a keyring waiting to be unlocked).
# Each side keeps its folders between launches after one uncounted launch; COLD=1 makes them fresh.
#
#   bench/launch.sh      (after cmake --build build with TAZU_BENCH on; BUILD_DIR picks another)
#   COLD=1 ROUNDS=7 bench/launch.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
rounds=${ROUNDS:-5}
[ -x "$build/app/tazu" ] || { echo "launch: $build/app/tazu is missing; build first" >&2; exit 1; }
[ -x "$build/tools/engineserve/tazu-engine-serve" ] || { echo "launch: build tazu-engine-serve first" >&2; exit 1; }
[ -x "$build/bench/tazu-least-webview" ] || { echo "launch: build tazu-least-webview (-DTAZU_BENCH=ON) first" >&2; exit 1; }
[ -d tests/e2e/browser/node_modules/puppeteer-core ] || { echo "launch: run scripts/setup" >&2; exit 1; }
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

# The bundle, entry by entry, with an update feed that refuses at once: no launch reaches the network.
mkdir -p "$work/resources"
for entry in "$build/bundle"/*; do
  [ "$(basename "$entry")" = Info.json ] || ln -s "$(realpath "$entry")" "$work/resources/"
done
python3 - "$build/bundle/Info.json" "$work/resources/Info.json" <<'EOF'
import json, sys
info = json.load(open(sys.argv[1]))
info["updateFeedURL"] = "http://127.0.0.1:0/appcast.xml"
json.dump(info, open(sys.argv[2], "w"))
EOF

Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done

stuck=""
[ -x "$build/tests/tazu-stuck-secret-service" ] && command -v dbus-daemon >/dev/null && stuck="$build/tests/tazu-stuck-secret-service"
TAZU_BENCH_WORK="$work" DISPLAY=":$(head -1 "$work/display")" \
  node bench/launch.js "$build/app/tazu" "$build/tools/engineserve/tazu-engine-serve" "$work/resources" \
  "$build/bench/tazu-least-webview" "$rounds" "$stuck"
