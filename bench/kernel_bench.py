#!/usr/bin/python3
"""Binary rbf SVMs on dense problems: marginfit, svm-train and SVC side by side in one run.

    bench/kernel_bench.py [--data build-bench/kernel] [--problems breast_cancer,digits,letter]
                          [--sizes 1e4,1e5] [--tools libsvm,sklearn,marginfit]
                          [--trainer build-kbench/tools/marginfit] [--threads 15]
                          [--landmarks auto] [--marginfit-args "..."] [--out table.md]

Problems (bench/kernel_data.py builds any that are missing or stale): the bundled
breast_cancer and digits (< 5 vs >= 5), the letter-like problem, and synth-N for each of
--sizes. Every tool gets the same standardised files, C = 1 and gamma = 1/p (--C and
--gamma override), each run in a subprocess of its own, one after another:
  svm-train   svm-train -s 0 -t 2 -c C -g G -m 4000 -h 1 train.svm (its -e 0.001), then
              svm-predict predict.svm MODEL OUT
  SVC         scikit-learn SVC(C=C, kernel="rbf", gamma=G, tol=1e-3, cache_size=4000,
              shrinking=True) on the arrays of the same numbers (arrays.npz)
  marginfit   TRAINER train --kernel rbf --gamma G -C C --scale none --jobs T
              [--landmarks L] [--solver S] ARGS train.svm MODEL, then
              TRAINER predict --jobs T predict.svm MODEL OUT
  marginfit-kernel  the same with --solver kernel (the dual kernel ADMM), a reference
The files are standardised already (training mean and population sd, as the trainer's
standard scaling computes them), so --scale none trains the trainer on the same problem
as the others.

Columns: fit = wall time of the whole training command for the command-line tools
(reading, training, writing the model), of fit() for SVC; peak = maximum resident set of
the training process (/usr/bin/time's %M; SVC: the child's getrusage right after fit(),
interpreter, imports and the arrays included); accuracy on the held-out rows; SVs =
support vectors (svm-train's total_sv, SVC's n_support_.sum(), the model's "support"
for marginfit); landmarks = length of the model's landmarks.indices, beside the residual
trace (of the kernel matrix's) the trainer's summary reports for them; predict = wall time
of predicting 10 000 rows (predict.svm: the held-out rows, repeated when fewer), the
whole command for the command-line tools, predict() for SVC.

Caps: a tool is not run on synth-N when N exceeds its --*-max-n, or when the fit time
extrapolated from its largest smaller synth run (t (N / N0)^--exponent) exceeds
--cap-seconds; the table says "not run" with the estimate. Defaults: SVC up to 2·10^4,
svm-train up to 10^5 (10^5 took it about 8 minutes on 15 cores, one used; 10^6 would be
about 100 times that), marginfit --solver kernel up to 2·10^4 (it holds the n x n kernel
matrix), 600 s, exponent 2 for the dual solvers (svm-train measured about 2.3 from 10^4 to
10^5, so their estimates are low rather than high) and 1 for marginfit's landmark models,
whose work is n m^2 at a fixed number m of landmarks. Every run also has a --timeout and an address-space
limit (--mem-limit-mb).

Results are kept in DATA/kernel_bench.json, one entry per (problem, tool); a run replaces
the entries of the tools it ran and the table shows every stored entry of the problems
asked for, so `--tools marginfit` re-measures the trainer beside the peers' earlier figures
(--fresh forgets them).
"""
import argparse
import json
import os
import re
import resource
import shlex
import subprocess
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kernel_data  # noqa: E402
from runs import Run, run  # noqa: E402

TOOL_NAMES = {"libsvm": "svm-train", "sklearn": "SVC", "marginfit": "marginfit",
              "marginfit-kernel": "marginfit --solver kernel"}


def read_labels(path, n):
    """The first N predicted labels of an output file (a label first on each line)."""
    out = []
    with open(path) as f:
        for line in f:
            if line.strip() and not line.startswith("labels"):
                out.append(float(line.split()[0]))
                if len(out) == n:
                    break
    return np.array(out)


# ---------------------------------------------------------------- the tools
def predicted(res, cmd, out, log, prob, args):
    """RES with the prediction of the 10 000 rows by CMD + [OUT]: its time and labels."""
    p = run(cmd + [out], log, args.timeout, args.mem_limit)
    res.update(predict_s=p.wall, predict_peak_mb=p.peak_mb)
    if p.reason:
        res["failed"] = "predict " + p.reason
        return res
    res["predicted"] = read_labels(out, prob.n_test)
    return res


def libsvm(prob, args):
    model = os.path.join(prob.work, "libsvm.model")
    cmd = ["svm-train", "-s", "0", "-t", "2", "-c", repr(args.C), "-g", repr(prob.gamma),
           "-m", "4000", "-h", "1"]
    res = {"command": " ".join(cmd)}
    r = run(cmd + [prob.train, model], os.path.join(prob.work, "libsvm.train"), args.timeout,
            args.mem_limit)
    res.update(fit_s=r.wall, peak_mb=r.peak_mb)
    if r.reason:
        res["failed"] = r.reason
        return res
    m = re.findall(r"#iter = (\d+)", r.stdout)
    if m:
        res["iterations"] = int(m[-1])
    with open(model) as f:
        for line in f:
            if line.startswith("total_sv"):
                res["support"] = int(line.split()[1])
            elif line.startswith("nr_sv"):
                res["support_per_class"] = [int(v) for v in line.split()[1:]]
            elif line.strip() == "SV":
                break
    return predicted(res, ["svm-predict", prob.predict, model], model + ".pred",
                     os.path.join(prob.work, "libsvm.predict"), prob, args)


def sklearn(prob, args):
    out = os.path.join(prob.work, "sklearn.npz")
    cmd = [sys.executable, os.path.abspath(__file__), "--sklearn-child", prob.arrays,
           repr(args.C), repr(prob.gamma), str(kernel_data.PREDICT_ROWS), out]
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    r = run(cmd, os.path.join(prob.work, "sklearn"), args.timeout, args.mem_limit, env)
    res = {"command": "SVC(C=%r, kernel='rbf', gamma=%r, tol=1e-3, cache_size=4000, "
                      "shrinking=True)" % (args.C, prob.gamma), "process_s": r.wall,
           "process_peak_mb": r.peak_mb}
    if r.reason:
        res["failed"] = r.reason
        return res
    info = json.loads(r.stdout.strip().splitlines()[-1])
    res.update(fit_s=info["fit_s"], peak_mb=info["peak_after_fit_mb"],
               imports_peak_mb=info["peak_after_imports_mb"], predict_s=info["predict_s"],
               support=info["support"], support_per_class=info["support_per_class"])
    res["predicted"] = np.load(out)["predicted"][: prob.n_test]
    return res


def sklearn_child(arrays, C, gamma, rows, out):
    """Runs in its own process: load the arrays, fit, predict ROWS rows; one JSON line."""
    from sklearn.svm import SVC
    imports = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    z = np.load(arrays)
    X, y = z["X"], z["y"]
    est = SVC(C=float(C), kernel="rbf", gamma=float(gamma), tol=1e-3, cache_size=4000,
              shrinking=True)
    t = time.perf_counter()
    est.fit(X, y)
    fit_s = time.perf_counter() - t
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    del X, y
    X_test = z["X_test"]
    X_pred = np.ascontiguousarray(X_test[np.arange(int(rows)) % len(X_test)])
    t = time.perf_counter()
    predicted = est.predict(X_pred)
    predict_s = time.perf_counter() - t
    np.savez(out, predicted=predicted)
    print(json.dumps({"fit_s": fit_s, "predict_s": predict_s, "peak_after_fit_mb": peak,
                      "peak_after_imports_mb": imports, "support": int(est.n_support_.sum()),
                      "support_per_class": [int(v) for v in est.n_support_]}))


def count(v):
    if v is None:
        return None
    return len(v) if isinstance(v, list) else int(v)


def marginfit(prob, args, tag, solver):
    model = os.path.join(prob.work, tag + ".json")
    cmd = [args.trainer, "train", "--kernel", "rbf", "--gamma", repr(prob.gamma),
           "-C", repr(args.C), "--scale", "none", "--jobs", str(args.threads)]
    if solver:
        cmd += ["--solver", solver]
    if args.landmarks and solver != "kernel":
        cmd += ["--landmarks", args.landmarks]
    cmd += shlex.split(args.marginfit_args)
    res = {"command": " ".join(["marginfit"] + cmd[1:]), "threads": args.threads}
    if not os.access(args.trainer, os.X_OK):
        res["failed"] = "no trainer at %s" % args.trainer
        return res
    if os.path.exists(model):
        os.remove(model)
    r = run(cmd + [prob.train, model], os.path.join(prob.work, tag + ".train"), args.timeout,
            args.mem_limit)
    res.update(fit_s=r.wall, peak_mb=r.peak_mb)
    if r.reason:
        res["failed"] = r.reason.replace(prob.train, os.path.basename(prob.train))
        return res
    warnings = [line.strip() for line in r.stderr.splitlines() if "warning" in line]
    if warnings:
        res["warnings"] = warnings
    for key, pattern in (("solver_s", r"^time\s+([0-9.]+) s"), ("iterations", r"^iterations\s+(\d+)")):
        m = re.search(pattern, r.stdout, re.M)
        if m:
            res[key] = float(m.group(1)) if key == "solver_s" else int(m.group(1))
    m = re.search(r"^status\s+(.*)$", r.stdout, re.M)
    if m:
        res["status"] = m.group(1).strip()
    m = re.search(r"^landmarks\s+.*residual trace ([0-9.eE+-]+)", r.stdout, re.M)
    if m:
        res["residual_trace"] = float(m.group(1))
    try:
        with open(model) as f:
            meta = json.load(f)
    except (OSError, ValueError) as e:
        res["failed"] = "model: %s" % e
        return res
    res["solver"] = meta.get("solver")
    res["kernel"] = (meta.get("parameters") or {}).get("kernel")
    res["support"] = count(meta.get("support"))
    landmarks = meta.get("landmarks")
    if isinstance(landmarks, dict):
        res["landmarks"] = count(landmarks.get("indices"))
    if res["kernel"] != "rbf":
        # A trainer older than the linear solvers' kernel models fits a linear model here:
        # its figures are kept but flagged, not compared as an rbf machine.
        res["note"] = "linear model: the trainer ignored --kernel"
    return predicted(res, [args.trainer, "predict", "--jobs", str(args.threads), prob.predict, model],
                     model + ".pred", os.path.join(prob.work, tag + ".predict"), prob, args)


# ---------------------------------------------------------------- caps
def cap(tool, name, meta, args, stored):
    """None when TOOL may run on problem NAME, else the reason it is not run."""
    if not name.startswith("synth-"):
        return None
    n = meta["n"]
    max_n = {"libsvm": args.libsvm_max_n, "sklearn": args.sklearn_max_n,
             "marginfit-kernel": args.marginfit_kernel_max_n}.get(tool)
    # The largest smaller synth problem this tool fitted gives the extrapolation.
    base = None
    for (prob, t), r in stored.items():
        if t == tool and prob.startswith("synth-") and r.get("fit_s") and not r.get("failed") \
                and r.get("n", 0) < n and (base is None or r["n"] > base[0]):
            base = (r["n"], r["fit_s"])
    exponent = args.marginfit_exponent if tool == "marginfit" else args.exponent
    est = base[1] * (n / base[0]) ** exponent if base else None
    est_text = "" if est is None else "est. %s" % duration(est)
    if max_n is not None and n > max_n:
        return "not run (%sn > %s)" % (est_text + "; " if est_text else "", short_n(max_n))
    if est is not None and est > args.cap_seconds:
        return "not run (%s > %s)" % (est_text, duration(args.cap_seconds))
    return None


def duration(s):
    if s < 120:
        return "%.0f s" % s
    if s < 7200:
        return "%.0f min" % (s / 60)
    return "%.1f h" % (s / 3600)


def short_n(n):
    n = int(n)
    e = len(str(n)) - 1
    return "10^%d" % e if n == 10 ** e else ("%g·10^%d" % (n / 10 ** e, e))


# ---------------------------------------------------------------- table
def fmt(v, pattern):
    return "" if v is None else pattern % v


def table(order, problems, stored, tools):
    lines = ["| problem | n train | p | tool | fit (s) | peak (MiB) | held-out acc. (%) | SVs "
             "| landmarks (residual) | predict 10k (s) |",
             "|---|---:|---:|---|---:|---:|---:|---:|---:|---:|"]
    notes = {}
    for name in order:
        meta = problems[name]
        for tool in tools:
            r = stored.get((name, tool))
            if r is None:
                continue
            head = "| %s | %d | %d | %s " % (name, meta["n"], meta["p"], TOOL_NAMES[tool])
            if r.get("skipped"):
                lines.append(head + "| %s | | | | | |" % r["skipped"])
                continue
            if r.get("failed"):
                lines.append(head + "| failed: %s | %s | | | | |" % (
                    r["failed"][:160], fmt(r.get("peak_mb"), "%.0f")))
                continue
            acc = fmt(r.get("accuracy"), "%.2f")
            if r.get("note"):
                notes.setdefault((TOOL_NAMES[tool], r["note"]), []).append(name)
                acc += " (linear)"
            lines.append(head + "| %s | %s | %s | %s | %s | %s |" % (
                fmt(r.get("fit_s"), "%.2f"), fmt(r.get("peak_mb"), "%.0f"), acc,
                fmt(r.get("support"), "%d"), fmt(r.get("landmarks"), "%d") + fmt(
                    r.get("residual_trace"), " (%.2g)"),
                fmt(r.get("predict_s"), "%.2f")))
    lines.append("")
    for name in order:
        meta = problems[name]
        lines.append("%s: %d training rows x %d features (%d positive), %d held out; gamma %.6g" % (
            name, meta["n"], meta["p"], meta["positive"]["train"], meta["n_test"], 1.0 / meta["p"]))
    commands = {}
    for (name, tool), r in stored.items():
        if name in problems and tool in tools and r.get("command"):
            cmd = r["command"].replace(repr(r["gamma"]), "1/p")
            if cmd not in commands.setdefault(tool, []):
                commands[tool].append(cmd)
    for tool in tools:
        for cmd in commands.get(tool, []):
            lines.append("%s: %s" % (TOOL_NAMES[tool], cmd))
    lines += ["%s on %s: %s" % (tool, ", ".join(names), note) for (tool, note), names in notes.items()]
    return "\n".join(lines)


def versions(trainer):
    v = {}
    for pkg in ("libsvm-tools", "python3-sklearn"):
        q = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", pkg], capture_output=True, text=True)
        v[pkg] = q.stdout.strip() or None
    try:
        v["marginfit"] = subprocess.run([trainer, "--version"], capture_output=True,
                                        text=True).stdout.strip()
        v["marginfit_commit"] = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"],
                                               capture_output=True, text=True).stdout.strip()
    except OSError:
        pass
    return v


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--sklearn-child":
        sklearn_child(*sys.argv[2:7])
        return
    mem_total = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    default_trainer = os.path.join(ROOT, "build-kbench", "tools", "marginfit")
    if not os.path.exists(default_trainer):
        default_trainer = os.path.join(ROOT, "build", "tools", "marginfit")
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--data", default=os.path.join(ROOT, "build-bench", "kernel"),
                    help="scratch directory of the problems and runs")
    ap.add_argument("--problems", default="breast_cancer,digits,letter",
                    help="non-synthetic problems, comma list ('' for none)")
    ap.add_argument("--sizes", default="1e4,1e5", help="synth-N training sizes ('' for none)")
    ap.add_argument("--tools", default="libsvm,sklearn,marginfit",
                    help="libsvm, sklearn, marginfit, marginfit-kernel")
    ap.add_argument("--trainer", default=default_trainer)
    ap.add_argument("--threads", type=int, default=os.cpu_count(), help="marginfit --jobs")
    ap.add_argument("--landmarks", default=None, help="marginfit --landmarks (m, all or auto)")
    ap.add_argument("--marginfit-solver", default=None,
                    help="marginfit --solver for the 'marginfit' tool (default: the trainer's)")
    ap.add_argument("--marginfit-args", default="", help="more trainer options, one string")
    ap.add_argument("--C", type=float, default=1.0)
    ap.add_argument("--gamma", type=float, default=None, help="default 1/p")
    ap.add_argument("--sklearn-max-n", type=float, default=2e4)
    ap.add_argument("--libsvm-max-n", type=float, default=1e5)
    ap.add_argument("--marginfit-kernel-max-n", type=float, default=2e4)
    ap.add_argument("--cap-seconds", type=float, default=600.0,
                    help="skip a synth size whose extrapolated fit exceeds this")
    ap.add_argument("--exponent", type=float, default=2.0,
                    help="fit time ~ n^exponent for the extrapolation of the dual solvers")
    ap.add_argument("--marginfit-exponent", type=float, default=1.0,
                    help="the same for marginfit's landmark models (n m^2 work at a fixed m)")
    ap.add_argument("--timeout", type=float, default=3600.0, help="seconds a run may take")
    ap.add_argument("--mem-limit-mb", type=float, default=0.75 * mem_total / 2 ** 20,
                    help="address-space limit of each run (0: none)")
    ap.add_argument("--seed", type=int, default=20240611, help="data seed")
    ap.add_argument("--out", default=None, help="markdown table (default DATA/kernel_bench.md)")
    ap.add_argument("--json", default=None, help="results (default DATA/kernel_bench.json)")
    ap.add_argument("--fresh", action="store_true", help="forget stored results")
    args = ap.parse_args()
    args.mem_limit = int(args.mem_limit_mb * 2 ** 20) if args.mem_limit_mb > 0 else 0
    tools = [t for t in args.tools.split(",") if t]
    for t in tools:
        if t not in TOOL_NAMES:
            sys.exit("unknown tool %r (%s)" % (t, ", ".join(TOOL_NAMES)))
    if "libsvm" in tools and subprocess.run(["sh", "-c", "command -v svm-train"],
                                            capture_output=True).returncode != 0:
        sys.exit("svm-train not found: apt-get install -y libsvm-tools")
    order = [p for p in args.problems.split(",") if p]
    sizes = sorted(int(float(s)) for s in args.sizes.split(",") if s)
    order += ["synth-%s" % ("1e%d" % (len(str(n)) - 1) if n == 10 ** (len(str(n)) - 1) else n)
              for n in sizes]

    json_path = args.json or os.path.join(args.data, "kernel_bench.json")
    stored = {}
    if not args.fresh and os.path.exists(json_path):
        with open(json_path) as f:
            for r in json.load(f).get("results", []):
                stored[(r["problem"], r["tool"])] = r

    problems = {}
    for name in order:
        d = kernel_data.build(args.data, name, args.seed)
        with open(os.path.join(d, "meta.json")) as f:
            meta = json.load(f)
        problems[name] = meta
        work = os.path.join(d, "runs")
        os.makedirs(work, exist_ok=True)
        gamma = args.gamma if args.gamma is not None else 1.0 / meta["p"]
        prob = Run(name=name, train=os.path.join(d, "train.svm"), test=os.path.join(d, "test.svm"),
                   predict=os.path.join(d, "predict.svm"), arrays=os.path.join(d, "arrays.npz"),
                   n_test=meta["n_test"], gamma=gamma, work=work)
        y_test = np.load(prob.arrays)["y_test"]
        for tool in tools:
            skip = cap(tool, name, meta, args, stored)
            if skip:
                res = {"skipped": skip}
            else:
                print("%s %s ..." % (name, tool), file=sys.stderr, flush=True)
                if tool == "libsvm":
                    res = libsvm(prob, args)
                elif tool == "sklearn":
                    res = sklearn(prob, args)
                elif tool == "marginfit":
                    res = marginfit(prob, args, "marginfit", args.marginfit_solver)
                else:
                    res = marginfit(prob, args, "marginfit-kernel", "kernel")
            if "predicted" in res:
                pred = res.pop("predicted")
                if len(pred) != len(y_test):
                    res["failed"] = "%d predictions for %d held-out rows" % (len(pred), len(y_test))
                else:
                    res["accuracy"] = 100.0 * float(np.mean(pred == y_test))
            res.update(problem=name, tool=tool, n=meta["n"], p=meta["p"], gamma=gamma, C=args.C,
                       measured=time.strftime("%Y-%m-%d %H:%M:%S"))
            print("  %s" % {k: v for k, v in res.items() if k != "command"}, file=sys.stderr,
                  flush=True)
            stored[(name, tool)] = res
            # Written after every run, so an interrupted bench keeps what it measured.
            with open(json_path + ".tmp", "w") as f:
                json.dump({"machine": {"cpus": os.cpu_count(), "memory_bytes": mem_total},
                           "versions": versions(args.trainer),
                           "results": list(stored.values())}, f, indent=1)
                f.write("\n")
            os.replace(json_path + ".tmp", json_path)

    shown = [t for t in TOOL_NAMES if t in tools or any(k[1] == t and k[0] in problems for k in stored)]
    text = table(order, problems, stored, shown)
    print(text)
    out = args.out or os.path.join(args.data, "kernel_bench.md")
    with open(out, "w") as f:
        f.write(text + "\n")
    print("\ntable: %s\nresults: %s" % (out, json_path))


if __name__ == "__main__":
    main()
