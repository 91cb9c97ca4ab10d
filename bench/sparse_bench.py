#!/usr/bin/python3
"""Linear hinge-loss SVMs on the sparse problems, side by side in one run.

    bench/sparse_data.py                       # once: build-bench/sparse/{debian,zipf}
    bench/sparse_bench.py [--data build-bench/sparse] [--problems debian,zipf] [--C 1]
                          [--trainer build/tools/marginfit] [--peers-only]
                          [--marginfit-problems debian] [--marginfit-args "--max-iter 5000"]

For each problem and C (debian: 0.1, 1, 10; zipf: 1; --C overrides), each in a
subprocess of its own, one after another:
  liblinear       liblinear-train -s 3 -c C -B 1 (its default -e 0.1), then liblinear-predict
  liblinear 1e-4  the same with -e 1e-4 (the tolerance scikit-learn passes by default)
  LinearSVC       scikit-learn LinearSVC(loss="hinge", dual=True, intercept_scaling=1,
                  tol=1e-4, random_state=0) on load_svmlight_file's CSR matrix
  marginfit       TRAINER train --solver linearized -C C --no-scale --jobs J DATA MODEL,
                  then TRAINER predict TEST MODEL OUT (TEST without the columns past the
                  model's n_features when it has more: predict refuses those, and their
                  weights are 0; liblinear-predict drops them the same way)
Columns: time to model = the fit alone: scikit-learn's fit() call, the trainer's own
`time` line, and for liblinear (which reports none) the training command's wall time less
that of `-e 1e30` on the same data (reading, one pass, writing the model); process =
wall time of the whole training command (scikit-learn's: interpreter, imports, loading
and fit). Peak = the training process's maximum resident set (/usr/bin/time's %M;
scikit-learn's: its own getrusage right after fit, before the test file is read), beside the training file's
CSR size (8 bytes a value, 4 an index, 8 a row start), which memory is compared against.
Accuracy = the tool's own predictions on the held-out file. The objective is computed
here, by one function for every tool, from the weights each wrote: per one-versus-rest
machine (+1 the class, -1 the rest; a binary problem has one machine)
1/2 (|w|^2 + b^2) + C sum_i max(0, 1 - y_i (w.x_i + b)), summed over machines; the bias
is a weight on a constant feature 1, as -B 1, intercept_scaling=1 and the trainer's bias
feature all regularise it. "excess" is relative to the least of the row group. As a check
of the weights read, the held-out accuracy they give is recomputed here and a
disagreement with the tool's own predictions is noted.

Every run has an address-space limit (--mem-limit-mb, default 3/4 of the memory) and a
time limit (--timeout); a run that fails, is killed or times out is reported as
"failed: reason" and the others go on. Results also go to DATA/sparse_bench.json.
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from runs import Run, run  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_C = {"debian": [0.1, 1.0, 10.0], "zipf": [1.0]}


# ---------------------------------------------------------------- the one objective
def primal_objective(X, y, C, machines):
    """Sum over machines (positive label, w, b) of 1/2 (|w|^2 + b^2) + C sum hinge.

    X: CSR training matrix (n x p); y: its labels; w may be shorter than p (missing
    weights are 0) or longer (the extra weights count in |w|^2 and meet no feature)."""
    p = X.shape[1]
    total = 0.0
    for positive, w, b in machines:
        w = np.asarray(w, dtype=np.float64)
        wp = w[:p] if len(w) >= p else np.concatenate([w, np.zeros(p - len(w))])
        t = np.where(y == positive, 1.0, -1.0)
        margin = t * (X @ wp + b)
        total += 0.5 * (w @ w + b * b) + C * np.maximum(0.0, 1.0 - margin).sum()
    return float(total)


def predict_from_weights(X, machines, labels):
    """Labels the machines give X: binary, the positive label when w.x + b > 0, else the
    other of LABELS; several machines, the label of the first largest decision value."""
    p = X.shape[1]
    scores = []
    for _, w, b in machines:
        w = np.asarray(w, dtype=np.float64)[:p]
        if len(w) < p:
            w = np.concatenate([w, np.zeros(p - len(w))])
        scores.append(X @ w + b)
    if len(machines) == 1:
        positive = machines[0][0]
        other = [label for label in labels if label != positive][0]
        return np.where(scores[0] > 0, positive, other)
    pos = np.array([m[0] for m in machines])
    return pos[np.argmax(np.vstack(scores), axis=0)]


# ---------------------------------------------------------------- model readers
def read_liblinear(path):
    """Machines (label, w, b) of a liblinear model file (-B 1: b is the bias weight)."""
    head = {}
    with open(path) as f:
        for line in f:
            if line.strip() == "w":
                break
            key, _, value = line.strip().partition(" ")
            head[key] = value
        values = np.array(f.read().split(), dtype=np.float64)
    labels = [float(v) for v in head["label"].split()]
    nf, bias = int(head["nr_feature"]), float(head.get("bias", -1))
    nr_w = 1 if len(labels) == 2 and head["solver_type"] != "MCSVM_CS" else len(labels)
    W = values.reshape(-1, nr_w)
    if bias >= 0 and bias != 1:
        raise ValueError("bias %g: the objective here takes the bias feature as 1" % bias)
    machines = []
    for j in range(nr_w):
        b = W[nf, j] * bias if bias >= 0 else 0.0
        machines.append((labels[j], W[:nf, j], b))
    return machines


def read_marginfit(path):
    """Machines (label, w, b) of a marginfit JSON model: classes[positive_class], weights,
    intercept (the bias feature's weight). Labels are read as numbers, as LIBSVM's are."""
    with open(path) as f:
        m = json.load(f)
    if m.get("scaling") is not None:
        raise ValueError("the model is scaled (trained without --no-scale)")
    classes = [float(c) for c in m["classes"]]
    return [(classes[mc["positive_class"]], mc["weights"], float(mc["intercept"]))
            for mc in m["machines"]], m


# ---------------------------------------------------------------- subprocesses
def read_labels(path):
    with open(path) as f:
        return np.array([float(line.split()[0]) for line in f if line.strip()])


def clipped(test, n_features, work):
    """TEST without the columns past N_FEATURES (their weights are 0 in any model trained
    on fewer columns; liblinear-predict drops them the same way)."""
    out = os.path.join(work, "test.first%d.svm" % n_features)
    if not os.path.exists(out):
        with open(test) as f, open(out + ".tmp", "w") as g:
            for line in f:
                parts = line.split()
                g.write(" ".join([parts[0]] + [t for t in parts[1:]
                                               if int(t.split(":", 1)[0]) <= n_features]) + "\n")
        os.replace(out + ".tmp", out)
    return out


# ---------------------------------------------------------------- the tools
def liblinear(prob, C, eps, args, tag):
    model = os.path.join(prob.work, "%s-C%g.model" % (tag, C))
    cmd = ["liblinear-train", "-s", "3", "-c", repr(C), "-B", "1"]
    if eps is not None:
        cmd += ["-e", repr(eps)]
    r = run(cmd + [prob.train, model], os.path.join(prob.work, "%s-C%g.train" % (tag, C)),
            args.timeout, args.mem_limit)
    res = {"process_s": r.wall, "peak_mb": r.peak_mb, "command": " ".join(cmd)}
    if r.reason:
        res["failed"] = r.reason
        return res, None
    iters = [int(x) for x in re.findall(r"#iter = (\d+)", r.stdout)]
    res["iterations_max"] = max(iters) if iters else None
    res["iteration_limit"] = "reaching max number of iterations" in r.stdout
    if prob.liblinear_overhead is not None:
        res["fit_s"] = max(r.wall - prob.liblinear_overhead, 0.0)
        res["fit_estimated"] = True
    out = model + ".pred"
    p = run(["liblinear-predict", prob.test, model, out],
            os.path.join(prob.work, "%s-C%g.predict" % (tag, C)), args.timeout, args.mem_limit)
    if p.reason:
        res["failed"] = "predict " + p.reason
        return res, None
    res["predicted"] = read_labels(out)
    return res, read_liblinear(model)


def liblinear_overhead(prob, args):
    """Wall time of reading the data, one pass and writing the model (-e 1e30)."""
    model = os.path.join(prob.work, "overhead.model")
    r = run(["liblinear-train", "-s", "3", "-c", "1", "-B", "1", "-e", "1e30", prob.train, model],
            os.path.join(prob.work, "overhead"), args.timeout, args.mem_limit)
    return None if r.reason else r.wall


def sklearn(prob, C, args):
    out = os.path.join(prob.work, "sklearn-C%g.npz" % C)
    cmd = [sys.executable, os.path.abspath(__file__), "--sklearn-child", prob.train, prob.test,
           str(prob.p), repr(C), str(args.sklearn_max_iter), out]
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    r = run(cmd, os.path.join(prob.work, "sklearn-C%g" % C), args.timeout, args.mem_limit, env)
    res = {"process_s": r.wall, "peak_mb": r.peak_mb,
           "command": "LinearSVC(loss='hinge', C=%g, dual=True, intercept_scaling=1, tol=1e-4, "
                      "max_iter=%d, random_state=0)" % (C, args.sklearn_max_iter)}
    if r.reason:
        res["failed"] = r.reason
        return res, None
    info = json.loads(r.stdout.strip().splitlines()[-1])
    res.update(fit_s=info["fit_s"], load_s=info["load_s"], peak_mb=info["peak_after_fit_mb"],
               process_peak_mb=r.peak_mb, imports_peak_mb=info["peak_after_imports_mb"],
               iterations_max=info["n_iter"],
               iteration_limit=info["not_converged"])
    z = np.load(out)
    res["predicted"] = z["predicted"]
    coef, intercept, classes = z["coef"], z["intercept"], z["classes"]
    if len(classes) == 2:
        machines = [(float(classes[1]), coef[0], float(intercept[0]))]
    else:
        machines = [(float(c), coef[k], float(intercept[k])) for k, c in enumerate(classes)]
    return res, machines


def sklearn_child(train, test, p, C, max_iter, out):
    """Runs in its own process: load, fit, predict; one JSON line on stdout."""
    import warnings
    from sklearn.datasets import load_svmlight_file
    from sklearn.exceptions import ConvergenceWarning
    from sklearn.svm import LinearSVC
    imports = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    t = time.perf_counter()
    X, y = load_svmlight_file(train, n_features=int(p))
    load_s = time.perf_counter() - t
    est = LinearSVC(loss="hinge", C=float(C), dual=True, intercept_scaling=1, tol=1e-4,
                    max_iter=int(max_iter), random_state=0)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ConvergenceWarning)
        t = time.perf_counter()
        est.fit(X, y)
        fit_s = time.perf_counter() - t
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    del X, y
    Xt, _ = load_svmlight_file(test, n_features=int(p))
    np.savez(out, coef=est.coef_, intercept=est.intercept_, classes=est.classes_,
             predicted=est.predict(Xt))
    print(json.dumps({"load_s": load_s, "fit_s": fit_s, "peak_after_fit_mb": peak,
                      "peak_after_imports_mb": imports,
                      "n_iter": int(np.max(est.n_iter_)),
                      "not_converged": any(issubclass(w.category, ConvergenceWarning)
                                           for w in caught)}))


def marginfit(prob, C, args):
    model = os.path.join(prob.work, "marginfit-C%g.json" % C)
    cmd = [args.trainer, "train", "--solver", "linearized", "-C", repr(C), "--no-scale",
           "--jobs", str(args.jobs)] + shlex.split(args.marginfit_args) + [prob.train, model]
    res = {"command": " ".join(cmd[1:-2]), "jobs": args.jobs}
    if not os.access(args.trainer, os.X_OK):
        res["failed"] = "no trainer at %s" % args.trainer
        return res, None
    if os.path.exists(model):
        os.remove(model)
    r = run(cmd, os.path.join(prob.work, "marginfit-C%g.train" % C), args.timeout, args.mem_limit)
    res.update(process_s=r.wall, peak_mb=r.peak_mb)
    if r.reason:
        res["failed"] = r.reason.replace(prob.train, os.path.basename(prob.train))
        return res, None
    m = re.search(r"^time\s+([0-9.]+) s", r.stdout, re.M)
    if m:
        res["fit_s"] = float(m.group(1))
    m = re.search(r"^objective\s+([0-9.eE+-]+)", r.stdout, re.M)
    if m:
        res["reported_objective"] = float(m.group(1))
    m = re.search(r"^status\s+(.*)$", r.stdout, re.M)
    if m:
        res["status"] = m.group(1).strip()
        res["iteration_limit"] = "limit" in res["status"]
    m = re.search(r"^iterations\s+(\d+)", r.stdout, re.M)
    if m:
        res["iterations"] = int(m.group(1))
    try:
        machines, meta = read_marginfit(model)
    except (OSError, ValueError, KeyError) as e:
        res["failed"] = "model: %s" % e
        return res, None
    test = prob.test
    if meta["n_features"] < prob.test_max_index:
        test = clipped(prob.test, meta["n_features"], prob.work)
    out = model + ".pred"
    p = run([args.trainer, "predict", "--jobs", str(args.jobs), test, model, out],
            os.path.join(prob.work, "marginfit-C%g.predict" % C), args.timeout, args.mem_limit)
    if p.reason:
        res["failed"] = "predict " + p.reason
        return res, None
    res["predicted"] = read_labels(out)
    return res, machines


# ---------------------------------------------------------------- table
def fmt(v, pattern):
    return "" if v is None else pattern % v


def table(problems, results):
    lines = ["| problem | C | tool | time to model (s) | process (s) | peak (MiB) | peak/CSR "
             "| held-out acc. (%) | primal objective | excess |",
             "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|"]
    for r in results:
        csr = problems[r["problem"]]["train"]["csr_bytes"] / 2 ** 20
        if r.get("failed"):
            lines.append("| %s | %g | %s | failed: %s | %s | %s | %s | | | |" % (
                r["problem"], r["C"], r["tool"], r["failed"][:160], fmt(r.get("process_s"), "%.2f"),
                fmt(r.get("peak_mb"), "%.0f"),
                fmt(r["peak_mb"] / csr if r.get("peak_mb") else None, "%.1f")))
            continue
        fit = fmt(r.get("fit_s"), "%.2f")
        if r.get("fit_estimated"):
            fit = "~" + fit
        if r.get("iteration_limit"):
            fit += " (iteration limit)"
        excess = r.get("excess")
        lines.append("| %s | %g | %s | %s | %.2f | %.0f | %.1f | %.2f%s | %.6g | %s |" % (
            r["problem"], r["C"], r["tool"], fit, r["process_s"], r["peak_mb"], r["peak_mb"] / csr,
            r["accuracy"], "" if not r.get("weights_disagree") else " (weights: %.2f)" % r["weights_accuracy"],
            r["objective"], "best" if excess == 0 else fmt(excess, "%+.1e")))
    lines.append("")
    for name, meta in problems.items():
        tr = meta["train"]
        short = meta.get("source", {}).get("descriptions") == "short"
        lines.append("%s: train %d x %d, nnz %d, CSR %.1f MiB; test %d rows; %d classes%s" % (
            name, tr["n"], meta["p"], tr["nnz"], tr["csr_bytes"] / 2 ** 20, meta["test"]["n"],
            len(meta["classes"]), " (summaries only)" if short else ""))
    return "\n".join(lines)


def versions():
    v = {}
    for pkg in ("liblinear-tools", "python3-sklearn"):
        q = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", pkg], capture_output=True, text=True)
        v[pkg] = q.stdout.strip() or None
    return v


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--sklearn-child":
        sklearn_child(*sys.argv[2:8])
        return
    from sklearn.datasets import load_svmlight_file

    mem_total = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--data", default=os.path.join(ROOT, "build-bench", "sparse"))
    ap.add_argument("--problems", default="debian,zipf", help="subdirectories of --data")
    ap.add_argument("--C", default=None, help="comma list for every problem (default: debian "
                    "0.1,1,10; others 1)")
    ap.add_argument("--tools", default="liblinear,liblinear-1e-4,sklearn,marginfit")
    ap.add_argument("--trainer", default=os.path.join(ROOT, "build", "tools", "marginfit"))
    ap.add_argument("--peers-only", action="store_true", help="no marginfit run")
    ap.add_argument("--marginfit-problems", default=None,
                    help="comma list: run marginfit on these problems only")
    ap.add_argument("--marginfit-args", default="", help="more trainer options, one string")
    ap.add_argument("--jobs", type=int, default=os.cpu_count(), help="marginfit --jobs")
    ap.add_argument("--sklearn-max-iter", type=int, default=10000)
    ap.add_argument("--timeout", type=float, default=1800.0, help="seconds a run may take")
    ap.add_argument("--mem-limit-mb", type=float, default=0.75 * mem_total / 2 ** 20,
                    help="address-space limit of each run (0: none)")
    ap.add_argument("--json", default=None, help="results file (default DATA/sparse_bench.json)")
    args = ap.parse_args()
    args.mem_limit = int(args.mem_limit_mb * 2 ** 20) if args.mem_limit_mb > 0 else 0
    tools = args.tools.split(",")
    if args.peers_only and "marginfit" in tools:
        tools.remove("marginfit")
    mf_problems = None if args.marginfit_problems is None else set(args.marginfit_problems.split(","))

    problems, results = {}, []
    for name in args.problems.split(","):
        d = os.path.join(args.data, name)
        try:
            with open(os.path.join(d, "meta.json")) as f:
                meta = json.load(f)
        except OSError:
            sys.exit("no problem %s in %s: run bench/sparse_data.py %s first" % (name, args.data, args.data))
        problems[name] = meta
        work = os.path.join(d, "runs")
        os.makedirs(work, exist_ok=True)
        train, test = os.path.join(d, meta["train"]["file"]), os.path.join(d, meta["test"]["file"])
        prob = Run(name=name, train=train, test=test, p=meta["p"], work=work,
                   test_max_index=meta["test"]["max_index"], liblinear_overhead=None)
        X, y = load_svmlight_file(train, n_features=meta["p"])
        X_test, y_test = load_svmlight_file(test, n_features=meta["p"])
        labels = sorted(set(y.tolist()))
        if any(t.startswith("liblinear") for t in tools):
            prob.liblinear_overhead = liblinear_overhead(prob, args)
        Cs = [float(c) for c in args.C.split(",")] if args.C else DEFAULT_C.get(
            name.split("-")[0], [1.0])
        for C in Cs:
            group = []
            for tool in tools:
                print("%s C=%g %s ..." % (name, C, tool), file=sys.stderr, flush=True)
                if tool == "liblinear":
                    res, machines = liblinear(prob, C, None, args, "liblinear")
                elif tool == "liblinear-1e-4":
                    res, machines = liblinear(prob, C, 1e-4, args, "liblinear-e1e-4")
                elif tool == "sklearn":
                    res, machines = sklearn(prob, C, args)
                elif tool == "marginfit":
                    if mf_problems is not None and name not in mf_problems:
                        continue
                    res, machines = marginfit(prob, C, args)
                else:
                    sys.exit("unknown tool %r" % tool)
                res.update(problem=name, C=C, tool={"liblinear-1e-4": "liblinear -e 1e-4",
                                                    "sklearn": "LinearSVC"}.get(tool, tool))
                if machines is not None and "predicted" in res:
                    res["accuracy"] = 100.0 * float(np.mean(res.pop("predicted") == y_test))
                    res["objective"] = primal_objective(X, y, C, machines)
                    res["weights_accuracy"] = 100.0 * float(np.mean(
                        predict_from_weights(X_test, machines, labels) == y_test))
                    res["weights_disagree"] = abs(res["weights_accuracy"] - res["accuracy"]) > 0.05
                    if "reported_objective" in res:
                        res["reported_disagrees"] = abs(res["reported_objective"] - res["objective"]) > \
                            1e-6 * abs(res["objective"])
                res.pop("predicted", None)
                print("  %s" % ({k: v for k, v in res.items() if k != "command"}), file=sys.stderr,
                      flush=True)
                group.append(res)
            done = [r["objective"] for r in group if "objective" in r]
            best = min(done) if done else None
            for r in group:
                if "objective" in r:
                    r["excess"] = (r["objective"] - best) / abs(best)
            results += group
        del X, y, X_test, y_test

    text = table(problems, results)
    print(text)
    out = args.json or os.path.join(args.data, "sparse_bench.json")
    with open(out, "w") as f:
        json.dump({"machine": {"cpus": os.cpu_count(), "memory_bytes": mem_total},
                   "versions": versions(), "jobs": args.jobs,
                   "problems": {k: {kk: v.get(kk) for kk in ("p", "train", "test", "classes",
                                                             "build_seconds", "parameters",
                                                             "source")}
                                for k, v in problems.items()},
                   "results": results}, f, indent=1)
        f.write("\n")
    print("\nresults: %s" % out)


if __name__ == "__main__":
    main()
