#!/usr/bin/env bash
# Installs the Debian packages that building and testing marginfit need. Idempotent:
# packages already installed are skipped, and apt-get runs (update, then install) only
# when something is missing. Runs apt-get directly as root, through sudo otherwise.
#
# More packages can be asked for without editing this file:
#   MARGINFIT_EXTRA_PACKAGES="valgrind clang-14" scripts/setup-deps.sh
set -euo pipefail

# What the build and the test suite need. Add new requirements here.
packages=(
    # toolchain and the tools the tests call (nm, objdump, pkg-config)
    cmake g++ make binutils pkg-config
    # C++ libraries
    libgtest-dev libgmock-dev libbenchmark-dev
    libcli11-dev nlohmann-json3-dev libeigen3-dev
    # Python: the bindings and their tests run on Debian's interpreter
    python3 python3-numpy python3-scipy python3-sklearn python3-pytest python3-distributed python3-pandas
    python3-pip python3-setuptools python3-wheel
    # the style checks (scripts/lint.sh): the formatter the tree is laid out by, the linter
    clang-format-14 flake8
    # benchmarks: distributed_bench.py --hard reads the apt package lists through unlz4
    lz4
)
# shellcheck disable=SC2206 # a space-separated list is what the variable holds
packages+=(${MARGINFIT_EXTRA_PACKAGES:-})

is_installed() {
    [[ $(dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null) == ii* ]]
}

missing=()
for package in "${packages[@]}"; do
    is_installed "$package" || missing+=("$package")
done

if ((${#missing[@]} == 0)); then
    echo "setup-deps: all ${#packages[@]} packages are installed"
    exit 0
fi

if ((EUID == 0)); then
    as_root=()
elif command -v sudo >/dev/null; then
    as_root=(sudo)
else
    echo "setup-deps: missing ${missing[*]}; run this script as root to install them" >&2
    exit 1
fi

echo "setup-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null

still_missing=()
for package in "${missing[@]}"; do
    is_installed "$package" || still_missing+=("$package")
done
if ((${#still_missing[@]} > 0)); then
    echo "setup-deps: still not installed: ${still_missing[*]}" >&2
    exit 1
fi
