#!/usr/bin/python3
"""The command-line trainer on the bundled data, beside scikit-learn.

For each data set (breast cancer, digits) one stratified 75/25 split (seed 0) is written
to CSV files; `marginfit train` runs on the training part with the defaults (rho auto)
and with a sweep of fixed rho, `marginfit predict` on the held-out part. Beside them,
scikit-learn's LinearSVC(loss="hinge") and SVC (rbf, gamma="scale") on the same split
after StandardScaler, the same preprocessing the trainer applies. Objectives are
1/2 |w|^2 + C sum hinge over the scaled data with the bias as a feature (LinearSVC's
intercept with intercept_scaling 1 is the same), summed over the one-versus-rest
machines.

    bench/train_bench.py [--marginfit BUILD/tools/marginfit] [--jobs N] [--quick]

Targets (the trainer's issue): with the defaults, the objective within 1e-3 relative of
the best found, in at most 1.5x the time of the best fixed rho of the sweep (the fastest
fixed rho whose objective is within 1e-3 of the best).
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

import numpy as np
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVC, LinearSVC

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
C = 1.0
RHO_SWEEP = [0.001, 0.01, 0.1, 1.0, 10.0]
KERNEL_RHO_SWEEP = [1.0, 10.0, 100.0, 1000.0]
MAX_ITER = 300000


def load(name):
    path = os.path.join(ROOT, "data", name)
    with open(path) as f:
        header = f.readline().rstrip("\n").split(",")
        rows = [line.rstrip("\n").split(",") for line in f if line.strip()]
    labels = np.array([r[0] for r in rows])
    X = np.array([[float(v) for v in r[1:]] for r in rows])
    return header, X, labels


def write_csv(path, header, X, labels):
    with open(path, "w") as f:
        f.write(",".join(header) + "\n")
        for lab, row in zip(labels, X):
            f.write(lab + "," + ",".join(repr(float(v)) for v in row) + "\n")


def run(cmd):
    t = time.perf_counter()
    p = subprocess.run(cmd, capture_output=True, text=True)
    wall = time.perf_counter() - t
    if p.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(cmd), p.stderr))
    return p.stdout, p.stderr, wall


def marginfit(exe, jobs, train, test, model, options):
    out, err, _ = run([exe, "train", "--jobs", str(jobs), "--max-iter", str(MAX_ITER)]
                      + options + [train, model])
    pred, _, _ = run([exe, "predict", test, model, model + ".pred"])
    r = {
        "iterations": int(re.search(r"^iterations\s+(\d+)", out, re.M).group(1)),
        "time": float(re.search(r"^time\s+([0-9.]+) s", out, re.M).group(1)),
        "accuracy": float(re.search(r"accuracy\s+([0-9.]+)%", pred).group(1)),
        "limit": "iteration limit" in err,
        "objective": None,
    }
    m = re.search(r"^objective\s+([0-9.e+-]+)", out, re.M)
    if m:
        r["objective"] = float(m.group(1))
    return r


def hinge_objective(coef, intercept, Z, y_pm):
    margin = y_pm * (Z @ coef + intercept)
    return 0.5 * (coef @ coef + intercept * intercept) + C * np.maximum(0.0, 1.0 - margin).sum()


def sklearn_linear(Ztr, ytr, Zte, yte, classes):
    t = time.perf_counter()
    est = LinearSVC(loss="hinge", C=C, dual=True, tol=1e-5, max_iter=1000000).fit(Ztr, ytr)
    seconds = time.perf_counter() - t
    acc = 100.0 * (est.predict(Zte) == yte).mean()
    if len(classes) == 2:
        obj = hinge_objective(est.coef_[0], est.intercept_[0], Ztr, np.where(ytr == est.classes_[1], 1.0, -1.0))
    else:
        obj = sum(hinge_objective(est.coef_[k], est.intercept_[k], Ztr, np.where(ytr == c, 1.0, -1.0))
                  for k, c in enumerate(est.classes_))
    return {"time": seconds, "accuracy": acc, "objective": obj, "iterations": int(np.max(est.n_iter_))}


def sklearn_svc(Ztr, ytr, Zte, yte):
    t = time.perf_counter()
    est = SVC(kernel="rbf", C=C, gamma="scale").fit(Ztr, ytr)
    seconds = time.perf_counter() - t
    return {"time": seconds, "accuracy": 100.0 * (est.predict(Zte) == yte).mean(), "objective": None,
            "iterations": None}


def row(dataset, method, rho, r, best):
    obj = r.get("objective")
    rel = "" if obj is None or best is None else "%+.1e" % ((obj - best) / best)
    print("| %-13s | %-22s | %-7s | %10s | %8.3f | %-14s | %-8s | %6.2f%% |" % (
        dataset, method, rho, "" if r.get("iterations") is None else r["iterations"], r["time"],
        "" if obj is None else "%.6f" % obj, rel, r["accuracy"]) + (" limit" if r.get("limit") else ""))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--marginfit", default=os.path.join(ROOT, "build", "tools", "marginfit"))
    ap.add_argument("--jobs", type=int, default=os.cpu_count())
    ap.add_argument("--quick", action="store_true", help="breast cancer only")
    args = ap.parse_args()
    if not os.access(args.marginfit, os.X_OK):
        sys.exit("no trainer at %s (build it, or pass --marginfit)" % args.marginfit)

    print("| data          | method                 | rho     | iterations | time s   "
          "| objective      | vs best  | held-out |")
    print("|---------------|------------------------|---------|------------|----------"
          "|----------------|----------|----------|")
    verdicts = []
    with tempfile.TemporaryDirectory() as tmp:
        for name in ["breast_cancer.csv"] + ([] if args.quick else ["digits.csv"]):
            header, X, labels = load(name)
            Xtr, Xte, ytr, yte = train_test_split(X, labels, test_size=0.25, stratify=labels, random_state=0)
            train, test = os.path.join(tmp, "train.csv"), os.path.join(tmp, "test.csv")
            write_csv(train, header, Xtr, ytr)
            write_csv(test, header, Xte, yte)
            scaler = StandardScaler().fit(Xtr)
            Ztr, Zte = scaler.transform(Xtr), scaler.transform(Xte)
            classes = sorted(set(labels))
            dataset = name.replace(".csv", "")
            model = os.path.join(tmp, "model.json")

            sk = sklearn_linear(Ztr, ytr, Zte, yte, classes)
            for solver in ["linearized", "linear"]:
                runs = [("auto", marginfit(args.marginfit, args.jobs, train, test, model, ["--solver", solver]))]
                for rho in RHO_SWEEP:
                    runs.append(("%g" % rho, marginfit(args.marginfit, args.jobs, train, test, model,
                                                       ["--solver", solver, "--rho", "%g" % rho])))
                best = min([r["objective"] for _, r in runs if not r["limit"]] + [sk["objective"]])
                for rho, r in runs:
                    row(dataset, "marginfit " + solver, rho, r, best)
                fixed = [r for rho, r in runs[1:] if not r["limit"] and (r["objective"] - best) / best <= 1e-3]
                d = runs[0][1]
                fastest = min(fixed, key=lambda r: r["time"]) if fixed else None
                verdicts.append("%s %s defaults: objective %+.1e relative to the best, time %.2fx "
                                "(iterations %.2fx) the fastest fixed rho within 1e-3" % (
                                    dataset, solver, (d["objective"] - best) / best,
                                    d["time"] / fastest["time"] if fastest else float("nan"),
                                    d["iterations"] / fastest["iterations"] if fastest else float("nan")))
            row(dataset, "sklearn LinearSVC hinge", "", sk, best)

            runs = [("auto", marginfit(args.marginfit, args.jobs, train, test, model, ["--solver", "kernel"]))]
            for rho in KERNEL_RHO_SWEEP:
                runs.append(("%g" % rho, marginfit(args.marginfit, args.jobs, train, test, model,
                                                   ["--solver", "kernel", "--rho", "%g" % rho])))
            for rho, r in runs:
                row(dataset, "marginfit kernel rbf", rho, r, None)
            row(dataset, "sklearn SVC rbf", "", sklearn_svc(Ztr, ytr, Zte, yte), None)
    print()
    for v in verdicts:
        print(v)
    print("(times: marginfit's own summary, preparation and solves, --jobs %d; sklearn: fit, one thread)"
          % args.jobs)


if __name__ == "__main__":
    main()
