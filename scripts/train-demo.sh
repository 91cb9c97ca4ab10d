#!/usr/bin/env bash
# The README's first command: installs what the build needs (Debian packages, skipping
# what is there), builds the library and the trainer, then trains on the bundled
# breast-cancer data with a stratified quarter held out and prints the summary with the
# held-out accuracy.
#
#   scripts/train-demo.sh                    # the default solver (linearized)
#   scripts/train-demo.sh --solver kernel    # extra arguments go to `marginfit train`
#
# MARGINFIT_BUILD_DIR (default: build/ in the source tree) and MARGINFIT_JOBS (default:
# all cores) adjust the build.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${MARGINFIT_BUILD_DIR:-$root/build}
jobs=${MARGINFIT_JOBS:-$(nproc)}

bash "$root/scripts/setup-deps.sh"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel "$jobs" --target marginfit_cli >/dev/null

echo
"$build/tools/marginfit" train --holdout 0.25 --seed 1 "$@" \
    "$root/data/breast_cancer.csv" "$build/breast_cancer.model.json"
