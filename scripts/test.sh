#!/usr/bin/env bash
# Builds marginfit with warnings as errors and runs the whole test suite.
# Installs the Debian packages it needs first (scripts/setup-deps.sh).
#
#   scripts/test.sh                 # everything
#   scripts/test.sh -R abi          # extra arguments go to ctest
#
# MARGINFIT_BUILD_DIR (default: build/ in the source tree) and MARGINFIT_JOBS
# (default: all cores) adjust the run.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${MARGINFIT_BUILD_DIR:-$root/build}
jobs=${MARGINFIT_JOBS:-$(nproc)}

bash "$root/scripts/setup-deps.sh"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMARGINFIT_WERROR=ON
cmake --build "$build" --parallel "$jobs"
ctest --test-dir "$build" --output-on-failure --no-tests=error --parallel "$jobs" "$@"
