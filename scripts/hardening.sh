#!/usr/bin/env bash
# The hardening suites, each in its own build directory beside the source tree:
#   asan      AddressSanitizer + UndefinedBehaviorSanitizer build, whole test suite
#   tsan      ThreadSanitizer build, whole test suite
#   valgrind  plain build, every test executable under Valgrind memcheck
#   fuzz      each libFuzzer harness for a short run from its seed corpus
# Any sanitizer, memcheck or fuzzer report fails the step, and any failed step fails
# the script (after the others have run). Python tests run in none of the first three
# (the interpreter does not load the sanitizer runtimes, and under Valgrind it would
# only measure the interpreter); the normal suite runs them.
#
#   scripts/hardening.sh                  # all four
#   scripts/hardening.sh tsan fuzz        # some of them
#
# MARGINFIT_JOBS (default: all cores), MARGINFIT_FUZZ_SECONDS (default: 60 per
# harness) and MARGINFIT_WERROR (default: ON, as CI builds) adjust the run. Longer
# local fuzzing: see fuzz/README.md.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${MARGINFIT_JOBS:-$(nproc)}
fuzz_seconds=${MARGINFIT_FUZZ_SECONDS:-60}
werror=${MARGINFIT_WERROR:-ON}
steps=("$@")
((${#steps[@]} > 0)) || steps=(asan tsan valgrind fuzz)
cd "$root"

MARGINFIT_EXTRA_PACKAGES="valgrind clang-14 libclang-rt-14-dev libfuzzer-14-dev" \
    bash "$root/scripts/setup-deps.sh" || exit 1

summary=()
failed_steps=()
total_passed=0
total_failed=0

log_dir=$(mktemp -d "${TMPDIR:-/tmp}/marginfit-hardening.XXXXXX")
trap 'rm -rf "$log_dir"' EXIT

elapsed() { echo "$((SECONDS - $1))s"; }

# Configures and builds a preset; the build output goes to a log shown on failure.
build() {
    local preset=$1
    if ! cmake --preset "$preset" -DMARGINFIT_WERROR="$werror" >"$log_dir/$preset-configure.log" 2>&1; then
        cat "$log_dir/$preset-configure.log"
        return 1
    fi
    if ! cmake --build --preset "$preset" --parallel "$jobs" >"$log_dir/$preset-build.log" 2>&1; then
        tail -n 80 "$log_dir/$preset-build.log"
        return 1
    fi
}

# Runs ctest with a test preset (and a prefix command, if any), shows the failures,
# and adds the counts to the totals.
run_ctest() {
    local preset=$1; shift
    local log=$log_dir/$preset-ctest.log
    "$@" ctest --preset "$preset" --parallel "$jobs" >"$log" 2>&1
    local rc=$?
    # On failure the end of the log (ctest prints each failing test's output); the
    # closing lines always.
    if ((rc != 0)); then
        tail -n 400 "$log"
    else
        sed -n '/tests passed/,$p' "$log"
    fi
    local line passed=0 failed=0
    line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
    if [[ $line =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
        failed=${BASH_REMATCH[1]}
        passed=$((BASH_REMATCH[2] - failed))
    fi
    total_passed=$((total_passed + passed))
    total_failed=$((total_failed + failed))
    summary+=("$preset: $passed passed, $failed failed")
    ((rc == 0 && passed > 0))
}

# ThreadSanitizer maps its shadow at fixed addresses; with the kernel's largest mmap
# randomisation some mappings land there and it aborts with "unexpected memory
# mapping". A probe tells whether ASLR has to be turned off for the run.
tsan_prefix=()
tsan_probe() {
    local dir=$log_dir/tsan-probe
    mkdir -p "$dir"
    printf '#include <thread>\nint main() { std::thread t([] {}); t.join(); }\n' >"$dir/probe.cpp"
    g++ -fsanitize=thread -pthread "$dir/probe.cpp" -o "$dir/probe" || return 1
    if "$dir/probe" >"$dir/probe.log" 2>&1; then return 0; fi
    cat "$dir/probe.log"
    if setarch "$(uname -m)" -R "$dir/probe" >/dev/null 2>&1; then
        echo "tsan: running the tests with address randomisation off (setarch -R)"
        tsan_prefix=(setarch "$(uname -m)" -R)
        return 0
    fi
    echo "tsan: even setarch -R does not help; try: sysctl vm.mmap_rnd_bits=28" >&2
    return 1
}

step_asan() {
    build asan-ubsan && run_ctest asan-ubsan
}

step_tsan() {
    tsan_probe && build tsan && run_ctest tsan "${tsan_prefix[@]}"
}

step_valgrind() {
    build valgrind && run_ctest valgrind
}

# Each harness runs from a scratch copy of its seed corpus, so the run never changes
# the tree; whatever it finds is left in build-fuzz/artifacts.
step_fuzz() {
    build fuzz || return 1
    local artifacts=$root/build-fuzz/artifacts ok=0 harness name corpus work log
    mkdir -p "$artifacts"
    for harness in "$root"/build-fuzz/fuzz/fuzz_*; do
        [[ -x $harness ]] || continue
        name=${harness##*/fuzz_}
        corpus=$root/fuzz/corpus/$name
        work=$log_dir/corpus-$name
        log=$log_dir/fuzz-$name.log
        mkdir -p "$work"
        local args=(-max_total_time="$fuzz_seconds" -timeout=30 -rss_limit_mb=4096
                    -print_final_stats=1 -artifact_prefix="$artifacts/$name-")
        [[ -f $root/fuzz/$name.dict ]] && args+=(-dict="$root/fuzz/$name.dict")
        [[ -d $corpus ]] || corpus=
        if UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
            "$harness" "${args[@]}" "$work" ${corpus:+"$corpus"} >"$log" 2>&1; then
            total_passed=$((total_passed + 1))
            local runs cov
            runs=$(grep -oE 'stat::number_of_executed_units: [0-9]+' "$log" | grep -oE '[0-9]+$')
            cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -n 1)
            summary+=("fuzz $name: ${runs:-?} executions in ${fuzz_seconds}s, ${cov:-no coverage line}, $(find "$work" -type f | wc -l) corpus inputs")
        else
            total_failed=$((total_failed + 1))
            ok=1
            # The harness's own complaint or the sanitizer's report, its stack, and
            # where libFuzzer kept the input.
            grep -E '_fuzz: |^(problem|controls): |^  [A-Za-z]+:|^==[0-9]+==ERROR|^SUMMARY|runtime error|Test unit written|^Base64: ' \
                "$log" | head -n 40
            grep -E '^    #[0-9]+ ' "$log" |
                grep -v -E 'libFuzzer|fuzzer::|libc\.so|_start|sanitizer_print|pthread_kill|raise|abort' | head -n 25
            summary+=("fuzz $name: FAILED, input kept in $artifacts")
        fi
    done
    return $ok
}

for step in "${steps[@]}"; do
    start=$SECONDS
    echo "== hardening: $step"
    if declare -F "step_$step" >/dev/null; then
        if ! "step_$step"; then failed_steps+=("$step"); fi
    else
        echo "unknown step $step (asan, tsan, valgrind, fuzz)" >&2
        failed_steps+=("$step")
    fi
    echo "== hardening: $step took $(elapsed "$start")"
done

echo "== hardening summary"
printf '   %s\n' "${summary[@]}"
if ((${#failed_steps[@]} > 0)); then
    echo "hardening: failed steps: ${failed_steps[*]}"
fi
echo "hardening: $total_passed passed, $total_failed failed"
((${#failed_steps[@]} == 0))
