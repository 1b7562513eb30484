#!/usr/bin/env bash
# Takes the demo's screenshots for the README into docs/screenshots/: starts
# a virtual X display with a window manager, lets a driver play a user of the
# real windows (two clients; Database acquired in one, refused in the other)
# and saves the screen.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh screenshots

build=${MOXLOCKER_BUILD_ROOT:-$PWD/build}/screenshots
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DMOXLOCKER_BUILD_TESTS=OFF -DMOXLOCKER_BUILD_BENCH=OFF -DMOXLOCKER_BUILD_TOOLS=OFF
cmake --build "$build" --target moxlocker_demo_screenshots
mkdir -p docs/screenshots

xvfb-run -a -s "-screen 0 1280x900x24" bash -c '
  openbox & wm=$!
  sleep 2
  status=0
  "$0" "$1" || status=$?
  kill "$wm"
  exit "$status"' "$build/demo/moxlocker_demo_screenshots" docs/screenshots
