#!/usr/bin/env bash
# Checks the tree's style, reporting every file that breaks it; exits 1 if any does.
#
#   scripts/lint.sh format          # C and C++: clang-format 14 (.clang-format), and
#                                   # the header rule below
#   scripts/lint.sh python          # Python: flake8 (.flake8)
#   scripts/lint.sh                 # both
#   scripts/lint.sh --list cxx|python
#                                   # the files checked
#
# The files are the tree's tracked ones (git ls-files; every file under the tree
# outside a git checkout).
# Header rule: a header inside the library, the tools or the tests starts with
# `#pragma once`; the public headers in include/ keep an #ifndef guard, being read by
# any C compiler. CLANG_FORMAT and FLAKE8 name other binaries; clang-format must be
# version 14, since other versions lay out the same code differently.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

# The files of one kind, one a line, relative to the tree.
list_files() {
    local kind=$1
    local patterns
    case $kind in
        cxx) patterns=('*.c' '*.cc' '*.cpp' '*.h' '*.hpp') ;;
        python) patterns=('*.py') ;;
        *) echo "lint: no file kind '$kind' (cxx or python)" >&2; return 2 ;;
    esac
    local files
    if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        # Tracked files that are still there (a deletion not yet committed is skipped).
        files=$(git ls-files -- "${patterns[@]}" | while IFS= read -r f; do [[ -f $f ]] && echo "$f"; done)
    else
        local names=()
        for p in "${patterns[@]}"; do names+=(-o -name "$p"); done
        files=$(find . -path ./.git -prune -o -path './build*' -prune -o -type f \( "${names[@]:1}" \) -print |
                sed 's|^\./||' | sort)
    fi
    printf '%s\n' "$files" | sed '/^$/d'
}

# clang-format-14 where Debian installs it under that name, clang-format otherwise.
default_clang_format() {
    if command -v clang-format-14 >/dev/null; then echo clang-format-14; else echo clang-format; fi
}

check_format() {
    local clang_format=${CLANG_FORMAT:-$(default_clang_format)}
    if ! command -v "$clang_format" >/dev/null; then
        echo "lint: $clang_format not found: install it with scripts/setup-deps.sh" >&2
        return 1
    fi
    local version
    version=$("$clang_format" --version | sed -n 's/.*version \([0-9][0-9]*\)\..*/\1/p')
    if [[ $version != 14 ]]; then
        echo "lint: $clang_format is version ${version:-unknown}; the tree is formatted by clang-format 14" >&2
        return 1
    fi
    local files=()
    mapfile -t files < <(list_files cxx)
    local status=0
    # Every misformatted line is reported as a warning turned error; --ferror-limit
    # keeps each file's report short.
    if ! printf '%s\0' "${files[@]}" |
            xargs -0 -n 16 -P "$(nproc)" "$clang_format" --dry-run -Werror --ferror-limit=3 --style=file; then
        echo "lint: the files above are not formatted: run scripts/format.sh" >&2
        status=1
    fi
    local f
    for f in "${files[@]}"; do
        [[ $f == *.h || $f == *.hpp ]] || continue
        if [[ $f == include/* ]]; then
            grep -q '^#ifndef ' "$f" ||
                { echo "$f: a public header needs an #ifndef guard" >&2; status=1; }
        elif ! grep -q '^#pragma once$' "$f"; then
            echo "$f: a header outside include/ starts with #pragma once (in place of an #ifndef guard)" >&2
            status=1
        fi
    done
    ((status == 0)) && echo "lint: ${#files[@]} C and C++ files formatted"
    return $status
}

check_python() {
    local flake8=${FLAKE8:-flake8}
    if ! command -v "$flake8" >/dev/null; then
        echo "lint: $flake8 not found: install it with scripts/setup-deps.sh" >&2
        return 1
    fi
    local files=()
    mapfile -t files < <(list_files python)
    if ! "$flake8" "${files[@]}"; then
        echo "lint: flake8 reports the lines above: fix them (.flake8 has the rules)" >&2
        return 1
    fi
    echo "lint: ${#files[@]} Python files pass flake8"
}

case ${1:-} in
    --list) list_files "${2:?--list needs cxx or python}" ;;
    format) check_format ;;
    python) check_python ;;
    "")
        status=0
        check_format || status=1
        check_python || status=1
        exit $status
        ;;
    *) echo "usage: scripts/lint.sh [format|python|--list cxx|python]" >&2; exit 2 ;;
esac
