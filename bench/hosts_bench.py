"""The same fit from the command-line trainer and from the Python package.

Both hosts run the one training core, so a Python fit should cost the trainer's fit
time plus what the package adds around it (validating and copying the data). For each
problem, on one thread in both hosts, this prints the trainer's own fit time (its
summary's `time`, preparation and solves, without reading the file), the Python fit's
wall time (median of --repeat), the cost of one copy of X, and whether the two model
files are the same bytes.

    PYTHONPATH=python MARGINFIT_LIBRARY=build/libmarginfit.so \\
        /usr/bin/python3 bench/hosts_bench.py --trainer build/tools/marginfit

The data: the bundled breast-cancer and digits sets, standardised, and a synthetic
100 000 x 50 problem (labels from a random hyperplane with 5% of them flipped).
"""

from __future__ import annotations

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from marginfit.svm import MarginLinearSVC, MarginSVC

ROOT = Path(__file__).resolve().parent.parent


def bundled(name):
    data = np.genfromtxt(ROOT / "data" / f"{name}.csv", delimiter=",", dtype=str, skip_header=1)
    X = data[:, 1:].astype(np.float64)
    X = (X - X.mean(axis=0)) / np.where(X.std(axis=0) > 0, X.std(axis=0), 1.0)
    labels = data[:, 0]
    try:
        return X, labels.astype(np.int64)  # numbers stay numbers, as the trainer reads them
    except ValueError:
        return X, labels


def synthetic(n, p, seed=7):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, p))
    y = np.where(X @ rng.standard_normal(p) > 0, 1, -1)
    flip = rng.random(n) < 0.05
    return X, np.where(flip, -y, y)


def write_libsvm(path, X, y):
    with open(path, "w") as f:
        for row, label in zip(X, y):
            f.write(str(label) + "".join(f" {j + 1}:{v:.17g}" for j, v in enumerate(row) if v != 0.0)
                    + "\n")


def trainer_fit(trainer, args, data_path, model_path):
    out = subprocess.run([trainer, "train", "--no-scale", "--jobs", "1", *args, str(data_path),
                          str(model_path)],
                         check=True, capture_output=True, text=True).stdout
    return float(re.search(r"^time\s+([0-9.]+) s", out, re.M).group(1))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trainer", default=os.environ.get("MARGINFIT_TRAINER", "build/tools/marginfit"))
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--n", type=int, default=100_000, help="synthetic samples")
    options = parser.parse_args()

    cancer, digits, large = bundled("breast_cancer"), bundled("digits"), synthetic(options.n, 50)
    problems = [
        ("breast cancer", cancer, "linearized", [], lambda: MarginLinearSVC()),
        ("breast cancer", cancer, "linear", ["--solver", "linear"], lambda: MarginLinearSVC(solver="linear")),
        ("breast cancer", cancer, "kernel rbf", ["--solver", "kernel"], lambda: MarginSVC()),
        ("digits", digits, "linearized", [], lambda: MarginLinearSVC()),
        ("digits", digits, "kernel rbf", ["--solver", "kernel"], lambda: MarginSVC()),
        (f"synthetic {options.n} x 50", large, "linearized", ["-C", "0.01"], lambda: MarginLinearSVC(C=0.01)),
    ]
    print("| data | solver | trainer fit s | Python fit s | copy of X s | Python - trainer - copy s "
          "| same model bytes |")
    print("|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        written = {}
        for name, (X, y), solver, args, make in problems:
            if name not in written:
                written[name] = tmp / f"{len(written)}.txt"
                write_libsvm(written[name], X, y)  # %.17g: the trainer reads back X's bits
            trainer_s = statistics.median(
                trainer_fit(options.trainer, args, written[name], tmp / "t.json") for _ in range(options.repeat))
            times = []
            for _ in range(options.repeat):
                estimator = make()
                start = time.perf_counter()
                estimator.fit(X, y)
                times.append(time.perf_counter() - start)
            python_s = statistics.median(times)
            start = time.perf_counter()
            np.array(X, order="F", copy=True)
            copy_s = time.perf_counter() - start
            estimator.save_model(tmp / "p.json")
            same = (tmp / "p.json").read_bytes() == (tmp / "t.json").read_bytes()
            print(f"| {name} | {solver} | {trainer_s:.3f} | {python_s:.3f} | {copy_s:.3f} | "
                  f"{python_s - trainer_s - copy_s:+.3f} | {'yes' if same else 'NO'} |")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
