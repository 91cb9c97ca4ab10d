"""marginfit.svm: scikit-learn conformance, accuracy and objective beside scikit-learn's
own SVMs on the bundled data, threads, warnings and errors, and the same model as the
command-line trainer."""

import json
import os
import subprocess
import threading
import warnings

import numpy as np
import pytest
from joblib import parallel_backend
from sklearn.exceptions import ConvergenceWarning, NotFittedError
from sklearn.model_selection import GridSearchCV, StratifiedKFold, train_test_split
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVC, LinearSVC
from sklearn.utils.estimator_checks import parametrize_with_checks

from marginfit.svm import MarginLinearSVC, MarginSVC


# Every check applies: the estimators take no sample_weight or class_weight (their
# checks are not generated), have no predict_proba (nor the checks that need it), and
# refuse sparse input with scikit-learn's own TypeError, which the sparse check accepts.
@parametrize_with_checks([MarginLinearSVC(), MarginLinearSVC(solver="linear"), MarginSVC()])
def test_scikit_learn_conventions(estimator, check):
    check(estimator)


def _split(data):
    X, y = data
    return train_test_split(X, y, test_size=0.25, random_state=0, stratify=y)


def _grid_search(estimator, grid, X, y):
    search = GridSearchCV(Pipeline([("scale", StandardScaler()), ("svm", estimator)]),
                          {"svm__C": grid}, cv=StratifiedKFold(3))
    with parallel_backend("threading", n_jobs=6):  # both sides solve without the GIL
        search.fit(X, y)
    return search


def _machine_objectives(svm, Z, y, C):
    """1/2 (|w|^2 + b^2) + C sum hinge for each machine (the intercept regularised as
    a weight on a column of ones, as LinearSVC's intercept_scaling=1)."""
    W = np.hstack([svm.coef_, svm.intercept_[:, None]])
    Z1 = np.hstack([Z, np.ones((Z.shape[0], 1))])
    classes = svm.classes_
    signs = ([np.where(y == classes[1], 1.0, -1.0)] if len(classes) == 2
             else [np.where(y == c, 1.0, -1.0) for c in classes])
    return np.array([0.5 * w @ w + C * np.maximum(0.0, 1.0 - s * (Z1 @ w)).sum()
                     for w, s in zip(W, signs)])


@pytest.mark.parametrize("dataset", ["breast_cancer", "digits"])
def test_linear_model_matches_scikit_learn(dataset, request):
    Xtr, Xte, ytr, yte = _split(request.getfixturevalue(dataset))
    grid = [0.01, 0.1, 1.0]
    ours = _grid_search(MarginLinearSVC(n_jobs=-1), grid, Xtr, ytr)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        theirs = _grid_search(LinearSVC(loss="hinge", max_iter=100000), grid, Xtr, ytr)
    assert abs(ours.score(Xte, yte) - theirs.score(Xte, yte)) <= 0.015

    # The objective at our chosen C, against LinearSVC solved tightly at the same C.
    C = ours.best_params_["svm__C"]
    scaler, svm = ours.best_estimator_["scale"], ours.best_estimator_["svm"]
    Z = scaler.transform(Xtr)
    reference = LinearSVC(loss="hinge", C=C, tol=1e-6, max_iter=1000000).fit(Z, ytr)
    mine = _machine_objectives(svm, Z, ytr, C)
    best = np.minimum(mine, _machine_objectives(reference, Z, ytr, C))
    assert np.all(mine <= best * (1 + 1e-3))
    np.testing.assert_allclose(svm.objective_, mine, rtol=1e-9)


@pytest.mark.parametrize("dataset", ["breast_cancer", "digits"])
def test_kernel_model_matches_scikit_learn(dataset, request):
    Xtr, Xte, ytr, yte = _split(request.getfixturevalue(dataset))
    ours = _grid_search(MarginSVC(n_jobs=-1), [1.0, 10.0], Xtr, ytr)
    theirs = _grid_search(SVC(), [1.0, 10.0], Xtr, ytr)
    assert abs(ours.score(Xte, yte) - theirs.score(Xte, yte)) <= 0.015


def _bootstrap(data, count, size):
    X, y = data
    rng = np.random.RandomState(3)
    return [(X[rows], y[rows]) for rows in (rng.choice(len(y), size) for _ in range(count))]


@pytest.mark.parametrize("make", [
    lambda: MarginLinearSVC(),
    lambda: MarginLinearSVC(solver="linear", C=0.1),
    lambda: MarginSVC(),
])
def test_eight_concurrent_fits_equal_eight_sequential(make, breast_cancer):
    problems = [(StandardScaler().fit_transform(X), y)
                for X, y in _bootstrap(breast_cancer, 8, 300)]

    def coefficients(estimator):
        return (estimator.dual_coef_ if isinstance(estimator, MarginSVC)
                else np.hstack([estimator.coef_, estimator.intercept_[:, None]])).tobytes()

    sequential = [coefficients(make().fit(X, y)) for X, y in problems]
    concurrent = [None] * 8

    def fit(i):
        concurrent[i] = coefficients(make().fit(*problems[i]))

    threads = [threading.Thread(target=fit, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert concurrent == sequential


@pytest.mark.parametrize("make", [lambda j: MarginLinearSVC(n_jobs=j),
                                  lambda j: MarginSVC(n_jobs=j)])
def test_one_versus_rest_does_not_depend_on_threads(make, digits):
    X, y = digits
    X, y = StandardScaler().fit_transform(X[:400]), y[:400]
    one, four = make(1).fit(X, y), make(4).fit(X, y)
    assert one.decision_function(X).shape == (400, 10)
    np.testing.assert_array_equal(one.decision_function(X), four.decision_function(X))
    np.testing.assert_array_equal(one.n_iter_, four.n_iter_)


@pytest.mark.parametrize("estimator", [MarginLinearSVC(max_iter=5),
                                       MarginLinearSVC(solver="linear", max_iter=5),
                                       MarginSVC(max_iter=5)])
def test_iteration_limit_warns(estimator, breast_cancer):
    X, y = breast_cancer
    with pytest.warns(ConvergenceWarning, match="max_iter=5"):
        estimator.fit(StandardScaler().fit_transform(X), y)
    assert np.max(estimator.n_iter_) == 5


@pytest.mark.parametrize("make", [MarginLinearSVC,
                                  lambda **k: MarginLinearSVC(solver="linear", **k),
                                  MarginSVC])
def test_warm_start_continues_from_the_previous_fit(make, breast_cancer):
    X, y = breast_cancer
    X = StandardScaler().fit_transform(X)
    model = make(C=0.5, warm_start=True).fit(X, y)
    first = model.objective_.copy()
    assert np.max(model.fit(X, y).n_iter_) <= 2  # from its own final state
    np.testing.assert_allclose(model.objective_, first, rtol=1e-3)

    cold = make(C=1.0).fit(X, y)
    model.set_params(C=1.0).fit(X, y)  # along a path of C
    assert np.max(model.n_iter_) < np.max(cold.n_iter_)
    assert np.mean(model.predict(X) == cold.predict(X)) >= 0.99


def test_warm_start_from_weights_on_other_samples(breast_cancer):
    X, y = breast_cancer
    X = StandardScaler().fit_transform(X)
    model = MarginLinearSVC(warm_start=True).fit(X, y)
    cold = MarginLinearSVC().fit(X[:400], y[:400])
    assert model.fit(X[:400], y[:400]).n_iter_ < cold.n_iter_
    np.testing.assert_allclose(model.objective_, cold.objective_, rtol=1e-3)


@pytest.mark.parametrize("estimator, X, y, error, match", [
    (MarginLinearSVC(), [[0.0, 1.0], [1.0, np.nan]], [0, 1], ValueError, "NaN"),
    (MarginSVC(), [[0.0, 1.0], [1.0, np.inf]], [0, 1], ValueError, "infinity"),
    (MarginLinearSVC(), [[0.0], [1.0], [2.0]], [1, 1, 1], ValueError, "one class"),
    (MarginSVC(), [[0.0], [1.0]], ["a", "a"], ValueError, "one class"),
    (MarginLinearSVC(), [[0.0], [1.0]], [0, 1, 1], ValueError, "inconsistent numbers"),
    (MarginSVC(), [0.0, 1.0], [0, 1], ValueError, "2D array"),
    (MarginLinearSVC(C=-1.0), [[0.0], [1.0]], [0, 1], ValueError, "'C'"),
    (MarginLinearSVC(solver="exact"), [[0.0], [1.0]], [0, 1], ValueError, "'solver'"),
    (MarginLinearSVC(rho="fast"), [[0.0], [1.0]], [0, 1], ValueError, "'rho'"),
    (MarginLinearSVC(max_iter=0), [[0.0], [1.0]], [0, 1], ValueError, "'max_iter'"),
    (MarginSVC(kernel="sigmoid"), [[0.0], [1.0]], [0, 1], ValueError, "'kernel'"),
    (MarginSVC(gamma=-1.0), [[0.0], [1.0]], [0, 1], ValueError, "'gamma'"),
    (MarginSVC(rho=0.0), [[0.0], [1.0]], [0, 1], ValueError, "'rho'"),
])
def test_bad_input_gets_scikit_learn_errors(estimator, X, y, error, match):
    with pytest.raises(error, match=match):
        estimator.fit(X, y)


@pytest.mark.parametrize("estimator", [MarginLinearSVC(), MarginSVC()])
def test_prediction_is_checked(estimator):
    with pytest.raises(NotFittedError):
        estimator.predict([[0.0, 1.0]])
    estimator.fit([[0.0, 1.0], [1.0, 0.0], [0.0, 2.0], [2.0, 0.0]], ["a", "b", "a", "b"])
    assert list(estimator.predict([[0.0, 3.0], [3.0, 0.0]])) == ["a", "b"]
    with pytest.raises(ValueError, match="features"):
        estimator.predict([[0.0, 1.0, 2.0]])


# ---- the same model as the command-line trainer -------------------------------------

TRAINER = os.environ.get("MARGINFIT_TRAINER")


def _train_with_trainer(tmp_path, X, y, args):
    data = tmp_path / "data.csv"
    with open(data, "w") as out:
        out.write("label," + ",".join(f"f{j}" for j in range(X.shape[1])) + "\n")
        for label, row in zip(y, X):
            out.write(label + "," + ",".join(repr(float(v)) for v in row) + "\n")
    model = tmp_path / "model.json"
    subprocess.run([TRAINER, "train", "--no-scale", "--quiet", "--jobs", "2", *args,
                    str(data), str(model)], check=True, capture_output=True)
    return json.loads(model.read_text())


@pytest.mark.skipif(not TRAINER, reason="the trainer is not built (MARGINFIT_TRAINER unset)")
@pytest.mark.parametrize("dataset, rows, args, make", [
    ("breast_cancer", None, ["--solver", "linearized"], lambda: MarginLinearSVC()),
    ("breast_cancer", None, ["--solver", "linear", "-C", "0.1"],
     lambda: MarginLinearSVC(solver="linear", C=0.1)),
    ("breast_cancer", None, ["--solver", "linearized", "--rho", "0.25", "--no-bias"],
     lambda: MarginLinearSVC(rho=0.25, fit_intercept=False)),
    ("breast_cancer", None, ["--solver", "kernel", "-C", "2"], lambda: MarginSVC(C=2.0)),
    ("digits", 300, ["--solver", "linearized", "-C", "0.1"], lambda: MarginLinearSVC(C=0.1)),
    ("digits", 300, ["--solver", "kernel", "--kernel", "poly", "--degree", "2",
                     "--gamma", "0.01", "--coef0", "1"],
     lambda: MarginSVC(kernel="poly", degree=2, gamma=0.01, coef0=1.0)),
])
def test_same_model_as_the_trainer(dataset, rows, args, make, request, tmp_path):
    X, y = request.getfixturevalue(dataset)
    if rows:
        X, y = X[:rows], y[:rows]
    X = StandardScaler().fit_transform(X)
    model = _train_with_trainer(tmp_path, X, y, args)
    ours = make().fit(X, y)
    assert model["classes"] == list(ours.classes_)
    machines = model["machines"]
    if isinstance(ours, MarginSVC):
        np.testing.assert_allclose(ours.support_vectors_, model["support_vectors"], rtol=0,
                                   atol=0)
        np.testing.assert_allclose(ours.dual_coef_, [m["coefficients"] for m in machines],
                                   rtol=0, atol=1e-9)
    else:
        np.testing.assert_allclose(ours.coef_, [m["weights"] for m in machines], rtol=0,
                                   atol=1e-9)
        np.testing.assert_allclose(ours.intercept_, [m["intercept"] for m in machines],
                                   rtol=0, atol=1e-9)
    np.testing.assert_array_equal(np.ravel(ours.n_iter_) if isinstance(ours, MarginSVC)
                                  else max(m["iterations"] for m in machines),
                                  [m["iterations"] for m in machines]
                                  if isinstance(ours, MarginSVC) else ours.n_iter_)
    np.testing.assert_array_equal(ours.rho_, [m["rho"] for m in machines])


@pytest.mark.skipif(not TRAINER, reason="the trainer is not built (MARGINFIT_TRAINER unset)")
@pytest.mark.parametrize("solver, make", [
    ("linearized", lambda C: MarginLinearSVC(C=C, warm_start=True)),
    ("kernel", lambda C: MarginSVC(C=C, warm_start=True)),
])
def test_same_warm_started_model_as_the_trainer(solver, make, breast_cancer, tmp_path):
    X, y = breast_cancer
    X = StandardScaler().fit_transform(X)
    _train_with_trainer(tmp_path, X, y, ["--solver", solver, "-C", "0.5"])
    (tmp_path / "model.json").rename(tmp_path / "first.json")
    model = _train_with_trainer(tmp_path, X, y, ["--solver", solver, "-C", "1",
                                                 "--warm-start", str(tmp_path / "first.json")])
    ours = make(0.5).fit(X, y)
    ours.set_params(C=1.0).fit(X, y)
    [machine] = model["machines"]
    mine = ours.dual_coef_[0] if solver == "kernel" else np.append(ours.coef_[0],
                                                                   ours.intercept_)
    theirs = machine["coefficients"] if solver == "kernel" else machine["weights"] + [
        machine["intercept"]]
    np.testing.assert_allclose(mine, theirs, rtol=0, atol=1e-9)
    assert np.max(ours.n_iter_) == machine["iterations"]
