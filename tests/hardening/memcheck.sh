#!/usr/bin/env bash
# Runs a test executable under Valgrind memcheck: any invalid access, use of an
# uninitialised value or leaked block makes it exit with 99, so the test fails.
# Listing the tests (gtest discovery at build time) runs without Valgrind.
#
# The valgrind configure preset installs this as the executables' emulator, so plain
# `ctest` runs every test executable of the build through it. Extra Valgrind options
# come from MARGINFIT_MEMCHECK_OPTIONS (for instance --track-origins=yes to find where
# an uninitialised value came from).
set -euo pipefail
for arg in "$@"; do
    if [[ $arg == --gtest_list_tests ]]; then exec "$@"; fi
done
exec valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
    --suppressions="$(dirname "${BASH_SOURCE[0]}")/memcheck.supp" \
    --errors-for-leak-kinds=definite,indirect,possible --show-leak-kinds=definite,indirect,possible \
    --num-callers=30 --quiet ${MARGINFIT_MEMCHECK_OPTIONS:-} "$@"
