#!/usr/bin/env bash
# The sanitizer lane: builds the companion's code, both simulators and the unit and integration
# tests with AddressSanitizer and UndefinedBehaviorSanitizer (-DVMR_SANITIZE=ON) in a build
# folder of their own (build-sanitize, or $SANITIZE_BUILD_DIR), with ccache when it is there,
# and runs the unit and integration tests in it. The GUI, soak, keyring and page tests run in
# the plain build only (scripts/test-all.sh runs this lane after them).
#
# Any sanitizer report fails the run. The address and leak sanitizers write theirs to files
# of their own (so tests that read standard error are unaffected), from the tests and from the
# simulators they start; a report of undefined behaviour ends its process at once
# (-fno-sanitize-recover) and is found in the tests' output. The core simulator's standard
# error goes where the program under test puts it (core-stderr.log): undefined behaviour there
# ends the simulator, which its test sees as a crashed core. All reports are printed at the
# end. Leaks inside libraries outside our code are suppressed in tests/sanitizers/lsan.supp,
# each with its reason.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${SANITIZE_BUILD_DIR:-build-sanitize}
# Parallel jobs for the build and ctest (all cores unless JOBS says otherwise, for a shared
# machine).
jobs=${JOBS:-$(nproc)}
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# -O1 with line tables only: a third of the compile time of -O2 -g under the instrumentation,
# and what the sanitizers need for their stack traces.
cmake -S . -B "$build" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DVMR_CONSOLE_URL=http://127.0.0.1:31880 -DVMR_SANITIZE=ON "${launcher[@]}"
cmake --build "$build" -j"$jobs" --target unit_tests integration_tests

reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:halt_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0"
status=0
(cd "$build" && ctest --output-on-failure -j"$jobs" --timeout 900 --no-tests=error -L '^(unit|integration)$') ||
  status=$?

shopt -s nullglob
found=("$reports"/*)
if [ "${#found[@]}" -gt 0 ]; then
  echo "address and leak sanitizer reports (${#found[@]}):"
  for f in "${found[@]}"; do
    echo "---- $(basename "$f")"
    cat "$f"
  done
  status=1
fi
# Every test's output, passed or not.
if grep -n -A12 'runtime error:' "$build/Testing/Temporary/LastTest.log"; then
  echo "undefined behaviour reported (above)"
  status=1
fi
[ "$status" -eq 0 ] && echo "sanitizer lane: no report"
exit "$status"
