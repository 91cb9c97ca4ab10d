#!/usr/bin/env bash
# Formats the tree's C and C++ files in place with clang-format 14 (.clang-format).
#
#   scripts/format.sh                   # every C and C++ file of the tree
#   scripts/format.sh FILE...           # these files
#
# CLANG_FORMAT names another binary. scripts/lint.sh format checks the result.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
clang_format=${CLANG_FORMAT:-$(command -v clang-format-14 || echo clang-format)}
if ! command -v "$clang_format" >/dev/null; then
    echo "format: $clang_format not found: install it with scripts/setup-deps.sh" >&2
    exit 1
fi
version=$("$clang_format" --version | sed -n 's/.*version \([0-9][0-9]*\)\..*/\1/p')
if [[ $version != 14 ]]; then
    echo "format: $clang_format is version ${version:-unknown}; the tree is formatted by clang-format 14" >&2
    exit 1
fi

files=()
case ${1:-} in
    "") mapfile -t files < <(bash scripts/lint.sh --list cxx) ;;
    *) files=("$@") ;;
esac
((${#files[@]} > 0)) || { echo "format: no files" >&2; exit 1; }
printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P "$(nproc)" "$clang_format" -i --style=file
echo "format: ${#files[@]} files formatted"
