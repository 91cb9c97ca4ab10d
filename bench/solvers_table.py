#!/usr/bin/python3
"""The solver table from kernels_bench JSON: per problem, ms per iteration of each
body and path, the speedup of the fused passes over the straightforward composition
(reference path) and over the composition on the same fast path, and the ratio to
reading the large matrices once (8 streams, and one stream); fDt: the linear solvers'
fused passes kept on Dt though it is X's label-scaled transpose."""
import json, sys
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
cols = ["composition/reference", "composition/avx2", "fused/portable", "fused/avx2",
        "fusedOverDt/avx2"]
print("%-12s %-11s %9s %9s %9s %9s %9s %8s %8s | %8s %8s %7s %7s" % (
    "solver", "problem", "comp/ref", "comp/avx2", "fus/port", "fus/avx2", "fDt/avx2", "read 8s",
    "read 1s", "ref/fus", "cavx/fus", "fus/rd8", "fus/rd1"))
for key in sorted(rows, key=lambda k: (order[k[0]], int(k[1].split("x")[0]))):
    r = rows[key]
    f = r.get("fused/avx2")
    def g(c): return "%9.3f" % r[c] if c in r else "%9s" % "-"
    def q(a, b): return "%8.2f" % (a / b) if a and b else "%8s" % "-"
    print("%-12s %-11s %s %s %s %s %s %8.3f %8.3f | %s %s %s %s" % (
        key[0], key[1], g(cols[0]), g(cols[1]), g(cols[2]), g(cols[3]), g(cols[4]),
        r.get("BM_ReadOnce", 0), r.get("BM_ReadOnceOneStream", 0),
        q(r.get(cols[0]), f), q(r.get(cols[1]), f), q(f, r.get("BM_ReadOnce")),
        q(f, r.get("BM_ReadOnceOneStream"))))
