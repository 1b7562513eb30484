#!/usr/bin/env bash
# Builds the library and runs its tests (the demo program is not built yet).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DMOXLOCKER_BUILD_BENCH=OFF
cmake --build build/demo
(cd build/demo && ctest --output-on-failure)
