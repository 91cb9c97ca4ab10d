#!/usr/bin/python3
"""Linear SVM training side by side: the marginfit trainer (with and without its polish
step), Debian's liblinear-train and scikit-learn's LinearSVC, on the same matrices.

Every problem is binary and real: the bundled breast-cancer data and five problems built
from scikit-learn's bundled data sets. The bench standardises each one itself (mean 0,
population standard deviation 1 per feature, constant features dropped), appends a column
of ones and hands this one matrix Z (n x P) to every tool, so every tool solves

    minimise  1/2 |w|^2 + C sum_i max(0, 1 - y_i w.z_i)   over w in R^P,  y_i = +-1,

and every objective below is that formula evaluated here on Z and the weights read back
from the tool's model. Each tool is timed as a whole command (wall time, median of the
repeats), single-threaded; LinearSVC runs in its own python3 process too, and its fit()
alone is reported beside the command time and beside the marginfit package's
MarginLinearSVC(fit_intercept=False).fit() on the same Z in that process (the package and
the library of the trainer's build).

    bench/polish_bench.py [--marginfit BUILD/tools/marginfit] [--quick] [--out FILE]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

# Before numpy is imported: its BLAS would otherwise start a thread per core here and in
# every child process, and the comparison is of single-threaded training.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

import numpy as np  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CS = [0.1, 1.0, 10.0]
LIBLINEAR_EPS = [None, 1e-4, 1e-6]  # None: its default, 0.1 for -s 3
SKLEARN_TOL = 1e-6
CERTIFIED = 1e-9

# The LinearSVC side, run as its own process so that interpreter start, imports and data
# loading are paid as the other tools pay theirs.
SKLEARN_FIT = r"""
import json, sys, time, warnings
import numpy as np
from sklearn.exceptions import ConvergenceWarning
from sklearn.svm import LinearSVC
Z = np.load(sys.argv[1]); y = np.load(sys.argv[2])
m = LinearSVC(loss="hinge", dual=True, tol=float(sys.argv[4]), C=float(sys.argv[3]),
              fit_intercept=False, random_state=0)
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always", ConvergenceWarning)
    t = time.perf_counter()
    m.fit(Z, y)
    fit = time.perf_counter() - t
# The marginfit package's estimator on the same Z in the same process: fit() beside fit().
from marginfit.svm import MarginLinearSVC
ours = MarginLinearSVC(C=float(sys.argv[3]), fit_intercept=False)
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    MarginLinearSVC(max_iter=1, polish=False).fit(Z[:2], [-1.0, 1.0])  # loads the libraries
t = time.perf_counter()
ours.fit(Z, y)
ours_fit = time.perf_counter() - t
with open(sys.argv[5], "w") as f:
    json.dump({"w": m.coef_[0].tolist(), "classes": m.classes_.tolist(), "n_iter": int(m.n_iter_),
               "max_iter": m.max_iter, "fit_seconds": fit,
               "converged": not any(issubclass(w.category, ConvergenceWarning) for w in caught),
               "ours_fit_seconds": ours_fit, "ours_gap": float(ours.gap_[0])}, f)
"""


# ---- data -------------------------------------------------------------------------


def breast_cancer():
    with open(os.path.join(ROOT, "data", "breast_cancer.csv")) as f:
        f.readline()
        rows = [line.rstrip("\n").split(",") for line in f if line.strip()]
    X = np.array([[float(v) for v in r[1:]] for r in rows])
    y = np.array([1 if r[0] == "malignant" else -1 for r in rows])
    return X, y


def problems():
    from sklearn import datasets

    out = [("breast_cancer", "data/breast_cancer.csv, malignant vs benign") + breast_cancer()]
    wine = datasets.load_wine()
    out.append(("wine", "sklearn load_wine, class_1 vs rest", wine.data, np.where(wine.target == 1, 1, -1)))
    iris = datasets.load_iris()
    out.append(("iris", "sklearn load_iris, versicolor vs rest", iris.data, np.where(iris.target == 1, 1, -1)))
    digits = datasets.load_digits()
    out.append(("digits_parity", "sklearn load_digits, even vs odd digit", digits.data,
                np.where(digits.target % 2 == 0, 1, -1)))
    out.append(("digits_8", "sklearn load_digits, 8 vs rest", digits.data, np.where(digits.target == 8, 1, -1)))
    diabetes = datasets.load_diabetes(scaled=False)
    out.append(("diabetes", "sklearn load_diabetes (raw), progression above its median", diabetes.data,
                np.where(diabetes.target > np.median(diabetes.target), 1, -1)))
    return out


def standardise(X):
    keep = [j for j in range(X.shape[1]) if np.any(X[:, j] != X[0, j])]
    X = X[:, keep]
    Z = (X - X.mean(axis=0)) / X.std(axis=0)
    return np.hstack([Z, np.ones((X.shape[0], 1))])


def write_problem(d, name, Z, y):
    paths = {k: os.path.join(d, name + ext) for k, ext in
             (("csv", ".csv"), ("svm", ".svm"), ("Z", ".Z.npy"), ("y", ".y.npy"))}
    # repr gives the shortest text that reads back to the same double, so the CSV, the
    # LIBSVM file and the .npy arrays all hold exactly Z.
    with open(paths["csv"], "w") as f:
        f.write("label," + ",".join("z%d" % (j + 1) for j in range(Z.shape[1] - 1)) + ",one\n")
        for yi, row in zip(y, Z):
            f.write("%d," % yi + ",".join(map(repr, row.tolist())) + "\n")
    # Z already ends in the ones column, so liblinear-train runs without -B: its weight
    # for that column is then an ordinary, regularised feature, exactly as marginfit's
    # with --no-bias and LinearSVC's with fit_intercept=False. (-B 1 on Z without the
    # column would give the same problem, but through each tool's own bias handling;
    # with the column in the data all three read literally the same matrix.) The ones
    # column is never zero, so the LIBSVM file's largest index, and its P, is Z's.
    with open(paths["svm"], "w") as f:
        for yi, row in zip(y, Z):
            f.write("%d " % yi + " ".join("%d:%r" % (j + 1, v) for j, v in enumerate(row.tolist()) if v != 0.0)
                    + "\n")
    np.save(paths["Z"], Z)
    np.save(paths["y"], y.astype(np.float64))
    return paths


def primal(w, Z, y, C):
    margins = y * (Z @ w)
    return 0.5 * float(np.dot(w, w)) + C * float(np.maximum(0.0, 1.0 - margins).sum())


# ---- tools ------------------------------------------------------------------------


def timed(cmd, reps):
    times = []
    for _ in range(reps):
        t = time.perf_counter()
        p = subprocess.run(cmd, capture_output=True, text=True)
        times.append(time.perf_counter() - t)
        if p.returncode != 0:
            sys.exit("failed (%d): %s\n%s" % (p.returncode, " ".join(cmd), p.stderr))
    return statistics.median(times), p.stdout, p.stderr


def marginfit_cmd(exe, paths, C, model, extra=()):
    return [exe, "train", "--jobs", "1", "-q", "-C", repr(C), "--no-scale", "--no-bias", "--format", "csv",
            *extra, paths["csv"], model]


def polish_switch(exe, paths, model):
    """Whether the trainer takes --no-polish; the reason when it does not."""
    p = subprocess.run(marginfit_cmd(exe, paths, 1.0, model, ["--no-polish", "--max-iter", "1"]),
                       capture_output=True, text=True)
    if p.returncode == 0:
        return None
    return (p.stderr.strip().splitlines() or ["exit status %d" % p.returncode])[0]


def run_marginfit(exe, paths, Z, y, C, model, reps, extra=()):
    seconds, _, err = timed(marginfit_cmd(exe, paths, C, model, extra), reps)
    with open(model) as f:
        m = json.load(f)
    mc = m["machines"][0]
    if len(m["machines"]) != 1 or len(mc["weights"]) != Z.shape[1] or mc["intercept"] != 0.0:
        sys.exit("unexpected marginfit model %s" % model)
    # Numeric labels: the classes are the label values in ascending order and the machine
    # is +1 on classes[positive_class]; read it rather than assume it.
    sign = 1.0 if float(m["classes"][mc["positive_class"]]) == 1.0 else -1.0
    w = sign * np.array(mc["weights"])
    P = primal(w, Z, y, C)
    own = mc["objective"]
    if own is None or abs(P - own) > 1e-9 * abs(own):
        sys.exit("%s: objective %r here, %r in the model: the label mapping or formula is off" % (model, P, own))
    # gap = (P - Dual)/Dual, so P/(1 + gap) is the dual value: a lower bound on the optimum.
    dual = own / (1.0 + mc["gap"]) if mc["gap"] is not None and mc["gap"] >= 0 else None
    return {"seconds": seconds, "P": P, "certified": mc["gap"], "dual": dual, "iterations": mc["iterations"],
            "status": mc["status"], "limit": "iteration limit" in err}


def run_liblinear(exe, paths, Z, y, C, eps, model, reps):
    cmd = [exe, "-s", "3", "-c", repr(C)] + ([] if eps is None else ["-e", repr(eps)]) + [paths["svm"], model]
    # Not -q: the iteration-cap warning goes to standard output with the rest.
    seconds, out, _ = timed(cmd, reps)
    with open(model) as f:
        lines = f.read().split("\n")
    head = dict(line.split(" ", 1) for line in lines[:lines.index("w")])
    if head["nr_feature"] != str(Z.shape[1]) or head["bias"] != "-1":
        sys.exit("unexpected liblinear model %s" % model)
    w = np.array([float(v) for v in lines[lines.index("w") + 1:] if v.strip()])
    # Two classes: w is +1 on the first label listed, the first seen in the data.
    sign = 1.0 if int(head["label"].split()[0]) == 1 else -1.0
    iters = [int(line.split("=")[1]) for line in out.splitlines() if "#iter" in line]
    return {"seconds": seconds, "P": primal(sign * w, Z, y, C), "iterations": iters[0] if iters else None,
            "limit": "reaching max number of iterations" in out}


def run_sklearn(paths, Z, y, C, result, reps):
    seconds, _, _ = timed([sys.executable, "-c", SKLEARN_FIT, paths["Z"], paths["y"], repr(C), repr(SKLEARN_TOL),
                           result], reps)

    with open(result) as f:
        r = json.load(f)
    # coef_ is +1 on classes_[1], the larger label.
    sign = 1.0 if r["classes"][1] == 1.0 else -1.0
    return {"seconds": seconds, "fit_seconds": r["fit_seconds"], "P": primal(sign * np.array(r["w"]), Z, y, C),
            "iterations": r["n_iter"], "limit": r["n_iter"] >= r["max_iter"] or not r["converged"],
            "ours_fit_seconds": r["ours_fit_seconds"], "ours_gap": r["ours_gap"]}


# ---- report -----------------------------------------------------------------------


def gap_text(g):
    return "0" if g == 0 else "%.1e" % g


def time_text(s):
    return "%.1f" % (1e3 * s) if s < 10 else "%.0f" % (1e3 * s)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--marginfit", default=os.path.join(ROOT, "build-bench", "tools", "marginfit"))
    ap.add_argument("--liblinear", default=shutil.which("liblinear-train") or "liblinear-train")
    ap.add_argument("--quick", action="store_true", help="one run per command instead of the median of 3")
    ap.add_argument("--out", help="also write the table and summary to this file")
    args = ap.parse_args()
    reps = 1 if args.quick else 3
    # The package from this tree, on the library of the trainer's build.
    os.environ["PYTHONPATH"] = os.path.join(ROOT, "python")
    os.environ["MARGINFIT_LIBRARY"] = os.path.join(
        os.path.dirname(os.path.dirname(os.path.abspath(args.marginfit))), "libmarginfit.so")
    for exe in (args.marginfit, args.liblinear):
        if not (os.path.isfile(exe) and os.access(exe, os.X_OK)):
            sys.exit("not found: %s (build marginfit; apt-get install liblinear-tools)" % exe)

    tools = ["mf", "mf_np"] + ["ll_%s" % e for e in LIBLINEAR_EPS] + ["svc"]
    rows, notes = [], []
    with tempfile.TemporaryDirectory(prefix="polish_bench.") as d:
        prepared = []
        for name, source, X, y in problems():
            Z = standardise(X)
            prepared.append((name, source, Z, y, write_problem(d, name, Z, y)))
        no_polish = polish_switch(args.marginfit, prepared[0][4], os.path.join(d, "probe.json"))
        if no_polish:
            tools.remove("mf_np")
            notes.append("marginfit --no-polish: column skipped, the trainer refuses the flag (%s)" % no_polish)
        for name, source, Z, y, paths in prepared:
            print("%s: %d x %d (%s)" % (name, Z.shape[0], Z.shape[1], source), file=sys.stderr)
            for C in CS:
                model = os.path.join(d, "%s.C%g" % (name, C))
                r = {"mf": run_marginfit(args.marginfit, paths, Z, y, C, model + ".mf.json", reps)}
                if "mf_np" in tools:
                    r["mf_np"] = run_marginfit(args.marginfit, paths, Z, y, C, model + ".np.json", reps,
                                               ["--no-polish"])
                for e in LIBLINEAR_EPS:
                    r["ll_%s" % e] = run_liblinear(args.liblinear, paths, Z, y, C, e, model + ".ll", reps)
                r["svc"] = run_sklearn(paths, Z, y, C, model + ".svc.json", reps)
                best = min(v["P"] for v in r.values())
                for v in r.values():
                    v["gap"] = (v["P"] - best) / best
                duals = [v["dual"] for v in r.values() if v.get("dual")]
                bound = (best - max(duals)) / max(duals) if duals else float("nan")
                rows.append((name, Z.shape, C, best, bound, r))
                print("  C=%g done" % C, file=sys.stderr)

    label = {"mf": "marginfit", "mf_np": "marginfit --no-polish", "ll_None": "liblinear -e 0.1 (default)",
             "ll_0.0001": "liblinear -e 1e-4", "ll_1e-06": "liblinear -e 1e-6", "svc": "LinearSVC tol 1e-6"}
    head = ["problem", "n x P", "C", "P_best", "P_best certified"]
    for k in tools:
        head += ["%s ms" % label[k], "gap"]
        if k.startswith("mf"):
            head.append("certified")
        if k == "svc":
            head.insert(len(head) - 1, "fit() ms")
            head.append("MarginLinearSVC fit() ms")
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for name, shape, C, best, bound, r in rows:
        cells = [name, "%d x %d" % shape, "%g" % C, "%.10g" % best, "%.1e" % bound]
        for k in tools:
            v = r[k]
            cells.append(time_text(v["seconds"]))
            if k == "svc":
                cells.append(time_text(v["fit_seconds"]))
            cells.append(gap_text(v["gap"]) + (" (cap)" if v.get("limit") else ""))
            if k == "svc":
                cells.append(time_text(v["ours_fit_seconds"]))
            if k.startswith("mf"):
                cells.append("n/a" if v["certified"] is None else "%.1e" % v["certified"])
        lines.append("| " + " | ".join(cells) + " |")

    def ratio(a, b, field="seconds", mine="seconds"):
        return statistics.median(r[a][mine] / r[b][field] for *_, r in rows)

    summary = ["", "Times: wall time of the whole command in ms, median of %d (LinearSVC: the python3 process "
               "that loads Z and fits; fit() ms: the fit call alone, timed inside it). gap: (P - P_best)/P_best, "
               "P the objective computed here from the model's weights, P_best the lowest of the row. "
               "certified: marginfit's own relative duality gap (machines[0].gap). P_best certified: "
               "(P_best - D)/D with D the best dual value marginfit reports, a bound on P_best's distance to the "
               "optimum (a gap of 0 is only as good as this). (cap): the tool stopped at its iteration "
               "limit." % reps, ""]
    for k in [t for t in tools if t.startswith("mf")]:
        summary.append("%s: %d of %d fits with gap <= %g, %d with certified gap <= %g" % (
            label[k], sum(r[k]["gap"] <= CERTIFIED for *_, r in rows), len(rows), CERTIFIED,
            sum((float("inf") if r[k]["certified"] is None else r[k]["certified"]) <= CERTIFIED
                for *_, r in rows), CERTIFIED))
    summary.append("median time ratio marginfit / liblinear-train default: %.2f" % ratio("mf", "ll_None"))
    summary.append("median time ratio marginfit / liblinear-train -e 1e-6: %.2f" % ratio("mf", "ll_1e-06"))
    summary.append("median time ratio marginfit / LinearSVC(tol 1e-6) command: %.2f" % ratio("mf", "svc"))
    summary.append("median time ratio marginfit command / LinearSVC(tol 1e-6) fit() alone: %.2f"
                   % ratio("mf", "svc", "fit_seconds"))
    summary.append("median time ratio MarginLinearSVC fit() / LinearSVC(tol 1e-6) fit(), same process: %.2f"
                   % ratio("svc", "svc", "fit_seconds", "ours_fit_seconds"))
    summary.append("MarginLinearSVC fits certified at <= %g: %d of %d" % (
        CERTIFIED, sum(r["svc"]["ours_gap"] <= CERTIFIED for *_, r in rows), len(rows)))
    if "mf_np" in tools:
        summary.append("median time ratio marginfit / marginfit --no-polish: %.2f" % ratio("mf", "mf_np"))
    summary.append("rows whose P_best is certified within %g: %d of %d"
                   % (CERTIFIED, sum(b <= CERTIFIED for *_, b, _ in rows), len(rows)))
    for k in tools:
        capped = [r for *_, r in rows if r[k].get("limit")]
        if capped:
            notes.append("%s stopped at its iteration limit (%s iterations) in %d of %d rows" % (
                label[k], "/".join(sorted({str(r[k]["iterations"]) for r in capped})), len(capped), len(rows)))
    summary += [""] + ["note: " + n for n in notes]
    text = "\n".join(lines + summary) + "\n"
    sys.stdout.write(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
