#!/usr/bin/env bash
# Builds the demo program and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh demo
build=build/demo
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DMOXLOCKER_BUILD_TESTS=OFF -DMOXLOCKER_BUILD_BENCH=OFF -DMOXLOCKER_BUILD_TOOLS=OFF
cmake --build "$build" --target MoxLockerExample
program=$build/demo/MoxLockerExample

# Qt would stop with a terse "could not connect to display" and a list of
# platform plugins; say plainly what is missing instead.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  cat >&2 <<MESSAGE

The demo is built ($program), but there is no display to show its windows on:
neither DISPLAY nor WAYLAND_DISPLAY is set. Run this command from a desktop
session or over ssh -X. (To see that it starts at all, a virtual display will
do, though nothing can be seen there: xvfb-run -a bash scripts/run-demo.sh)
MESSAGE
  exit 1
fi
exec "$program"
