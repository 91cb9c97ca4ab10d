#!/usr/bin/env bash
# Installs the built project into a fresh prefix, then uses it as an outside project
# would: through find_package(marginfit) and through pkg-config. Each host program
# checks its own results; the script fails on the first step that fails.
#
# installed_package_test.sh BUILD_DIR ABI_SOURCE_DIR CMAKE C_COMPILER CXX_COMPILER VERSION
# CFLAGS, CXXFLAGS and LDFLAGS, when set, are used for the consumers too. VERSION is
# the project's version, which every installed file that names one must carry.
set -euo pipefail

build_dir=$1
abi_dir=$2
cmake=$3
cc=$4
cxx=$5
version=$6

work=$(mktemp -d "${TMPDIR:-/tmp}/marginfit-consumer.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

step() { echo "== $*"; }
fail() { echo "FAILED: $*" >&2; exit 1; }
run_logged() {
    local log=$1; shift
    if ! "$@" >"$log" 2>&1; then
        cat "$log" >&2
        fail "$*"
    fi
}

command -v pkg-config >/dev/null || fail "pkg-config is not installed (scripts/setup-deps.sh installs it)"

step "install into $prefix"
run_logged "$work/install.log" "$cmake" --install "$build_dir" --prefix "$prefix"
[[ -f $prefix/include/marginfit.h ]] || fail "the header is not installed"
library=$(find "$prefix" -name 'libmarginfit.so' -print -quit)
[[ -n $library ]] || fail "libmarginfit.so is not installed"
libdir=$(dirname "$library")
[[ -n $(find "$prefix" -name marginfitConfig.cmake -print -quit) ]] ||
    fail "the CMake package is not installed"
pc_file=$(find "$prefix" -name marginfit.pc -print -quit)
[[ -n $pc_file ]] || fail "marginfit.pc is not installed"
[[ -f $prefix/include/marginfit_train.h ]] || fail "the training core's header is not installed"
[[ -n $(find "$prefix" -name 'libmarginfit_train.so' -print -quit) ]] || fail "libmarginfit_train.so is not installed"

step "find_package(marginfit) consumer"
run_logged "$work/configure.log" "$cmake" -S "$abi_dir/consumer" -B "$work/consumer" \
    -DCMAKE_PREFIX_PATH="$prefix" -DHOST_SOURCES_DIR="$abi_dir" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Release
run_logged "$work/build.log" "$cmake" --build "$work/consumer"
for host in c_host cxx_host train_host; do
    # The package's imported target must lead the program to the installed library.
    # (ldd's output is taken whole: grep -q in a pipe could end ldd by SIGPIPE.)
    loads=$(ldd "$work/consumer/$host")
    grep -qF "=> $libdir/libmarginfit.so" <<<"$loads" ||
        fail "$host does not load libmarginfit from $libdir: $loads"
    (cd "$work" && "$work/consumer/$host" >/dev/null) || fail "$host"
done

step "pkg-config consumer"
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pc_file")
flags=$(pkg-config --cflags --libs marginfit) || fail "pkg-config --cflags --libs marginfit"
pc_libdir=$(pkg-config --variable=libdir marginfit)
[[ $pc_libdir -ef $libdir ]] || fail "marginfit.pc names libdir $pc_libdir, the library is in $libdir"
# shellcheck disable=SC2086 # the flags are meant to split
"$cc" ${CFLAGS:-} -std=c99 -Wall -Wextra -pedantic -Werror "$abi_dir/c99_host.c" $flags \
    ${LDFLAGS:-} -o "$work/pc_host" ||
    fail "compiling with: $flags"
LD_LIBRARY_PATH=$pc_libdir "$work/pc_host" || fail "pc_host"
train_flags=$(pkg-config --cflags --libs marginfit_train) || fail "pkg-config --cflags --libs marginfit_train"
# shellcheck disable=SC2086
"$cc" ${CFLAGS:-} -std=c99 -Wall -Wextra -pedantic -Werror "$abi_dir/version_host.c" $train_flags \
    ${LDFLAGS:-} -o "$work/version_host" ||
    fail "compiling with: $train_flags"

step "one version everywhere"
seen="$(pkg-config --modversion marginfit) $(pkg-config --modversion marginfit_train) \
$(LD_LIBRARY_PATH=$pc_libdir "$work/version_host")"
[[ $seen == "$version $version $version $version $version" ]] ||
    fail "versions differ from $version: pkg-config marginfit, marginfit_train, header, header string, mfVersion: $seen"

echo "installed package: find_package and pkg-config consumers passed"
