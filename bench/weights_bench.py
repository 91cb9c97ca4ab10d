#!/usr/bin/python3
"""Probabilities and class weights: marginfit, svm-train, liblinear-train and scikit-learn
side by side in one run, on scikit-learn's bundled real data sets.

    bench/weights_bench.py [--trainer build/tools/marginfit] [--out DIR] [--threads 4]

Data: breast_cancer (569 x 30, 2 classes), digits (1797 x 64, 10), wine (178 x 13, 3)
and iris (150 x 4, 3), each split 75/25 stratified (seed 0) and standardised with the
training rows' mean and population standard deviation, so that every tool trains on the
same numbers (the trainer with --scale none).

Probabilities (rbf, C = 1, gamma = 1/p):
  svm-train    svm-train -b 1 -t 2 -c 1 -g G train.svm MODEL; svm-predict -b 1
  SVC          SVC(kernel="rbf", C=1, gamma=G, probability=True, random_state=0)
  marginfit    TRAINER train -q --kernel rbf --gamma G -C 1 --scale none --probability
               train.svm MODEL; TRAINER predict --probability
Columns: fit = wall time of the training command (of fit() for SVC); log loss and Brier
score of the held-out probabilities; accuracy of the held-out predictions.

Class weights (linear, C = 0.1) on breast_cancer with the malignant class cut to 5% of
its training rows (the held-out rows as they are):
  liblinear-train -s 3 -c 0.1 [-w0 W0 -w1 W1] (weights n / (2 n_k), as balanced gives)
  LinearSVC(C=0.1, loss="hinge", dual=True, class_weight=None | "balanced")
  TRAINER train -q -C 0.1 --scale none [--class-weight balanced]
Columns: balanced accuracy and accuracy on the held-out rows.
"""
import argparse
import os
import sys
import time

import numpy as np
from sklearn import datasets
from sklearn.metrics import balanced_accuracy_score, log_loss
from sklearn.model_selection import train_test_split
from sklearn.svm import SVC, LinearSVC

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from runs import run  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def write_svm(path, X, y):
    with open(path, "w") as f:
        for row, label in zip(X, y):
            f.write("%d %s\n" % (label, " ".join("%d:%.17g" % (j + 1, v) for j, v in enumerate(row))))


def problem(name):
    X, y = getattr(datasets, "load_" + name)(return_X_y=True)
    Xtr, Xte, ytr, yte = train_test_split(X, y, test_size=0.25, stratify=y, random_state=0)
    mean, sd = Xtr.mean(axis=0), Xtr.std(axis=0)
    sd[sd == 0] = 1
    return (Xtr - mean) / sd, (Xte - mean) / sd, ytr.astype(int), yte.astype(int)


def brier(P, y, classes):
    onehot = (y[:, None] == np.asarray(classes)[None, :]).astype(float)
    return float(np.mean(np.sum((P - onehot) ** 2, axis=1)))


def libsvm_probabilities(path, classes):
    """svm-predict -b 1 output: a header 'labels c...' then 'label p...' per row."""
    with open(path) as f:
        header = f.readline().split()[1:]
        order = [int(c) for c in header]
        rows = [list(map(float, line.split()[1:])) for line in f if line.strip()]
    P = np.array(rows)
    return P[:, [order.index(c) for c in classes]]


def trainer_probabilities(text, K):
    """The trainer's predict --probability lines: the label, then K probabilities last."""
    rows = [line.split() for line in text.splitlines() if line.strip() and not line.startswith("#")]
    return np.array([[float(v) for v in r[-K:]] for r in rows])


def probabilities(args, name, work):
    Xtr, Xte, ytr, yte = problem(name)
    classes = sorted(set(ytr))
    K, p = len(classes), Xtr.shape[1]
    gamma = 1.0 / p
    d = os.path.join(work, name)
    os.makedirs(d, exist_ok=True)
    train, test = os.path.join(d, "train.svm"), os.path.join(d, "test.svm")
    write_svm(train, Xtr, ytr)
    write_svm(test, Xte, yte)
    rows = []

    def add(tool, fit, P, reason=None):
        if reason:
            rows.append((tool, fit, None, None, None, reason))
            return
        P = np.clip(P, 1e-15, 1)
        P = P / P.sum(axis=1, keepdims=True)
        pred = np.asarray(classes)[P.argmax(axis=1)]
        rows.append((tool, fit, log_loss(yte, P, labels=classes), brier(P, yte, classes),
                     float(np.mean(pred == yte)), None))

    model = os.path.join(d, "libsvm.model")
    r = run(["svm-train", "-b", "1", "-t", "2", "-c", "1", "-g", repr(gamma), "-q", train, model],
            os.path.join(d, "libsvm-train"), 600, 0)
    out = os.path.join(d, "libsvm.out")
    if r.reason is None:
        q = run(["svm-predict", "-b", "1", test, model, out], os.path.join(d, "libsvm-predict"), 600, 0)
        add("svm-train -b 1", r.wall, libsvm_probabilities(out, classes) if q.reason is None else None, q.reason)
    else:
        add("svm-train -b 1", r.wall, None, r.reason)

    t = time.perf_counter()
    svc = SVC(kernel="rbf", C=1.0, gamma=gamma, probability=True, random_state=0).fit(Xtr, ytr)
    add("SVC(probability=True)", time.perf_counter() - t, svc.predict_proba(Xte))

    model = os.path.join(d, "marginfit.json")
    r = run([args.trainer, "train", "-q", "--kernel", "rbf", "--gamma", repr(gamma), "-C", "1", "--scale",
             "none", "--probability", "--jobs", str(args.threads), train, model],
            os.path.join(d, "marginfit-train"), 600, 0)
    if r.reason is None:
        q = run([args.trainer, "predict", "--probability", "--jobs", str(args.threads), test, model],
                os.path.join(d, "marginfit-predict"), 600, 0)
        add("marginfit --probability", r.wall, trainer_probabilities(q.stdout, K) if q.reason is None else None,
            q.reason)
    else:
        add("marginfit --probability", r.wall, None, r.reason)
    return name, Xtr.shape, K, rows


def class_weights(args, work):
    Xtr, Xte, ytr, yte = problem("breast_cancer")
    # load_breast_cancer: 0 malignant, 1 benign; keep every 20th malignant training row.
    malignant = np.flatnonzero(ytr == 0)
    keep = np.sort(np.concatenate([np.flatnonzero(ytr == 1), malignant[::20]]))
    Xtr, ytr = Xtr[keep], ytr[keep]
    n = len(ytr)
    counts = np.bincount(ytr, minlength=2)
    w = n / (2.0 * counts)
    d = os.path.join(work, "imbalanced")
    os.makedirs(d, exist_ok=True)
    train, test = os.path.join(d, "train.svm"), os.path.join(d, "test.svm")
    write_svm(train, Xtr, ytr)
    write_svm(test, Xte, yte)
    rows = []

    def score(tool, fit, pred, reason=None):
        if reason:
            rows.append((tool, fit, None, None, reason))
        else:
            rows.append((tool, fit, balanced_accuracy_score(yte, pred), float(np.mean(pred == yte)), None))

    def read_labels(path):
        with open(path) as f:
            return np.array([int(float(line.split()[0])) for line in f
                             if line.strip() and not line.startswith("labels")])

    for weighted in (False, True):
        extra = ["-w0", repr(w[0]), "-w1", repr(w[1])] if weighted else []
        model, out = os.path.join(d, "ll%d.model" % weighted), os.path.join(d, "ll%d.out" % weighted)
        r = run(["liblinear-train", "-q", "-s", "3", "-c", "0.1"] + extra + [train, model],
                os.path.join(d, "ll%d" % weighted), 600, 0)
        if r.reason is None:
            q = run(["liblinear-predict", test, model, out], os.path.join(d, "llp%d" % weighted), 600, 0)
        score("liblinear-train -s 3" + (" -w (balanced)" if weighted else ""), r.wall,
              read_labels(out) if r.reason is None and q.reason is None else None, r.reason)

        t = time.perf_counter()
        svc = LinearSVC(C=0.1, loss="hinge", dual=True, max_iter=100000,
                        class_weight="balanced" if weighted else None).fit(Xtr, ytr)
        score("LinearSVC" + (" balanced" if weighted else ""), time.perf_counter() - t, svc.predict(Xte))

        model, out = os.path.join(d, "mf%d.json" % weighted), os.path.join(d, "mf%d.out" % weighted)
        r = run([args.trainer, "train", "-q", "-C", "0.1", "--scale", "none"]
                + (["--class-weight", "balanced"] if weighted else []) + [train, model],
                os.path.join(d, "mf%d" % weighted), 600, 0)
        if r.reason is None:
            q = run([args.trainer, "predict", test, model], os.path.join(d, "mfp%d" % weighted), 600, 0)
            pred = np.array([int(float(line.split()[0])) for line in q.stdout.splitlines() if line.strip()])
        score("marginfit" + (" --class-weight balanced" if weighted else ""), r.wall,
              pred if r.reason is None and q.reason is None else None, r.reason)
    return (n, counts.tolist()), rows


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--trainer", default=os.path.join(ROOT, "build", "tools", "marginfit"))
    ap.add_argument("--out", default=os.path.join(ROOT, "build-bench", "weights"))
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--problems", default="breast_cancer,digits,wine,iris")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    print("### Probabilities (rbf, C = 1, gamma = 1/p; held out 25%)\n")
    print("| data | n x p, classes | tool | fit | log loss | Brier | accuracy |")
    print("|---|---|---|---|---|---|---|")
    for name in args.problems.split(","):
        name, shape, K, rows = probabilities(args, name, args.out)
        for tool, fit, ll, br, acc, reason in rows:
            if reason:
                print("| %s | %d x %d, %d | %s | %.2f s | %s | | |"
                      % (name, shape[0], shape[1], K, tool, fit, reason))
            else:
                print("| %s | %d x %d, %d | %s | %.2f s | %.4f | %.4f | %.2f%% |"
                      % (name, shape[0], shape[1], K, tool, fit, ll, br, 100 * acc))
    (n, counts), rows = class_weights(args, args.out)
    print("\n### Class weights (linear, C = 0.1; breast_cancer, training malignant cut to 5%%: %d rows, %s)\n"
          % (n, counts))
    print("| tool | fit | balanced accuracy | accuracy |")
    print("|---|---|---|---|")
    for tool, fit, bal, acc, reason in rows:
        if reason:
            print("| %s | %.2f s | %s | |" % (tool, fit, reason))
        else:
            print("| %s | %.2f s | %.2f%% | %.2f%% |" % (tool, fit, 100 * bal, 100 * acc))


if __name__ == "__main__":
    main()
