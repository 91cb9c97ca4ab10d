#!/usr/bin/env bash
# Builds the kernel benchmarks (Release) and prints the table of ratios: each kernel
# against its reference loop, against single-threaded OpenBLAS and against the read
# bandwidth of one core, all measured side by side in one run.
#
#   scripts/bench.sh [extra kernels_bench arguments, e.g. --benchmark_filter=MatMul]
#
# Environment: MARGINFIT_BENCH_DIR (build directory, default build-bench),
# MARGINFIT_BENCH_REPETITIONS (default 3), MARGINFIT_BENCH_CPU (pin to this CPU),
# MARGINFIT_BENCH_STAT (median or min, default median).
# MARGINFIT_BENCH_SPARSE=1 adds the sparse problems (a few minutes): the trainer
# (MARGINFIT_TRAINER, default build/tools/marginfit) beside liblinear and scikit-learn,
# with MARGINFIT_BENCH_SPARSE_ARGS passed on to bench/sparse_bench.py (e.g. --peers-only).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${MARGINFIT_BENCH_DIR:-$root/build-bench}
repetitions=${MARGINFIT_BENCH_REPETITIONS:-3}
stat=${MARGINFIT_BENCH_STAT:-median}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DMARGINFIT_BUILD_BENCH=ON \
  -DMARGINFIT_BUILD_TESTS=OFF -DMARGINFIT_BUILD_TOOLS=OFF > /dev/null
cmake --build "$build" -j8 --target kernels_bench > /dev/null

pin=()
if [[ -n "${MARGINFIT_BENCH_CPU:-}" ]]; then pin=(taskset -c "$MARGINFIT_BENCH_CPU"); fi

json="$build/bench/kernels_bench.json"
# OpenBLAS on one thread, choosing its kernel from the CPU: a core type or cache
# size forced in the environment would not be this machine's OpenBLAS.
env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE OPENBLAS_NUM_THREADS=1 \
  "${pin[@]}" "$build/bench/kernels_bench" \
  --benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=0.2 --benchmark_out="$json" --benchmark_out_format=json \
  "$@" > /dev/null

/usr/bin/python3 "$root/bench/ratio_table.py" "$json" --stat "$stat"
# The solvers' time per iteration, fused against the composition of toolkit calls
# and against reading their large matrices once (when the run included them).
if grep -q '"BM_SolverIteration' "$json"; then
  echo
  /usr/bin/python3 "$root/bench/solvers_table.py" "$json"
fi

# The sparse problems (opt-in): data built once under the build directory, then each
# tool in a process of its own.
if [[ "${MARGINFIT_BENCH_SPARSE:-0}" == 1 ]]; then
  echo
  /usr/bin/python3 "$root/bench/sparse_data.py" "$build/sparse"
  # shellcheck disable=SC2086
  /usr/bin/python3 "$root/bench/sparse_bench.py" --data "$build/sparse" \
    --trainer "${MARGINFIT_TRAINER:-$root/build/tools/marginfit}" ${MARGINFIT_BENCH_SPARSE_ARGS:-}
fi
