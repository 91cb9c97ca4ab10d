#!/usr/bin/python3
"""The solver table from kernels_bench JSON: per problem, ms per iteration of each
body and path, the speedup of the fused passes over the straightforward composition
(reference path) and over the composition on the same fast path (the widest measured),
AVX-512's speedup over AVX2 (fused, avx2/512), and the ratio to reading the large
matrices once (8 streams, and one stream); fDt: the linear solvers'
fused passes kept on Dt though it is X's label-scaled transpose."""
import json
import sys
from collections import defaultdict

runs = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    name = b.get("run_name", b["name"])
    if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
        continue
    if b.get("run_type") == "iteration" and name in runs:
        continue
    runs[name] = b if b.get("run_type") == "aggregate" else runs.get(name, b)


def ms(b):
    return b["real_time"] * {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]


rows = defaultdict(dict)
for name, b in runs.items():
    parts = name.split("/")
    if parts[0] == "BM_SolverIteration":
        rows[(parts[1], parts[4])][parts[2] + "/" + parts[3]] = ms(b)
    elif parts[0] in ("BM_ReadOnce", "BM_ReadOnceOneStream"):
        rows[(parts[1], parts[2])][parts[0]] = ms(b)

order = {"lineariadmm": 0, "linearadmm": 1, "kerneliadmm": 2}
cols = ["composition/reference", "composition/avx2", "composition/avx512", "fused/portable",
        "fused/avx2", "fused/avx512", "fusedOverDt/avx2", "fusedOverDt/avx512"]
heads = ["comp/ref", "comp/avx2", "comp/512", "fus/port", "fus/avx2", "fus/512", "fDt/avx2",
         "fDt/512"]
print(("%-12s %-11s" + " %9s" * len(heads) + " %8s %8s | %8s %8s %8s %7s %7s") % (
    ("solver", "problem") + tuple(heads) + ("read 8s", "read 1s", "ref/fus", "cwid/fus",
                                            "avx2/512", "fus/rd8", "fus/rd1")))
for key in sorted(rows, key=lambda k: (order[k[0]], int(k[1].split("x")[0]))):
    r = rows[key]
    # The widest path measured: the one the library chooses.
    wide = "avx512" if "fused/avx512" in r else "avx2"
    f = r.get("fused/" + wide)
    def g(c): return "%9.3f" % r[c] if c in r else "%9s" % "-"
    def q(a, b): return "%8.2f" % (a / b) if a and b else "%8s" % "-"
    print(("%-12s %-11s" + " %s" * len(cols) + " %8.3f %8.3f | %s %s %s %s %s") % (
        (key[0], key[1]) + tuple(g(c) for c in cols) +
        (r.get("BM_ReadOnce", 0), r.get("BM_ReadOnceOneStream", 0),
         q(r.get(cols[0]), f), q(r.get("composition/" + wide), f),
         q(r.get("fused/avx2"), r.get("fused/avx512")), q(f, r.get("BM_ReadOnce")),
         q(f, r.get("BM_ReadOnceOneStream")))))
