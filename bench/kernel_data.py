#!/usr/bin/python3
"""Dense binary rbf-SVM benchmark problems as LIBSVM files, built deterministically.

    bench/kernel_data.py [OUT] [--problems breast_cancer,digits,letter,synth-1e4,synth-1e5]
                         [--seed 20240611] [--force]

Each problem goes to OUT/NAME/ (OUT defaults to build-bench/kernel/):
  train.svm    the training rows, standardised
  test.svm     the held-out rows, standardised with the training rows' mean and sd
  predict.svm  exactly 10 000 rows for timing prediction: the held-out rows, repeated
               from the first when there are fewer (accuracy is read off the first n_test)
  arrays.npz   the same numbers as float64 arrays (X, y, X_test, y_test), so scikit-learn
               is timed on fit() without a text parser in the way
  meta.json    n, p, classes, the parameters, build time; written last
Standardisation is (x - mean) / sd with the population sd (ddof 0) of the training rows; a
column constant in training keeps sd 1. The trainer's own standard scaling computes the
same two vectors, so the scaled problem is identical either way; the bench trains it with
--scale none on these files so that every tool reads the very same numbers. Every value is
written, zeros included, with %.17g (exact round trip), so each file states all p
columns and no reader has to guess the width. Labels are -1 and +1.

breast_cancer  data/breast_cancer.csv: +1 malignant, -1 benign; 30 features.
digits         data/digits.csv (label column "digit" first, then 64 pixels):
               -1 digit < 5, +1 digit >= 5.
  Both: stratified 75/25 split (per class, round(0.25 n_class) held out, chosen by a
  seeded permutation), each file in a seeded random order.
letter         20 000 rows, 16 integer features 0..15, 26 classes, labels A-M -1, N-Z +1.
               Class k has a prototype mu_k ~ U(4, 11)^16 and a covariance
               L_k L_k^T with L_k = diag(s_k) + 0.35 G_k (s_k ~ U(1.2, 2.6)^16, G_k
               standard normal below the diagonal, 0 elsewhere), so classes differ in
               spread and correlation; a row is round(mu_k + L_k z), clipped to 0..15,
               z ~ N(0, I). Letters equally likely; split 75/25 stratified on the letter.
               The prototypes are close enough that the letters overlap: SVC (C = 1,
               gamma = 1/16) reaches about 96% held out, a linear SVM about 71%.
synth-N        N training rows (N = 1e4, 1e5, 1e6 or any integer), p = 20, and one held-out
               set of 10 000 rows shared by every N: x ~ N(0, I_20),
               f(x) = sum_j sin(1.5 x_j) + (x_0 x_1 + x_2 x_3),
               y = sign(f(x) + e), e ~ N(0, 0.5^2) (label noise: the noise-free sign agrees
               with y on about 95% of rows). Rows come in chunks of 50 000, each from its
               own seeded stream, so N = 1e4 is the first 10^4 rows of N = 1e5 and memory
               while writing stays at a chunk. At N = 1e4 scikit-learn's SVC (C = 1,
               gamma = 1/20) reaches about 83% held out, a linear SVM about 73%.
"""
import argparse
import csv
import json
import os
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FORMAT_VERSION = 1
PREDICT_ROWS = 10000
SYNTH = {"p": 20, "n_test": 10000, "freq": 1.5, "interaction": 1.0, "noise_sd": 0.5,
         "chunk": 50000}
LETTER = {"n": 20000, "p": 16, "classes": 26, "test_fraction": 0.25, "prototype": [4.0, 11.0],
          "spread": [1.2, 2.6], "correlation": 0.35}


# ---------------------------------------------------------------- writing and meta
def write_rows(path, X, y):
    """LIBSVM lines with every column (zeros too), %.17g, 1-based indices."""
    p = X.shape[1]
    fmt = "%d " + " ".join("%d:%%.17g" % (j + 1) for j in range(p)) + "\n"
    with open(path + ".tmp", "w") as f:
        for i in range(X.shape[0]):
            f.write(fmt % ((int(y[i]),) + tuple(X[i].tolist())))
    os.replace(path + ".tmp", path)


def standardise(X, X_test):
    mean = X.mean(axis=0)
    sd = X.std(axis=0)
    sd[sd == 0] = 1.0
    return (X - mean) / sd, (X_test - mean) / sd, mean, sd


def stratified(y, fraction, rng):
    """Train and test row indices: per class round(fraction n_class) held out."""
    train, test = [], []
    for c in np.unique(y):
        members = np.flatnonzero(y == c)
        order = rng.permutation(len(members))
        n_test = int(round(fraction * len(members)))
        test.append(members[order[:n_test]])
        train.append(members[order[n_test:]])
    train, test = np.concatenate(train), np.concatenate(test)
    return train[rng.permutation(len(train))], test[rng.permutation(len(test))]


def complete(directory, params):
    try:
        with open(os.path.join(directory, "meta.json")) as f:
            meta = json.load(f)
    except (OSError, ValueError):
        return False
    if meta.get("parameters") != params:
        return False
    for name, size in meta.get("bytes", {}).items():
        path = os.path.join(directory, name)
        if not os.path.exists(path) or os.path.getsize(path) != size:
            return False
    return True


def finish(out, name, params, X, y, X_test, y_test, t0, extra=None):
    """Standardise, write the files and meta.json (last)."""
    os.makedirs(out, exist_ok=True)
    X, X_test, mean, sd = standardise(np.asarray(X, np.float64), np.asarray(X_test, np.float64))
    write_rows(os.path.join(out, "train.svm"), X, y)
    write_rows(os.path.join(out, "test.svm"), X_test, y_test)
    reps = np.arange(PREDICT_ROWS) % len(y_test)
    write_rows(os.path.join(out, "predict.svm"), X_test[reps], y_test[reps])
    np.savez(os.path.join(out, "arrays.npz.tmp.npz"), X=X, y=y, X_test=X_test, y_test=y_test)
    os.replace(os.path.join(out, "arrays.npz.tmp.npz"), os.path.join(out, "arrays.npz"))
    files = ("train.svm", "test.svm", "predict.svm", "arrays.npz")
    meta = {"problem": name, "parameters": params, "n": int(len(y)), "p": int(X.shape[1]),
            "n_test": int(len(y_test)), "predict_rows": PREDICT_ROWS,
            "positive": {"train": int((y > 0).sum()), "test": int((y_test > 0).sum())},
            "bytes": {f: os.path.getsize(os.path.join(out, f)) for f in files},
            "standardised": {"mean": mean.tolist(), "sd": sd.tolist()},
            "build_seconds": round(time.perf_counter() - t0, 2)}
    meta.update(extra or {})
    tmp = os.path.join(out, "meta.json.tmp")
    with open(tmp, "w") as f:
        json.dump(meta, f, indent=1, sort_keys=True)
        f.write("\n")
    os.replace(tmp, os.path.join(out, "meta.json"))
    print("%s: train %d x %d (%d positive), test %d, built in %.1f s in %s" % (
        name, meta["n"], meta["p"], meta["positive"]["train"], meta["n_test"],
        meta["build_seconds"], out))


# ---------------------------------------------------------------- the problems
def bundled(out, name, seed, force):
    params = {"format_version": FORMAT_VERSION, "problem": name, "seed": seed,
              "test_fraction": 0.25}
    if not force and complete(out, params):
        print("%s: up to date in %s" % (name, out))
        return
    t0 = time.perf_counter()
    with open(os.path.join(ROOT, "data", name + ".csv")) as f:
        rows = list(csv.reader(f))
    header, rows = rows[0], rows[1:]
    labels = [r[0] for r in rows]
    X = np.array([[float(v) for v in r[1:]] for r in rows])
    if name == "breast_cancer":
        y = np.array([1 if label == "malignant" else -1 for label in labels])
        if not set(labels) <= {"malignant", "benign"}:
            sys.exit("breast_cancer: unexpected labels %s" % sorted(set(labels)))
    else:
        y = np.array([1 if int(label) >= 5 else -1 for label in labels])
    train, test = stratified(y, 0.25, np.random.default_rng([seed, 1]))
    finish(out, name, params, X[train], y[train], X[test], y[test], t0,
           {"source": "data/%s.csv" % name, "label_column": header[0]})


def letter(out, seed, force):
    params = {"format_version": FORMAT_VERSION, "problem": "letter", "seed": seed, **LETTER}
    if not force and complete(out, params):
        print("letter: up to date in %s" % out)
        return
    t0 = time.perf_counter()
    rng = np.random.default_rng([seed, 2])
    k, p, n = LETTER["classes"], LETTER["p"], LETTER["n"]
    mu = rng.uniform(*LETTER["prototype"], size=(k, p))
    L = np.empty((k, p, p))
    for c in range(k):
        L[c] = np.diag(rng.uniform(*LETTER["spread"], size=p)) + LETTER["correlation"] * np.tril(
            rng.standard_normal((p, p)), -1)
    cls = rng.integers(0, k, size=n)
    z = rng.standard_normal((n, p))
    X = np.clip(np.rint(mu[cls] + np.einsum("nij,nj->ni", L[cls], z)), 0, 15)
    y = np.where(cls < 13, -1, 1)
    # Stratified on the 26 letters, not the two halves, so each letter keeps its share.
    train, test = stratified(cls, LETTER["test_fraction"], rng)
    finish(out, "letter", params, X[train], y[train], X[test], y[test], t0,
           {"letter_counts": np.bincount(cls, minlength=k).tolist()})


def synth_rows(seed, stream, n):
    """N rows of the synthetic problem from seeded chunks of STREAM."""
    p, chunk = SYNTH["p"], SYNTH["chunk"]
    Xs, ys, clean = [], [], 0
    for c, start in enumerate(range(0, n, chunk)):
        m = min(chunk, n - start)
        # Features and noise from streams of their own: a shorter last chunk then draws
        # the first rows of a longer one.
        X = np.random.default_rng([seed, 3, stream, c, 0]).standard_normal((m, p))
        f = np.sin(SYNTH["freq"] * X).sum(axis=1) + SYNTH["interaction"] * (
            X[:, 0] * X[:, 1] + X[:, 2] * X[:, 3])
        y = np.where(f + SYNTH["noise_sd"] * np.random.default_rng(
            [seed, 3, stream, c, 1]).standard_normal(m) > 0, 1, -1)
        clean += int((np.where(f > 0, 1, -1) == y).sum())
        Xs.append(X)
        ys.append(y)
    return np.concatenate(Xs), np.concatenate(ys), clean


def synth(out, name, n, seed, force):
    params = {"format_version": FORMAT_VERSION, "problem": "synth", "n": n, "seed": seed, **SYNTH}
    if not force and complete(out, params):
        print("%s: up to date in %s" % (name, out))
        return
    t0 = time.perf_counter()
    X, y, _ = synth_rows(seed, 0, n)
    X_test, y_test, clean = synth_rows(seed, 1, SYNTH["n_test"])
    finish(out, name, params, X, y, X_test, y_test, t0,
           {"noise_free_test_accuracy": 100.0 * clean / len(y_test)})


def synth_size(name):
    """synth-1e5 -> 100000; synth-20000 -> 20000."""
    return int(float(name.split("-", 1)[1]))


def build(out_root, name, seed, force=False):
    out = os.path.join(out_root, name)
    if name in ("breast_cancer", "digits"):
        bundled(out, name, seed, force)
    elif name == "letter":
        letter(out, seed, force)
    elif name.startswith("synth-"):
        synth(out, name, synth_size(name), seed, force)
    else:
        sys.exit("unknown problem %r (breast_cancer, digits, letter, synth-N)" % name)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("out", nargs="?", default=os.path.join(ROOT, "build-bench", "kernel"))
    ap.add_argument("--problems", default="breast_cancer,digits,letter,synth-1e4,synth-1e5")
    ap.add_argument("--seed", type=int, default=20240611)
    ap.add_argument("--force", action="store_true", help="rebuild even when up to date")
    args = ap.parse_args()
    for name in args.problems.split(","):
        build(args.out, name, args.seed, args.force)


if __name__ == "__main__":
    main()
