#!/usr/bin/env bash
# Sets everything up on a fresh machine, builds, and runs every test (unit, integration,
# soak, GUI under Xvfb, and the front end's tests).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B build -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVMR_CONSOLE_URL=http://127.0.0.1:47880
cmake --build build -j"$jobs"
cd build
# GUI and page tests take two of the -j slots each (their PROCESSORS property); a run that
# finds no tests at all is a failure, not a pass.
ctest --output-on-failure -j"$jobs" --timeout 900 --no-tests=error
