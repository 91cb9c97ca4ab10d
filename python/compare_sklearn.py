"""marginfit's estimators beside scikit-learn's LinearSVC(loss="hinge") and SVC on the
bundled data: a stratified 75/25 split (seed 0), Pipeline(StandardScaler, SVM) inside
GridSearchCV over C (3 stratified folds), then held-out accuracy, the primal objective
1/2 (|w|^2 + b^2) + C sum hinge of the refitted linear models (summed over the
one-versus-rest machines) and the time of one refit at the chosen C.

    PYTHONPATH=python MARGINFIT_LIBRARY=build/libmarginfit.so \\
        /usr/bin/python3 python/compare_sklearn.py
"""

import sys
import time
import warnings
from pathlib import Path

import numpy as np
from joblib import parallel_backend
from sklearn.exceptions import ConvergenceWarning
from sklearn.model_selection import GridSearchCV, StratifiedKFold, train_test_split
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVC, LinearSVC

from marginfit.svm import MarginLinearSVC, MarginSVC

DATA = Path(__file__).resolve().parents[1] / "data"
LINEAR_GRID = [0.01, 0.1, 1.0]
KERNEL_GRID = [1.0, 10.0]


def load(name):
    raw = np.loadtxt(DATA / f"{name}.csv", delimiter=",", skiprows=1, dtype=str)
    return raw[:, 1:].astype(np.float64), raw[:, 0]


def objective(svm, Z, y, C):
    W = np.hstack([svm.coef_, svm.intercept_[:, None]])
    Z1 = np.hstack([Z, np.ones((Z.shape[0], 1))])
    classes = svm.classes_
    signs = ([np.where(y == classes[1], 1.0, -1.0)] if len(classes) == 2
             else [np.where(y == c, 1.0, -1.0) for c in classes])
    return sum(0.5 * w @ w + C * np.maximum(0.0, 1.0 - s * (Z1 @ w)).sum()
               for w, s in zip(W, signs))


def main(names):
    rows = []
    for name in names:
        X, y = load(name)
        Xtr, Xte, ytr, yte = train_test_split(X, y, test_size=0.25, random_state=0, stratify=y)
        for label, estimator, grid in [
                ("MarginLinearSVC", MarginLinearSVC(n_jobs=-1), LINEAR_GRID),
                ("MarginLinearSVC(linear)", MarginLinearSVC(solver="linear", n_jobs=-1),
                 LINEAR_GRID),
                ("LinearSVC(hinge)", LinearSVC(loss="hinge", max_iter=100000), LINEAR_GRID),
                ("MarginSVC(rbf)", MarginSVC(n_jobs=-1), KERNEL_GRID),
                ("MarginSVC(rbf, kernel)", MarginSVC(solver="kernel", n_jobs=-1), KERNEL_GRID),
                ("SVC(rbf)", SVC(), KERNEL_GRID)]:
            search = GridSearchCV(Pipeline([("scale", StandardScaler()), ("svm", estimator)]),
                                  {"svm__C": grid}, cv=StratifiedKFold(3))
            with warnings.catch_warnings(), parallel_backend("threading", n_jobs=6):
                warnings.simplefilter("ignore", ConvergenceWarning)
                start = time.perf_counter()
                search.fit(Xtr, ytr)
                grid_time = time.perf_counter() - start
                model = search.best_estimator_
                start = time.perf_counter()
                model.fit(Xtr, ytr)
                fit_time = time.perf_counter() - start
            C = search.best_params_["svm__C"]
            svm = model["svm"]
            obj = (objective(svm, model["scale"].transform(Xtr), ytr, C)
                   if hasattr(svm, "coef_") else float("nan"))
            iters = np.max(svm.n_iter_)
            rows.append((name, label, C, model.score(Xte, yte), obj, iters, fit_time,
                         grid_time))
    print(f"{'data':14} {'model':24} {'C':>5} {'accuracy':>8} {'objective':>12} "
          f"{'iter':>6} {'fit s':>7} {'grid s':>7}")
    for name, label, C, acc, obj, iters, fit_time, grid_time in rows:
        print(f"{name:14} {label:24} {C:5g} {100 * acc:7.2f}% {obj:12.6f} {iters:6d} "
              f"{fit_time:7.3f} {grid_time:7.2f}")


if __name__ == "__main__":
    main(sys.argv[1:] or ["breast_cancer", "digits"])
