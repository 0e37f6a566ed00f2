#!/usr/bin/env bash
# Sets everything up on a fresh machine, builds, and runs every test (unit, integration,
# soak, GUI under Xvfb, and the front end's tests), then the sanitizer lane
# (scripts/test-sanitizers.sh: the unit and integration tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# The console address's port lies below the system's range of ephemeral ports (32768-60999 by
# default), so that no socket another test opens on a port the system picks can hold it while
# a GUI test starts its console simulator there.
cmake -S . -B build -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVMR_CONSOLE_URL=http://127.0.0.1:31880 "${launcher[@]}"
cmake --build build -j"$jobs"
# GUI and page tests take two of the -j slots each (their PROCESSORS property); a run that
# finds no tests at all is a failure, not a pass.
(cd build && ctest --output-on-failure -j"$jobs" --timeout 900 --no-tests=error)
bash scripts/test-sanitizers.sh
