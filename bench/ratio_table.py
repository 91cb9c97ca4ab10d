#!/usr/bin/python3
"""Turns the JSON output of kernels_bench into the table of ratios.

For every kernel and shape: the time of each path, its speedup over the reference
loop (and AVX-512's over AVX2), its speed relative to single-threaded OpenBLAS (above
1: faster), its share of the measured single-core read bandwidth, and GFLOP/s; then
the targets, each marked met or missed (the matrix product's also as a share of the
floating-point peak BM_Peak measures). With repetitions the median of each benchmark
is used (or the fastest, with --stat min).

    ratio_table.py kernels_bench.json [--stat median|min]
"""
import argparse
import json
import sys
from collections import OrderedDict

PATHS = ("portable", "avx2", "avx512")
# The widest set first: the one the library chooses where the CPU runs it.
WIDE = ("avx512", "avx2")


def load(path, stat):
    """Per benchmark: its median aggregate (with --stat median and repetitions), else
    its fastest run (a benchmark run once has just that one)."""
    with open(path) as f:
        report = json.load(f)
    medians, fastest = {}, {}
    for b in report["benchmarks"]:
        name = b.get("run_name", b["name"])
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[name] = b
        elif name not in fastest or b["real_time"] < fastest[name]["real_time"]:
            fastest[name] = b
    runs = OrderedDict()
    for name, b in fastest.items():
        runs[name] = medians.get(name, b) if stat == "median" else b
    return report.get("context", {}), runs


def seconds(b):
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
    return b["real_time"] * scale


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("json")
    parser.add_argument("--stat", choices=("median", "min"), default="median")
    args = parser.parse_args()
    context, runs = load(args.json, args.stat)

    streams = {n: b for n, b in runs.items() if n.startswith("BM_StreamSum/")}
    if not streams:
        sys.exit("no BM_StreamSum results: run the whole suite")
    best_stream = max(streams, key=lambda n: streams[n]["bytes_per_second"])
    bandwidth = streams[best_stream]["bytes_per_second"]

    # Only the kernel families: other benchmarks in the same binary have tables of
    # their own.
    order = ["Add", "Scale", "Transpose", "RowScale", "MatVec", "VecMat", "ColSum", "MatMul"]
    groups = {}
    for name, b in runs.items():
        parts = name.split("/")
        if parts[0][3:] not in order or len(parts) < 3:
            continue
        # Options such as iterations:1 are not part of the shape.
        kernel, impl = parts[0][3:], parts[1]
        dims = tuple(int(p) for p in parts[2:] if p.isdigit())
        groups.setdefault((kernel, dims), {})[impl] = b
    keys = sorted(groups, key=lambda k: (order.index(k[0]), k[1]))

    print("OpenBLAS core: %s; paths: %s" % (context.get("openblas_corename", "?"),
                                            context.get("marginfit_paths", "?")))
    print("Read bandwidth of one core: %.2f GB/s (%s, best of %d stream counts)"
          % (bandwidth / 1e9, best_stream, len(streams)))
    # The floating-point peak with products and sums as separate instructions, per
    # instruction set (BM_Peak), for the matrix product's share of it.
    peaks = {n.split("/")[1]: b["FLOPS"] for n, b in runs.items()
             if n.startswith("BM_Peak/") and "FLOPS" in b}
    for impl in WIDE[::-1]:
        if impl in peaks:
            print("Peak of one core, %s, separate multiply and add: %.1f GFLOP/s"
                  % (impl, peaks[impl] / 1e9))
    print("Statistic: %s of the repetitions\n" % args.stat)
    header = ("%-10s %-15s %10s %10s %10s %10s %10s %8s %8s %8s %8s %8s %7s %8s"
              % ("kernel", "shape", "ref ms", "port ms", "avx2 ms", "avx512 ms", "oblas ms",
                 "port/ref", "avx2/ref", "512/ref", "512/avx2", "vs oblas", "%BW", "GFLOP/s"))
    print(header)
    print("-" * len(header))
    best = {}
    for kernel, shape in keys:
        impls = groups[(kernel, shape)]
        dims = "x".join(str(d) for d in shape)
        t = {impl: seconds(b) for impl, b in impls.items()}
        fastest = max((p for p in PATHS if p in impls), key=lambda p: -t[p], default=None)
        path = next((p for p in WIDE if p in impls), fastest)

        def ms(impl):
            return "%10.3f" % (t[impl] * 1e3) if impl in t else "%10s" % "-"

        def ratio(num, den):
            return "%8.2f" % (t[num] / t[den]) if num in t and den in t else "%8s" % "-"

        b = impls.get(path, {})
        share = ("%6.0f%%" % (100 * b["bytes_per_second"] / bandwidth)
                 if "bytes_per_second" in b else "%7s" % "-")
        flops = "%8.2f" % (b["FLOPS"] / 1e9) if "FLOPS" in b else "%8s" % "-"
        print("%-10s %-15s %s %s %s %s %s %s %s %s %s %s %s %s"
              % (kernel, dims, ms("reference"), ms("portable"), ms("avx2"), ms("avx512"),
                 ms("openblas"), ratio("reference", "portable"), ratio("reference", "avx2"),
                 ratio("reference", "avx512"), ratio("avx2", "avx512"),
                 ratio("openblas", path) if path else "%8s" % "-", share, flops))
        best[(kernel, dims)] = (t, b, path)

    available = context.get("marginfit_paths", "").split(",")
    print("\nTargets (%s path):" % next((p for p in WIDE if p in available), "best"))

    def target(label, kernel, dims, value, goal, unit):
        if (kernel, dims) not in best:
            print("  %-52s not measured" % label)
            return
        met = value(*best[(kernel, dims)]) if best[(kernel, dims)][2] else None
        if met is None:
            print("  %-52s not measured" % label)
            return
        print("  %-52s %7.2f%s (goal %s%s)  %s"
              % (label, met, unit, goal, unit, "met" if met >= goal else "MISSED"))

    def share(t, b, path):
        return 100 * b["bytes_per_second"] / bandwidth

    def vs_openblas(t, b, path):
        return t["openblas"] / t[path] if "openblas" in t else None

    target("MatVec 4000x4000, share of read bandwidth", "MatVec", "4000x4000", share, 85, "%")
    target("VecMat 4000x4000, share of read bandwidth", "VecMat", "4000x4000", share, 85, "%")
    target("MatVec 1000x1000, speed relative to dgemv N", "MatVec", "1000x1000", vs_openblas, 1.0, "x")
    target("VecMat 1000x1000, speed relative to dgemv T", "VecMat", "1000x1000", vs_openblas, 1.0, "x")
    target("VecMat 1000x100, speed relative to dgemv T", "VecMat", "1000x100", vs_openblas, 1.0, "x")

    def of_peak(t, b, path):
        return b["FLOPS"] / peaks[path] if path in peaks and "FLOPS" in b else None

    target("MatMul 500^3, speed relative to dgemm", "MatMul", "500x500x500", vs_openblas, 1.0, "x")
    target("MatMul 1500^3, speed relative to dgemm", "MatMul", "1500x1500x1500", vs_openblas, 1.0, "x")
    target("MatMul 500^3, share of the peak", "MatMul", "500x500x500", of_peak, 0.8, "")
    target("MatMul 1500^3, share of the peak", "MatMul", "1500x1500x1500", of_peak, 0.8, "")


if __name__ == "__main__":
    main()
