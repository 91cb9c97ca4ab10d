"""marginfit.svm: scikit-learn conformance, accuracy and objective beside scikit-learn's
own SVMs on the bundled data, the landmark model against the exact kernel SVM, threads,
warnings and errors (the core's among them), sample and class weights and probabilities
(against scikit-learn's SVC for log loss), data layouts (sparse ones among them) and
label kinds, model files both ways, and the same model file as the command-line trainer,
byte for byte."""

import ctypes
import functools
import json
import logging
import os
import pickle
import re
import subprocess
import threading
import warnings
from pathlib import Path

import numpy as np
import pytest
import scipy.sparse as sp
from joblib import parallel_backend
from scipy.optimize import minimize
from sklearn.base import clone
from sklearn.datasets import load_breast_cancer, load_digits, load_iris, make_circles
from sklearn.exceptions import ConvergenceWarning, NotFittedError
from sklearn.metrics import balanced_accuracy_score, log_loss
from sklearn.metrics.pairwise import polynomial_kernel, rbf_kernel
from sklearn.model_selection import GridSearchCV, StratifiedKFold, train_test_split
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVC, LinearSVC
from sklearn.utils.class_weight import compute_class_weight
from sklearn.utils.estimator_checks import parametrize_with_checks

import marginfit
from marginfit import _train, svm
from marginfit.svm import MarginLinearSVC, MarginSVC

# MarginSVC of the kernel solver (kerneliadmm on the whole kernel matrix); MarginSVC
# itself is the landmark model of the linear solvers.
KernelSolverSVC = functools.partial(MarginSVC, solver="kernel")


# Every check applies, those of sample_weight and class_weight among them (the pandas
# ones need python3-pandas, and skip without it); the sparse check fits and predicts
# every scipy format, with 32- and 64-bit indices.
@parametrize_with_checks([MarginLinearSVC(), MarginLinearSVC(solver="linear"), MarginSVC(),
                          MarginSVC(solver="linear", landmarks=5, landmark_choice="uniform"),
                          KernelSolverSVC()])
def test_scikit_learn_conventions(estimator, check):
    check(estimator)


# With predict_proba, and the checks that call it (the estimators' tags say which they
# are expected to fail, and why).
@parametrize_with_checks([MarginLinearSVC(probability=True),
                          MarginSVC(probability=True, class_weight="balanced"),
                          KernelSolverSVC(probability=True)])
def test_scikit_learn_conventions_with_probability(estimator, check):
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


@pytest.mark.parametrize("solver", ["linearized", "kernel"])
@pytest.mark.parametrize("dataset", ["breast_cancer", "digits"])
def test_kernel_model_matches_scikit_learn(dataset, solver, request):
    Xtr, Xte, ytr, yte = _split(request.getfixturevalue(dataset))
    ours = _grid_search(MarginSVC(solver=solver, n_jobs=-1), [1.0, 10.0], Xtr, ytr)
    theirs = _grid_search(SVC(), [1.0, 10.0], Xtr, ytr)
    assert abs(ours.score(Xte, yte) - theirs.score(Xte, yte)) <= 0.015


# ---- the landmark model ------------------------------------------------------------

def test_the_landmark_model_separates_what_a_linear_model_cannot():
    X, y = make_circles(400, noise=0.1, factor=0.5, random_state=0)
    Xtr, Xte, ytr, yte = train_test_split(X, y, test_size=0.5, random_state=0)
    ours = MarginSVC().fit(Xtr, ytr)
    assert ours.score(Xte, yte) >= 0.95
    assert MarginLinearSVC().fit(Xtr, ytr).score(Xte, yte) <= 0.7
    # Two features: a smooth kernel is low rank, and "auto" stops once the residual is.
    assert ours.residual_trace_ratio_ <= 1e-3 and ours.n_landmarks_ < len(ytr) / 4


def _regularised_intercept_svm(K, y, C, K_new):
    """(decision values at K_new, the kernel rows of new samples against the training
    ones; dual coefficients) of the kernel SVM whose intercept is regularised like the
    weights, as the landmark model's is: the intercept-free SVM of the kernel K + 1,
    whose dual is a box-constrained QP, solved here tightly. (scikit-learn's SVC has a
    free intercept: another problem, with other decision values.)"""
    s = np.where(y == np.unique(y)[1], 1.0, -1.0)
    Q = s[:, None] * (K + 1.0) * s[None, :]
    dual = minimize(lambda a: (0.5 * a @ Q @ a - a.sum(), Q @ a - 1.0), np.zeros(len(y)),
                    jac=True, method="L-BFGS-B", bounds=[(0.0, C)] * len(y),
                    options=dict(ftol=1e-16, gtol=1e-13, maxiter=100000)).x
    return (K_new + 1.0) @ (dual * s), dual


@pytest.mark.parametrize("solver, params, kernel", [
    ("linearized", dict(kernel="rbf", gamma=0.5, C=1.0), lambda A, B: rbf_kernel(A, B, gamma=0.5)),
    ("linear", dict(kernel="poly", gamma=0.5, degree=3, coef0=1.0, C=10.0),
     lambda A, B: polynomial_kernel(A, B, degree=3, gamma=0.5, coef0=1.0)),
])
def test_all_landmarks_give_the_exact_kernel_svm(solver, params, kernel):
    X, y = make_circles(80, noise=0.15, factor=0.5, random_state=1)
    Xtr, Xte, ytr = X[:60], X[60:], y[:60]
    ours = MarginSVC(solver=solver, landmarks="all", **params).fit(Xtr, ytr)
    expected, dual = _regularised_intercept_svm(kernel(Xtr, Xtr), ytr, params["C"],
                                                kernel(X, Xtr))
    np.testing.assert_allclose(ours.decision_function(X), expected, rtol=0,
                               atol=1e-5 * np.abs(expected).max())
    assert ours.residual_trace_ratio_ <= 1e-9
    # The attributes are the model: its landmarks' kernel values give its decisions.
    np.testing.assert_array_equal(ours.landmark_vectors_, Xtr[ours.landmarks_])
    np.testing.assert_allclose(
        kernel(Xte, ours.landmark_vectors_) @ ours.landmark_coef_[0] + ours.intercept_[0],
        ours.decision_function(Xte), rtol=1e-9, atol=1e-9)
    # The support samples are those of a positive dual coefficient.
    np.testing.assert_array_equal(ours.support_, np.flatnonzero(dual > 1e-6 * params["C"]))


@pytest.mark.parametrize("make", [MarginSVC, KernelSolverSVC])
@pytest.mark.parametrize("classes", [["0", "1"], ["0", "1", "2"]])
def test_n_support_counts_the_support_samples_by_class(make, classes, digits):
    X, y = digits
    keep = np.isin(y, classes)
    X, y = StandardScaler().fit_transform(X[keep][:200]), y[keep][:200]
    fitted = make(C=0.1, gamma=0.02).fit(X, y)
    support = fitted.support_
    assert support.dtype == np.int64 and np.all(np.diff(support) > 0)
    assert 0 <= support[0] and support[-1] < len(y)
    assert fitted.n_support_.dtype == np.int32
    np.testing.assert_array_equal(fitted.n_support_,
                                  [np.count_nonzero(y[support] == c) for c in fitted.classes_])
    if hasattr(fitted, "dual_coef_"):
        np.testing.assert_array_equal(fitted.support_vectors_, X[support])
        assert np.all(np.any(fitted.dual_coef_ != 0, axis=0))
    else:
        assert len(support) < len(y)  # the landmark model's are on or inside a margin
        scores = fitted.decision_function(X).reshape(len(y), -1)
        signs = (np.where(y == classes[1], 1.0, -1.0)[:, None] if len(classes) == 2
                 else np.where(y[:, None] == fitted.classes_, 1.0, -1.0))
        inside = np.any(signs * scores <= 1.0 + 1e-6, axis=1)
        np.testing.assert_array_equal(support, np.flatnonzero(inside))


def test_the_landmarks_follow_the_choice_and_its_seed(scaled_breast_cancer):
    X, y = scaled_breast_cancer

    def fit(**params):
        return MarginSVC(landmarks=30, **params).fit(X, y)

    uniform = fit(landmark_choice="uniform", random_state=5)
    assert _model_text(fit(landmark_choice="uniform", random_state=5)) == _model_text(uniform)
    other = fit(landmark_choice="uniform", random_state=6)
    assert set(other.landmarks_) != set(uniform.landmarks_)
    pivoted = fit()
    assert _model_text(fit(random_state=5)) == _model_text(pivoted)  # no seed to use
    assert len(uniform.landmarks_) == len(pivoted.landmarks_) == 30
    # Either order is fixed before the count: fewer landmarks are the first of more.
    np.testing.assert_array_equal(MarginSVC().fit(X, y).landmarks_[:30], pivoted.landmarks_)
    longer = MarginSVC(landmarks=60, landmark_choice="uniform", random_state=5).fit(X, y)
    np.testing.assert_array_equal(longer.landmarks_[:30], uniform.landmarks_)
    assert longer.residual_trace_ratio_ < uniform.residual_trace_ratio_
    # get_params, set_params and clone carry the landmark settings.
    copy = clone(uniform)
    assert copy.get_params() == uniform.get_params()
    copy.set_params(random_state=6)
    assert _model_text(copy.fit(X, y)) == _model_text(other)


def _bootstrap(data, count, size):
    X, y = data
    rng = np.random.RandomState(3)
    return [(X[rows], y[rows]) for rows in (rng.choice(len(y), size) for _ in range(count))]


@pytest.mark.parametrize("make", [
    lambda: MarginLinearSVC(),
    lambda: MarginLinearSVC(solver="linear", C=0.1),
    lambda: MarginSVC(),
    lambda: KernelSolverSVC(),
])
def test_eight_concurrent_fits_equal_eight_sequential(make, breast_cancer):
    problems = [(StandardScaler().fit_transform(X), y)
                for X, y in _bootstrap(breast_cancer, 8, 300)]

    def coefficients(estimator):
        weights = next(getattr(estimator, name) for name in
                       ("coef_", "landmark_coef_", "dual_coef_") if hasattr(estimator, name))
        return np.hstack([weights, estimator.intercept_[:, None]]).tobytes()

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
                                  lambda j: MarginSVC(n_jobs=j),
                                  lambda j: KernelSolverSVC(n_jobs=j)])
def test_one_versus_rest_does_not_depend_on_threads(make, digits):
    X, y = digits
    X, y = StandardScaler().fit_transform(X[:400]), y[:400]
    one, four = make(1).fit(X, y), make(4).fit(X, y)
    assert one.decision_function(X).shape == (400, 10)
    np.testing.assert_array_equal(one.decision_function(X), four.decision_function(X))
    np.testing.assert_array_equal(one.n_iter_, four.n_iter_)


# Without polish: a polished fit is certified at any iteration count it stops at.
@pytest.mark.parametrize("estimator", [MarginLinearSVC(max_iter=5, polish=False),
                                       MarginLinearSVC(solver="linear", max_iter=5, polish=False),
                                       KernelSolverSVC(max_iter=5)])
def test_iteration_limit_warns(estimator, breast_cancer):
    X, y = breast_cancer
    with pytest.warns(ConvergenceWarning, match="max_iter=5"):
        estimator.fit(StandardScaler().fit_transform(X), y)
    assert np.max(estimator.n_iter_) == 5


@pytest.mark.parametrize("solver", ["linearized", "linear"])
def test_default_fits_are_certified_optima(solver, breast_cancer):
    X, y = breast_cancer
    X = StandardScaler().fit_transform(X)
    polished = MarginLinearSVC(solver=solver, C=10.0).fit(X, y)
    assert polished.polished_.all() and (polished.gap_ <= 1e-9).all()
    plain = MarginLinearSVC(solver=solver, C=10.0, polish=False).fit(X, y)
    assert not plain.polished_.any() and (plain.gap_ > 1e-9).all()
    assert polished.objective_[0] <= plain.objective_[0]
    assert polished.n_iter_ < plain.n_iter_


@pytest.mark.parametrize("form", [np.asarray, sp.csr_matrix])
def test_a_gap_out_of_reach_warns_with_the_gap_reached(breast_cancer, form):
    X, y = breast_cancer
    # Raw features (spreads from 0.003 to 570): the warning says scaling helps.
    with pytest.warns(ConvergenceWarning, match=r"max_iter=300.*gap reached is .* above the "
                                                r"target 1e-300\. Standardising"):
        MarginLinearSVC(gap=1e-300, max_iter=300).fit(form(X), y)
    # A target out of reach within the limit on standardised data: no scaling hint.
    with pytest.warns(ConvergenceWarning, match=r"target 1e-300\.$"):
        MarginLinearSVC(gap=1e-300, max_iter=300).fit(form(StandardScaler().fit_transform(X)), y)


def test_a_kernel_solve_far_from_the_optimum_warns_with_its_gap(breast_cancer):
    X, y = breast_cancer
    X = StandardScaler().fit_transform(X)
    # A poly kernel of degree 10 stops near x = 0: its gap is far above the target.
    with pytest.warns(ConvergenceWarning, match=r"gap reached is .* above the target 1e\+03"):
        MarginSVC(solver="kernel", kernel="poly", degree=10).fit(X, y)
    with warnings.catch_warnings():
        warnings.simplefilter("error", ConvergenceWarning)
        MarginSVC(solver="kernel").fit(X, y)


# ---- verbose: logging, never printing --------------------------------------------------

# The landmark model is solved without ADMM iterations, so it has no progress to report.
@pytest.mark.parametrize("make, iterates", [
    (functools.partial(MarginLinearSVC, polish=False), True),
    (functools.partial(MarginLinearSVC, solver="linear"), True),
    (KernelSolverSVC, True), (MarginSVC, False)])
@pytest.mark.parametrize("labels", [2, 3])
def test_verbose_logs_machines_and_progress(make, iterates, labels, caplog, capfd):
    X, y = load_iris(return_X_y=True)
    X = StandardScaler().fit_transform(X)
    if labels == 2:
        X, y = X[y > 0], np.where(y[y > 0] == 1, "versicolor", "virginica")
    lines = {}
    for verbose in (0, 1, 2):
        caplog.clear()
        with caplog.at_level(logging.INFO, logger="marginfit.svm"):
            model = make(verbose=verbose).fit(X, y)
        lines[verbose] = [r.getMessage() for r in caplog.records if r.name == "marginfit.svm"]
    assert capfd.readouterr() == ("", "")  # through logging only
    assert lines[0] == []
    name = type(model).__name__
    ends = lines[1]
    machines = model._machines
    assert len(ends) == len(machines) == (1 if labels == 2 else 3)
    for index, (line, positive) in enumerate(zip(ends, model.classes_[-len(ends):])):
        assert line.startswith(f"{name}: machine {index} (class {positive.item()!r} against")
        assert f" {machines[index].iterations} iterations, converged, " in line
        assert f"gap {machines[index].gap:.3e}" in line
    # Level 2: the core's progress reports (every 10 or 50 iterations), then the same
    # machine lines last.
    progress = lines[2][:-len(ends)]
    assert lines[2][-len(ends):] == ends and bool(progress) == iterates
    assert all(re.match(rf"{name}: machine \d: iteration \d+: primal .* dual ", line)
               for line in progress)
    if iterates:
        reported = {int(line.split(": ")[1].split()[1]) for line in progress}
        longest = int(np.argmax([m.iterations for m in machines]))
        assert longest in reported and reported <= set(range(len(machines)))


@pytest.mark.parametrize("make", [MarginLinearSVC,
                                  lambda **k: MarginLinearSVC(solver="linear", **k),
                                  KernelSolverSVC])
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
    (MarginLinearSVC(), sp.csr_matrix([[0.0, 1.0], [1.0, np.nan]]), [0, 1], ValueError, "NaN"),
    (MarginSVC(), sp.csc_matrix([[0.0, np.inf], [1.0, 0.0]]), [0, 1], ValueError, "infinity"),
    (MarginLinearSVC(), [[0.0], [1.0], [2.0]], [1, 1, 1], ValueError, "one class"),
    (MarginLinearSVC(n_jobs=0), [[0.0], [1.0]], [0, 1], ValueError, "'n_jobs'"),
    (MarginSVC(degree=2**31), [[0.0], [1.0]], [0, 1], ValueError, "'degree'"),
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
    (MarginSVC(solver="exact"), [[0.0], [1.0]], [0, 1], ValueError, "'solver'"),
    (MarginSVC(landmarks=0), [[0.0], [1.0]], [0, 1], ValueError, "'landmarks'"),
    (MarginSVC(landmarks="most"), [[0.0], [1.0]], [0, 1], ValueError, "'landmarks'"),
    (MarginSVC(landmarks=2.0), [[0.0], [1.0]], [0, 1], ValueError, "'landmarks'"),
    (MarginSVC(landmark_choice="random"), [[0.0], [1.0]], [0, 1], ValueError, "'landmark_choice'"),
    (MarginSVC(random_state=-1), [[0.0], [1.0]], [0, 1], ValueError, "'random_state'"),
    (MarginLinearSVC(verbose=3), [[0.0], [1.0]], [0, 1], ValueError, "'verbose'"),
    (MarginSVC(verbose=True), [[0.0], [1.0]], [0, 1], ValueError, "'verbose'"),
    (KernelSolverSVC(landmarks=10), [[0.0], [1.0]], [0, 1], ValueError, "solver='kernel' uses"),
    (KernelSolverSVC(landmark_choice="uniform"), [[0.0], [1.0]], [0, 1], ValueError,
     "solver='kernel' uses"),
])
def test_bad_input_gets_scikit_learn_errors(estimator, X, y, error, match):
    with pytest.raises(error, match=match):
        estimator.fit(X, y)


@pytest.mark.parametrize("form", [np.array, sp.csr_matrix])
@pytest.mark.parametrize("make", [MarginLinearSVC, MarginSVC, KernelSolverSVC])
def test_prediction_is_checked(make, form):
    estimator = make()
    with pytest.raises(NotFittedError):
        estimator.predict(form([[0.0, 1.0]]))
    estimator.fit(form([[0.0, 1.0], [1.0, 0.0], [0.0, 2.0], [2.0, 0.0]]), ["a", "b", "a", "b"])
    assert list(estimator.predict(form([[0.0, 3.0], [3.0, 0.0]]))) == ["a", "b"]
    with pytest.raises(ValueError, match="features"):
        estimator.predict(form([[0.0, 1.0, 2.0]]))
    with pytest.raises(ValueError, match="NaN"):
        estimator.predict(form([[np.nan, 1.0]]))


# ---- errors from the training core ----------------------------------------------------


@pytest.mark.parametrize("estimator, X, y, match", [
    (MarginSVC(kernel="poly", degree=0), [[0.0], [1.0]], [0, 1],
     r"^degree must be between 1 and 100, got 0$"),
    # Refused before anything n x n exists: a 46341 x 46341 kernel would need 16 GiB.
    (KernelSolverSVC(), np.arange(46341.0)[:, None], np.arange(46341) % 2,
     r"^46341 samples: the kernel matrix would exceed .* \(at most 46340 samples\)$"),
    (MarginSVC(landmarks=4), [[0.0], [1.0], [2.0]], [0, 1, 1],
     r"^landmarks must be between 1 and the 3 training samples, got 4$"),
    # Distinct integers that are one float64: the core would see one class fewer.
    (MarginLinearSVC(), [[0.0], [1.0], [2.0]], np.array([2**53, 2**53 + 1, 0]),
     "the labels form 2 classes in the training core but 3 here"),
])
def test_the_cores_refusals_reach_value_error(estimator, X, y, match):
    with pytest.raises(ValueError, match=match):
        estimator.fit(X, y)


@pytest.fixture(scope="module")
def scaled_breast_cancer(breast_cancer):
    X, y = breast_cancer
    return StandardScaler().fit_transform(X), y


@pytest.mark.parametrize("make, change, match", [
    (MarginLinearSVC, {"solver": "linear"}, "the model is of the linearized solver, not linear"),
    (MarginLinearSVC, {"fit_intercept": False}, "the model was trained with a bias"),
    (MarginLinearSVC, "features", "the model has 30 features, the data 10"),
    (MarginSVC, "classes", "the model's classes differ from the data's"),
    (MarginSVC, "rows", r"a kernel model warm-starts only the same training samples "
                        r"\(the model has 569, the data 400\)"),
    (KernelSolverSVC, "classes", "the model's classes differ from the data's"),
    (KernelSolverSVC, "rows", r"a kernel model warm-starts only the same training samples "
                              r"\(the model has 569, the data 400\)"),
    (MarginSVC, {"solver": "kernel"}, "the model is of the linearized solver, not kernel"),
    (MarginSVC, {"landmarks": 20}, "the model's landmarks differ from the ones these data, "
                                   "kernel and landmark settings give"),
])
def test_a_warm_start_that_does_not_fit_is_refused(make, change, match, scaled_breast_cancer):
    # Before, the estimators started cold here; the core's rule is every host's.
    X, y = scaled_breast_cancer
    model = make(max_iter=50, warm_start=True)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        model.fit(X, y)
        if isinstance(change, dict):
            model.set_params(**change)
        else:
            X, y = {"features": (X[:, :10], y), "rows": (X[:400], y[:400]),
                    "classes": (X, np.where(y == "benign", "b", "m"))}[change]
        with pytest.raises(ValueError, match=f"^warm start: {match}$"):
            model.fit(X, y)


_KERNEL_CHANGE = dict(kernel="poly", degree=5, coef0=3.0, gamma=9.0)


@pytest.mark.parametrize("make, change", [
    (MarginSVC, _KERNEL_CHANGE),
    (KernelSolverSVC, _KERNEL_CHANGE),
    (MarginSVC, dict(C=100.0, solver="kernel", landmarks=3, landmark_choice="uniform",
                     random_state=4, class_weight="balanced", n_jobs=2, tol=0.5)),
    (MarginLinearSVC, dict(C=100.0, solver="linear", fit_intercept=False, polish=False,
                           gap=0.5, tol=0.5, class_weight="balanced", random_state=4,
                           n_jobs=2)),
], ids=["landmark-kernel", "kernel-solver-kernel", "landmark-rest", "linear"])
def test_set_params_after_fit_changes_nothing_until_the_next_fit(make, change):
    # The fitted model holds its own kernel, intercept and sigmoids; reading the
    # estimator's current parameters instead would predict with a model never trained.
    X, y = load_iris(return_X_y=True)
    X = StandardScaler().fit_transform(X)
    model = make(probability=True).fit(X, y)
    before = [model.decision_function(X), model.predict(X), model.predict_proba(X)]
    model.set_params(**change)
    after = [model.decision_function(X), model.predict(X), model.predict_proba(X)]
    for old, new in zip(before, after):
        assert old.tobytes() == new.tobytes()


@pytest.mark.parametrize("make", [MarginLinearSVC, functools.partial(MarginLinearSVC, solver="linear"),
                                  functools.partial(KernelSolverSVC, kernel="linear")],
                         ids=["linearized", "linear", "kernel-solver"])
def test_overflowing_data_says_so(make):
    # 1e200 passes the finiteness checks; the core's own message says what happened.
    X, y = load_iris(return_X_y=True)
    X[0, 0] = 1e200
    with pytest.raises(ValueError, match="^values too large: training overflowed"):
        make().fit(X, y)


def test_model_files_that_cannot_be_read_or_written(tmp_path):
    (tmp_path / "bad.json").write_text('{"format": "marginfit-model", "version": 1}')
    with pytest.raises(ValueError, match=r"bad\.json: missing field 'solver'"):
        marginfit.load_model(tmp_path / "bad.json")
    with pytest.raises(OSError, match=r"missing\.json: cannot open"):
        marginfit.load_model(tmp_path / "missing.json")
    model = MarginLinearSVC().fit([[0.0], [1.0]], [0, 1])
    with pytest.raises(OSError, match=r"nowhere/model\.json: cannot write"):
        model.save_model(tmp_path / "nowhere" / "model.json")
    with pytest.raises(NotFittedError):
        MarginSVC().save_model(tmp_path / "model.json")


def test_cancelled_training(scaled_breast_cancer):
    X, y = scaled_breast_cancer
    params = _train.default_params()
    params.threads, params.progressEvery = 2, 1
    seen = []
    with _train.Data(np.asfortranarray(X)) as data:
        data.set_text_labels(list(y))
        with pytest.raises(marginfit.TrainingCancelled, match="cancelled"):
            _train.train(data, params, progress=lambda m, i, p: seen.append((m, i)) or i >= 3)
        with pytest.raises(KeyError, match="raised by the callback"):
            _train.train(data, params, progress=lambda m, i, p: {}["raised by the callback"])
        assert _train.train(data, params, progress=lambda m, i, p: False).info().nClasses == 2
    assert seen[-1] == (0, 3)


@pytest.mark.parametrize("record, define", [(_train.Params, "MF_PARAMS_SIZE_V4"),
                                            (_train.ModelInfo, "MF_MODEL_INFO_SIZE_V4"),
                                            (_train.MachineInfo, "MF_MACHINE_INFO_SIZE_V1")])
def test_records_have_the_headers_sizes(record, define):
    header = (Path(__file__).resolve().parents[2] / "include" / "marginfit_train.h").read_text()
    size = re.search(rf"#define {define} (\d+)", header).group(1)
    assert ctypes.sizeof(record) == int(size)


# ---- sample weights, class weights and probabilities ------------------------------------

WEIGHTED = {
    "linearized": lambda **k: MarginLinearSVC(**k),
    "linear": lambda **k: MarginLinearSVC(solver="linear", **k),
    # Fixed gamma and landmarks: "scale" and the automatic count follow the samples, so
    # a duplicated sample would change them, where a weight does not.
    "landmarks": lambda **k: MarginSVC(gamma=0.05, landmarks=40, **k),
    "kernel solver": lambda **k: KernelSolverSVC(gamma=0.05, tol=1e-11, **k),
}


@pytest.fixture(scope="module")
def weighted_problem(scaled_breast_cancer):
    """300 samples of breast cancer, every fifth (support samples among them) of
    weight 2, and the same data with those samples taken twice instead (appended, so
    that the pivoted landmarks, first on a tie, are the same)."""
    X, y = scaled_breast_cancer
    X, y = X[:300], y[:300]
    twice = np.arange(0, 300, 5)
    weights = np.ones(300)
    weights[twice] = 2.0
    return X, y, weights, np.vstack([X, X[twice]]), np.concatenate([y, y[twice]])


@pytest.mark.parametrize("make", WEIGHTED.values(), ids=WEIGHTED)
def test_sample_weights_of_one_are_none_and_a_weight_of_two_is_a_sample_twice(
        make, weighted_problem):
    X, y, weights, X2, y2 = weighted_problem
    plain = make().fit(X, y).decision_function(X)
    np.testing.assert_array_equal(make().fit(X, y, sample_weight=np.ones(300))
                                  .decision_function(X), plain)
    np.testing.assert_array_equal(make().fit(X, y, sample_weight=1).decision_function(X), plain)
    weighted = make().fit(X, y, sample_weight=weights).decision_function(X)
    assert np.abs(weighted - plain).max() > 1e-3  # the weights matter here
    np.testing.assert_allclose(weighted, make().fit(X2, y2).decision_function(X), rtol=0,
                               atol=1e-6 * np.abs(weighted).max())


@pytest.mark.parametrize("make", WEIGHTED.values(), ids=WEIGHTED)
def test_class_weights_multiply_the_sample_weights(make, digits):
    # C_i = C x class weight x sample weight: the class weights folded into the sample
    # weights give the same machines, bit for bit.
    X, y = digits
    X, y = StandardScaler().fit_transform(X[:240]), y[:240].astype(int)
    sample = 1.0 + (np.arange(240) % 3)
    table = {3: 4.0, 7: 0.5}
    folded = sample * np.array([table.get(c, 1.0) for c in y])
    model = make(class_weight=table).fit(X, y, sample_weight=sample)
    np.testing.assert_array_equal(model.class_weight_,
                                  [table.get(c, 1.0) for c in model.classes_])
    np.testing.assert_array_equal(model.decision_function(X),
                                  make().fit(X, y, sample_weight=folded).decision_function(X))
    # A table of ones, keys that are no class besides, is no table; "balanced" is
    # scikit-learn's n / (K n_k).
    ones = {**{c: 1 for c in range(10)}, 10: 3.0, "x": 2.0}
    np.testing.assert_array_equal(make(class_weight=ones).fit(X, y).decision_function(X),
                                  make().fit(X, y).decision_function(X))
    balanced = make(class_weight="balanced").fit(X, y)
    expected = compute_class_weight("balanced", classes=np.unique(y), y=y)
    np.testing.assert_allclose(balanced.class_weight_, expected, rtol=1e-15)
    np.testing.assert_array_equal(make().fit(X, y).class_weight_, np.ones(10))


@pytest.mark.parametrize("labels, class_weight", [
    (lambda k: k.astype(str), {"3": 2.0}),
    (lambda k: k * 10.0, {30: 2.0}),  # a key of another type, equal in value
    (lambda k: k == 3, {True: 2.0}),
])
def test_class_weight_keys_are_the_labels(labels, class_weight, digits):
    X, y = digits
    X, k = StandardScaler().fit_transform(X[:200]), y[:200].astype(int)
    model = MarginLinearSVC(class_weight=class_weight).fit(X, labels(k))
    assert model.class_weight_.max() == 2.0
    assert model.classes_[np.argmax(model.class_weight_)] == list(class_weight)[0]


def test_zero_weights_leave_samples_out(weighted_problem):
    X, y, _, _, _ = weighted_problem
    weights = np.ones(300)
    weights[::4] = 0.0
    kept = weights > 0
    for make in (MarginSVC, KernelSolverSVC):
        weighted, removed = make().fit(X, y, sample_weight=weights), make().fit(X[kept], y[kept])
        np.testing.assert_array_equal(weighted.decision_function(X), removed.decision_function(X))
        # support_ names the samples of the data given, n_support_ counts them by class.
        np.testing.assert_array_equal(weighted.support_, np.flatnonzero(kept)[removed.support_])
        np.testing.assert_array_equal(weighted.n_support_, removed.n_support_)
    # A class whose samples all weigh 0 is no class of the model.
    three = np.where(np.arange(300) < 10, "other", y)
    model = MarginLinearSVC().fit(X, three, sample_weight=np.arange(300) >= 10)
    assert list(model.classes_) == ["benign", "malignant"]


@pytest.mark.parametrize("estimator, weights, class_weight, match", [
    (MarginLinearSVC(), -np.ones(4), None, "Negative values in data passed to `sample_weight`"),
    (MarginSVC(), np.ones(3), None, r"sample_weight.shape == \(3,\), expected \(4,\)"),
    (MarginLinearSVC(), np.ones((4, 2)), None, "1D array or scalar"),
    (MarginSVC(), [1.0, np.nan, 1.0, 1.0], None, "NaN"),
    (MarginLinearSVC(), [1.0, 0.0, 1.0, 0.0], None, "at least 2 classes with a positive "
                                                    "sample_weight.*only one class: 0"),
    (MarginLinearSVC(), np.zeros(4), None, "contains no sample at all"),
    (MarginLinearSVC(), None, "heavy", "'class_weight' parameter must be a dict"),
    (MarginSVC(), None, {0: 2.0, 5: 1.0}, r"The classes, \[1\], are not in class_weight"),
    (MarginLinearSVC(), None, {0: "2"}, "must map classes to numbers"),
    (MarginLinearSVC(), None, {0: -1.0}, "weight"),  # the core's rule
    (MarginLinearSVC(probability="yes"), None, None, "'probability'"),
    (MarginLinearSVC(random_state=-1), None, None, "'random_state'"),
])
def test_bad_weights_get_scikit_learn_errors(estimator, weights, class_weight, match):
    X, y = [[0.0], [1.0], [2.0], [3.0]], [0, 1, 0, 1]
    with pytest.raises(ValueError, match=match):
        estimator.set_params(class_weight=class_weight).fit(X, y, sample_weight=weights)


@pytest.fixture(scope="module")
def imbalanced_breast_cancer(breast_cancer):
    """Half of breast cancer to train on, its malignant samples cut to 5% (5 of 106),
    and the other half as it is to test on, standardised on the training half."""
    X, y = breast_cancer
    Xtr, Xte, ytr, yte = train_test_split(X, y, test_size=0.5, random_state=0, stratify=y)
    malignant = np.flatnonzero(ytr == "malignant")
    keep = np.sort(np.concatenate([np.flatnonzero(ytr != "malignant"),
                                   np.random.RandomState(0).choice(malignant, 5, replace=False)]))
    scaler = StandardScaler().fit(Xtr[keep])
    return scaler.transform(Xtr[keep]), ytr[keep], scaler.transform(Xte), yte


@pytest.mark.parametrize("make", [MarginLinearSVC, MarginSVC])
def test_balanced_class_weights_help_the_rare_class(make, imbalanced_breast_cancer):
    Xtr, ytr, Xte, yte = imbalanced_breast_cancer
    plain = balanced_accuracy_score(yte, make(C=0.1).fit(Xtr, ytr).predict(Xte))
    balanced = balanced_accuracy_score(
        yte, make(C=0.1, class_weight="balanced").fit(Xtr, ytr).predict(Xte))
    assert balanced >= plain + 0.1 and balanced >= 0.85


PROBABILITY = {
    "linearized": lambda **k: MarginLinearSVC(probability=True, **k),
    "landmarks": lambda **k: MarginSVC(probability=True, **k),
    "kernel solver": lambda **k: KernelSolverSVC(probability=True, **k),
}


@pytest.mark.parametrize("classes", [2, 10])
@pytest.mark.parametrize("make", PROBABILITY.values(), ids=PROBABILITY)
def test_probabilities_are_the_sigmoids_of_the_decision_values(make, classes, digits):
    X, y = digits
    keep = np.isin(y, [str(c) for c in range(classes)])
    # Labels whose byte order is not their numeric order: the columns follow classes_.
    X, y = StandardScaler().fit_transform(X[keep][:400]), (y[keep][:400].astype(int) + 9).astype(str)
    model = make().fit(X, y)
    probabilities = model.predict_proba(X)
    assert probabilities.shape == (len(y), classes)
    np.testing.assert_allclose(probabilities.sum(axis=1), 1.0, rtol=1e-12)
    assert np.mean(model.classes_[probabilities.argmax(axis=1)] == model.predict(X)) >= 0.99
    np.testing.assert_array_equal(model.predict_log_proba(X), np.log(probabilities))
    assert np.isfinite(model.predict_log_proba(X * 1e6)).all()
    # probA_ and probB_ are the model's sigmoids.
    machines = 1 if classes == 2 else classes
    assert model.probA_.shape == model.probB_.shape == (machines,)
    assert np.all(model.probA_ < 0)  # larger decision values, likelier classes
    f = model.decision_function(X).reshape(len(y), machines)
    # The core keeps each machine's probability within [1e-7, 1 - 1e-7]: no class is
    # ever certain, and no log probability infinite.
    sigmoid = np.clip(1.0 / (1.0 + np.exp(model.probA_ * f + model.probB_)), 1e-7, 1 - 1e-7)
    expected = (np.column_stack([1.0 - sigmoid[:, 0], sigmoid[:, 0]]) if classes == 2
                else sigmoid / sigmoid.sum(axis=1, keepdims=True))
    np.testing.assert_allclose(probabilities, expected, rtol=1e-9, atol=1e-12)
    # The folds follow random_state; the model itself does not.
    other = make(random_state=7).fit(X, y)
    np.testing.assert_array_equal(other.decision_function(X), model.decision_function(X))
    assert not np.array_equal(other.probB_, model.probB_)


def test_predict_proba_needs_probability(scaled_breast_cancer):
    X, y = scaled_breast_cancer
    for make in (MarginLinearSVC, MarginSVC):
        assert not hasattr(make(), "predict_proba") and not hasattr(make(), "predict_log_proba")
        model = make().fit(X, y)
        assert model.probA_.shape == model.probB_.shape == (0,)
        with pytest.raises(NotFittedError, match="fitted with probability=False"):
            model.set_params(probability=True).predict_proba(X)
        with pytest.raises(NotFittedError):
            make(probability=True).predict_proba(X)


@pytest.mark.parametrize("load", [load_breast_cancer, load_iris, load_digits],
                         ids=["breast_cancer", "iris", "digits"])
def test_log_loss_is_scikit_learn_s_or_better(load):
    X, y = load(return_X_y=True)
    Xtr, Xte, ytr, yte = train_test_split(X, y, test_size=0.25, random_state=0, stratify=y)
    scaler = StandardScaler().fit(Xtr)
    Xtr, Xte = scaler.transform(Xtr), scaler.transform(Xte)
    gamma = 1.0 / (X.shape[1] * Xtr.var())  # "scale", the same for both
    theirs = log_loss(yte, SVC(C=1.0, gamma=gamma, probability=True, random_state=0)
                      .fit(Xtr, ytr).predict_proba(Xte))
    ours = log_loss(yte, MarginSVC(C=1.0, gamma=gamma, probability=True, random_state=0,
                                   n_jobs=-1).fit(Xtr, ytr).predict_proba(Xte))
    assert ours <= 1.05 * theirs


# ---- data layouts and label kinds -----------------------------------------------------

def _model_text(estimator):
    return estimator._model.to_text()


@pytest.mark.parametrize("make", [MarginLinearSVC, MarginSVC, KernelSolverSVC])
def test_every_layout_gives_the_same_model(make, scaled_breast_cancer):
    X, y = scaled_breast_cancer
    reference = _model_text(make().fit(np.ascontiguousarray(X), y))
    strided = np.repeat(X, 2, axis=1)[:, ::2]  # neither C- nor F-contiguous: copied
    assert not (strided.flags.c_contiguous or strided.flags.f_contiguous)
    for layout in (np.asfortranarray(X), strided):
        assert _model_text(make().fit(layout, y)) == reference


# ---- sparse data ------------------------------------------------------------------------

def _rows(S):
    return np.repeat(np.arange(S.shape[0]), np.diff(S.indptr))


def _unsorted(S):
    """CSR with each row's entries in descending column order."""
    S = sp.csr_matrix(S)
    order = np.lexsort((-S.indices, _rows(S)))
    return sp.csr_matrix((S.data[order], S.indices[order], S.indptr), shape=S.shape)


def _duplicates(S):
    """Every entry stored twice, as two parts that sum to it, the rows unsorted."""
    S = sp.csr_matrix(S)
    part = np.round(S.data, 1)
    data = np.column_stack([S.data - part, part]).ravel()
    return _unsorted(sp.csr_matrix((data, np.repeat(S.indices, 2), 2 * S.indptr), shape=S.shape))


def _stored_zeros(X):
    """CSR of X that also stores a third of X's zeros."""
    marked = (X == 0) & (np.arange(X.size).reshape(X.shape) % 3 == 0)
    S = sp.csr_matrix(np.where(marked, np.nan, X))
    S.data[np.isnan(S.data)] = 0.0
    return S


SPARSE_FORMS = {
    "csr": sp.csr_matrix,
    "csc": sp.csc_matrix,
    "csr_array": getattr(sp, "csr_array", None),
    "csc_array": getattr(sp, "csc_array", None),
    "unsorted": _unsorted,
    "duplicates": _duplicates,
    "stored zeros": _stored_zeros,
}
SPARSE_ESTIMATORS = {
    "linearized": lambda: MarginLinearSVC(n_jobs=2),
    "linear": lambda: MarginLinearSVC(solver="linear", n_jobs=2),
    "rbf": lambda: MarginSVC(n_jobs=2),
    "linear kernel": lambda: MarginSVC(kernel="linear", n_jobs=2),
    "kernel solver": lambda: KernelSolverSVC(n_jobs=2),
    "kernel solver, linear kernel": lambda: KernelSolverSVC(kernel="linear", n_jobs=2),
}


@pytest.fixture(scope="module")
def sparse_problems(breast_cancer, digits):
    """Two classes of breast cancer, standardised with entries below 0.5 in size made
    0 (41% zeros), and ten of digits, scaled to at most 1 (50% zeros)."""
    X, y = breast_cancer
    X = StandardScaler().fit_transform(X)
    X[np.abs(X) < 0.5] = 0.0
    digit_X, digit_y = digits
    return {"breast_cancer": (X, y), "digits": (digit_X[:300] / 16.0, digit_y[:300])}


def _fitted(estimator):
    return [getattr(estimator, name) for name in
            ("coef_", "intercept_", "dual_coef_", "support_vectors_", "support_", "n_support_",
             "landmarks_", "landmark_vectors_", "landmark_coef_")
            if hasattr(estimator, name)]


@pytest.mark.parametrize("dataset", ["breast_cancer", "digits"])
@pytest.mark.parametrize("make", SPARSE_ESTIMATORS.values(), ids=SPARSE_ESTIMATORS)
@pytest.mark.parametrize("form", SPARSE_FORMS, ids=SPARSE_FORMS)
def test_sparse_data_gives_the_dense_model(form, make, dataset, sparse_problems):
    if SPARSE_FORMS[form] is None:
        pytest.skip(f"this scipy has no {form}")
    X, y = sparse_problems[dataset]
    S = SPARSE_FORMS[form](X)
    dense = S.toarray()  # the duplicates summed, as scikit-learn reads them
    if form == "stored zeros":
        assert S.nnz > np.count_nonzero(dense)
    reference, model = make().fit(dense, y), make().fit(S, y)
    assert _model_text(model) == _model_text(reference)
    for ours, theirs in zip(_fitted(model), _fitted(reference)):
        np.testing.assert_array_equal(ours, theirs)
    assert model.n_features_in_ == X.shape[1]
    # Either model predicts either form, with the same bits.
    expected = reference.decision_function(dense)
    for fitted, data in ((model, S), (model, dense), (reference, S)):
        np.testing.assert_array_equal(fitted.decision_function(data), expected)
        np.testing.assert_array_equal(fitted.predict(data), reference.predict(dense))


def test_sparse_input_is_read_in_place_and_never_changed(sparse_problems):
    X, y = sparse_problems["breast_cancer"]
    canonical = sp.csr_matrix(X)
    with svm._view(canonical, canonical) as view:
        _, columns, values = view._arrays
        assert np.shares_memory(columns, canonical.indices)
        assert np.shares_memory(values, canonical.data)
    messy = _duplicates(X)
    before = [a.copy() for a in (messy.indptr, messy.indices, messy.data)]
    model = MarginLinearSVC().fit(messy, y)
    model.decision_function(messy)
    for kept, now in zip(before, (messy.indptr, messy.indices, messy.data)):
        np.testing.assert_array_equal(now, kept)


def _wide(n, p, seed=0):
    """n samples of p features, 4 random ones each plus one that says the class (the
    last): (the sparse X, its used columns, the labels)."""
    rng = np.random.default_rng(seed)
    y = np.arange(n) % 2
    columns = np.sort(rng.choice(p - 1, size=(n, 4), replace=False), axis=1)
    columns = np.hstack([columns, np.full((n, 1), p - 1)])
    values = np.hstack([rng.standard_normal((n, 4)), np.where(y == 1, 1.0, -1.0)[:, None]])
    X = sp.csr_matrix((values.ravel(), columns.ravel(), np.arange(0, 5 * n + 1, 5)),
                      shape=(n, p))
    return X, np.unique(columns), y


@pytest.mark.parametrize("make", [lambda: MarginLinearSVC(), lambda: MarginSVC(kernel="linear"),
                                  lambda: KernelSolverSVC(kernel="linear")],
                         ids=["linearized", "linear kernel", "kernel solver"])
def test_a_million_features_train_from_the_stored_values(make):
    # Dense, the 8 samples would be 64 MB and every step would sweep them; the
    # columns nobody stores must end with weight 0, the others as in the problem
    # without the empty columns.
    X, used, y = _wide(8, 10**6)
    wide, narrow = make().fit(X, y), make().fit(X[:, used].toarray(), y)
    assert wide.n_features_in_ == 10**6
    np.testing.assert_array_equal(wide.predict(X), y)
    np.testing.assert_allclose(wide.objective_, narrow.objective_, rtol=1e-9)
    if isinstance(wide, MarginLinearSVC):
        empty = np.ones(10**6, dtype=bool)
        empty[used] = False
        assert not wide.coef_[:, empty].any()
        np.testing.assert_allclose(wide.coef_[:, used], narrow.coef_, rtol=1e-9, atol=1e-12)
        np.testing.assert_allclose(wide.intercept_, narrow.intercept_, rtol=1e-9, atol=1e-12)
    elif hasattr(wide, "landmark_coef_"):
        np.testing.assert_allclose(wide.landmark_coef_, narrow.landmark_coef_, rtol=1e-9,
                                   atol=1e-12)
        np.testing.assert_array_equal(wide.landmark_vectors_[:, used], narrow.landmark_vectors_)
    else:
        np.testing.assert_allclose(wide.dual_coef_, narrow.dual_coef_, rtol=1e-9, atol=1e-12)
        np.testing.assert_array_equal(wide.support_vectors_[:, used], narrow.support_vectors_)


# The view's own checks keep the core's reads within the arrays; the rest are the
# core's, naming the sample.
@pytest.mark.parametrize("row_start, column, value, error, match", [
    ([0, 1, 5], [0, 1], [1.0, 1.0], ValueError, "row starts must lie from 0 to 2"),
    ([0, 1, 2], np.array([0, 1], np.int64), [1.0, 1.0], TypeError, "int32"),
    ([0, 1, 1], [0, 1], [1.0], ValueError, "as many columns as values"),
    ([0, 2, 2], [1, 0], [1.0, 1.0], ValueError, "^sample 0: column 0 follows column 1"),
    ([0, 0, 2], [2, 2], [1.0, 1.0], ValueError, "^sample 1: column 2 is repeated"),
    ([0, 1, 2], [0, 3], [1.0, 1.0], ValueError, r"^sample 1: column 3 is outside 0\.\.2$"),
    ([0, 2, 1], [0, 1], [1.0, 1.0], ValueError, r"^sample 1: its row ends \(1\) before"),
])
def test_a_bad_sparse_view_is_refused(row_start, column, value, error, match):
    def typed(values, dtype):
        return values if isinstance(values, np.ndarray) else np.array(values, dtype)

    with pytest.raises(error, match=match):
        _train.Data.csr((2, 3), typed(row_start, np.int64), typed(column, np.int32),
                        typed(value, np.float64))


# The same three-class problem, its labels spelled five ways: the machines are the same,
# in the order of each spelling's classes_ (np.unique's), which the core keeps.
LABELS = {
    "int": (lambda k: k + 9, "number"),
    "uint8": (lambda k: (k + 9).astype(np.uint8), "number"),
    "float": (lambda k: k + 9.0, "number"),
    "strings": (lambda k: (k + 9).astype(str), "string"),  # "10" < "11" < "9"
    "objects": (lambda k: np.array(["nine", "ten", "eleven"], dtype=object)[k], "string"),
}


@pytest.mark.parametrize("spelling", LABELS)
@pytest.mark.parametrize("make", [MarginLinearSVC, MarginSVC, KernelSolverSVC])
def test_every_label_kind_gives_the_same_machines(spelling, make, digits, tmp_path):
    X, y = digits
    keep = np.isin(y, ["0", "1", "2"])
    X, k = StandardScaler().fit_transform(X[keep][:240]), y[keep][:240].astype(int)
    spell, kind = LABELS[spelling]
    labels = spell(k)
    reference, model = make().fit(X, k), make().fit(X, labels)
    np.testing.assert_array_equal(model.classes_, np.unique(labels))
    order = np.searchsorted(model.classes_, spell(np.arange(3)))  # reference class -> column
    np.testing.assert_array_equal(model.decision_function(X)[:, order],
                                  reference.decision_function(X))
    np.testing.assert_array_equal(model.predict(X), spell(reference.predict(X)))
    model.save_model(tmp_path / "model.json")
    saved = json.loads((tmp_path / "model.json").read_text())
    assert saved["label_kind"] == kind
    read = float if kind == "number" else str
    assert [read(c) for c in saved["classes"]] == list(model.classes_)


def test_boolean_labels(scaled_breast_cancer):
    X, y = scaled_breast_cancer
    model = MarginLinearSVC().fit(X, y == "malignant")
    assert model.classes_.dtype == bool and model.predict(X).dtype == bool
    np.testing.assert_array_equal(model.predict(X),
                                  MarginLinearSVC().fit(X, y).predict(X) == "malignant")


# ---- model files -------------------------------------------------------------------

@pytest.mark.parametrize("make, labels", [
    (lambda: MarginLinearSVC(C=0.1, n_jobs=2), lambda k: k),
    (lambda: MarginLinearSVC(solver="linear", rho=0.25, fit_intercept=False, tol=1e-5),
     lambda k: k.astype(str)),
    (lambda: MarginSVC(kernel="poly", degree=2, gamma="auto", coef0=1.0), lambda k: k + 0.0),
    (lambda: KernelSolverSVC(C=2.0, rho=5.0, max_iter=200), lambda k: k.astype(str)),
    (lambda: MarginSVC(solver="linear", landmarks=40, landmark_choice="uniform",
                       random_state=2**64 - 1), lambda k: k),
    (lambda: MarginSVC(landmarks="all", C=0.5, tol=1e-4), lambda k: k.astype(str)),
    (lambda: MarginSVC(class_weight="balanced", probability=True, random_state=4),
     lambda k: k.astype(str)),
    (lambda: MarginLinearSVC(class_weight={3: 2.0, 5: 0.5}, probability=True, random_state=2),
     lambda k: k + 0.0),
])
def test_saved_model_loads_as_the_fitted_estimator(make, labels, digits, tmp_path):
    X, y = digits
    X, y = StandardScaler().fit_transform(X[:300]), labels(y[:300].astype(int))
    ours = make()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        ours.fit(X, y)
    ours.save_model(tmp_path / "model.json")
    loaded = marginfit.load_model(tmp_path / "model.json")
    assert type(loaded) is type(ours)
    expected = {**ours.get_params(), "n_jobs": None}
    # The model keeps gap and gamma as resolved.
    if ours.get_params().get("gap", 0) is None:
        expected["gap"] = 1e-9
    if ours.get_params().get("tol", 0) is None:
        expected["tol"] = 1e-3 if ours.get_params().get("solver") == "kernel" else 1e-4
    if ours.get_params().get("gamma") == "auto":
        expected["gamma"] = 1.0 / X.shape[1]
    elif ours.get_params().get("gamma") == "scale":
        np.testing.assert_allclose(loaded.gamma, 1.0 / (X.shape[1] * X.var()), rtol=1e-12)
        expected["gamma"] = loaded.gamma
    assert loaded.get_params() == expected
    # Integral numbers come back as integers, whatever dtype they were trained from.
    assert loaded.classes_.dtype.kind == (ours.classes_.dtype.kind
                                          if ours.classes_.dtype.kind in "iU" else "i")
    np.testing.assert_array_equal(loaded.classes_, ours.classes_)
    for name in ("coef_", "intercept_", "support_", "support_vectors_", "dual_coef_",
                 "landmarks_", "landmark_vectors_", "landmark_coef_", "n_landmarks_",
                 "residual_trace_ratio_", "n_iter_", "rho_", "objective_", "n_features_in_",
                 "class_weight_", "probA_", "probB_"):
        if hasattr(ours, name):
            np.testing.assert_array_equal(getattr(loaded, name), getattr(ours, name))
    np.testing.assert_array_equal(loaded.decision_function(X), ours.decision_function(X))
    if ours.probability:
        np.testing.assert_array_equal(loaded.predict_proba(X), ours.predict_proba(X))
    np.testing.assert_array_equal(loaded.predict(X), ours.predict(X))
    # A pickled estimator carries the model as its file's text: the same model.
    assert _model_text(pickle.loads(pickle.dumps(loaded))) == \
        (tmp_path / "model.json").read_bytes()
    # A fitted one keeps what no model file has (n_support_, from the labels) too.
    again = pickle.loads(pickle.dumps(ours))
    assert _model_text(again) == _model_text(ours)
    for name, value in vars(ours).items():
        if name.endswith("_") and not name.startswith("_"):
            np.testing.assert_array_equal(getattr(again, name), value)


# ---- the same model file as the command-line trainer --------------------------------

TRAINER = os.environ.get("MARGINFIT_TRAINER")
# CTest always names the trainer, and then every test below runs (and fails if it
# cannot); skipped only by a run that names no trainer.
needs_trainer = pytest.mark.skipif(not TRAINER,
                                   reason="MARGINFIT_TRAINER is unset (CTest sets it)")


def _write_libsvm(path, X, y):
    """LIBSVM text that reads back as X's bits (%.17g), every value written: no names, so
    the trainer's model is the one the estimators make from arrays."""
    with open(path, "w") as out:
        for label, row in zip(y, X):
            out.write(f"{label} " + " ".join(f"{j}:{v:.17g}" for j, v in enumerate(row, 1))
                      + "\n")
    return path


def _trainer(*args):
    return subprocess.run([TRAINER, *map(str, args)], check=True, capture_output=True,
                          text=True).stdout


def _trainer_predict(data, model):
    """The trainer's (labels, decision values) for data."""
    lines = [line.split() for line in _trainer("predict", "--scores", data, model).splitlines()]
    return [line[0] for line in lines], np.array([[float(v) for v in line[1:]] for line in lines])


def _problem(request, dataset):
    """The bundled data, scaled: breast_cancer whole with its string labels, the first
    300 samples of digits with numeric labels."""
    X, y = request.getfixturevalue(dataset)
    if dataset == "digits":
        X, y = X[:300], y[:300].astype(int)
    return StandardScaler().fit_transform(X), y


@needs_trainer
@pytest.mark.parametrize("dataset, args, make", [
    ("breast_cancer", ["--solver", "linearized"], lambda: MarginLinearSVC()),
    ("breast_cancer", ["--solver", "linear", "-C", "0.1"],
     lambda: MarginLinearSVC(solver="linear", C=0.1)),
    ("breast_cancer", ["--solver", "linearized", "--rho", "0.25", "--no-bias"],
     lambda: MarginLinearSVC(rho=0.25, fit_intercept=False)),
    ("breast_cancer", ["--solver", "kernel", "-C", "2"], lambda: KernelSolverSVC(C=2.0)),
    ("breast_cancer", ["--solver", "kernel", "--kernel", "linear"],
     lambda: KernelSolverSVC(kernel="linear")),
    ("digits", ["--solver", "linearized", "-C", "0.1"], lambda: MarginLinearSVC(C=0.1)),
    ("digits", ["--solver", "linear", "--tol", "1e-5", "--gap", "0"],
     lambda: MarginLinearSVC(solver="linear", tol=1e-5, gap=0.0)),
    ("digits", ["--solver", "kernel", "--gamma", "auto"], lambda: KernelSolverSVC(gamma="auto")),
    ("digits", ["--solver", "kernel", "--kernel", "poly", "--degree", "2", "--gamma", "0.01",
                "--coef0", "1"],
     lambda: KernelSolverSVC(kernel="poly", degree=2, gamma=0.01, coef0=1.0)),
    ("breast_cancer", ["--kernel", "rbf", "-C", "2"], lambda: MarginSVC(C=2.0)),
    ("breast_cancer", ["--solver", "linear", "--kernel", "rbf", "--landmarks", "all"],
     lambda: MarginSVC(solver="linear", landmarks="all")),
    ("digits", ["--kernel", "poly", "--degree", "2", "--gamma", "0.01", "--coef0", "1",
                "--landmarks", "100", "--landmark-choice", "uniform", "--landmark-seed", "9"],
     lambda: MarginSVC(kernel="poly", degree=2, gamma=0.01, coef0=1.0, landmarks=100,
                       landmark_choice="uniform", random_state=9)),
    ("breast_cancer", ["--kernel", "rbf", "--class-weight", "balanced", "--probability"],
     lambda: MarginSVC(class_weight="balanced", probability=True)),
    ("digits", ["-w", "3=4", "-w", "7=0.5", "--probability", "--probability-seed", "3"],
     lambda: MarginLinearSVC(class_weight={3: 4.0, 7: 0.5}, probability=True,
                             random_state=3)),
])
def test_same_model_file_as_the_trainer(dataset, args, make, request, tmp_path):
    X, y = _problem(request, dataset)
    data = _write_libsvm(tmp_path / "data.libsvm", X, y)
    _trainer("train", "--no-scale", "--quiet", "--jobs", "2", *args, data, tmp_path / "theirs.json")
    make().fit(X, y).save_model(tmp_path / "ours.json")
    assert (tmp_path / "ours.json").read_bytes() == (tmp_path / "theirs.json").read_bytes()


@needs_trainer
@pytest.mark.parametrize("solver, make, rows", [
    ("linearized", lambda C: MarginLinearSVC(C=C, warm_start=True), 569),
    ("linear", lambda C: MarginLinearSVC(solver="linear", C=C, warm_start=True), 569),
    ("linearized", lambda C: MarginLinearSVC(C=C, warm_start=True), 400),  # from the weights
    ("kernel", lambda C: KernelSolverSVC(C=C, warm_start=True), 569),
    ("linearized --kernel rbf", lambda C: MarginSVC(C=C, warm_start=True), 569),
])
def test_same_warm_started_model_file_as_the_trainer(solver, make, rows, request, tmp_path):
    X, y = _problem(request, "breast_cancer")
    first = _write_libsvm(tmp_path / "first.libsvm", X, y)
    second = _write_libsvm(tmp_path / "second.libsvm", X[:rows], y[:rows])
    common = ["--no-scale", "--quiet", "--solver", *solver.split()]
    _trainer("train", *common, "-C", "0.5", first, tmp_path / "first.json")
    _trainer("train", *common, "-C", "1", "--warm-start", tmp_path / "first.json", second,
             tmp_path / "theirs.json")
    ours = make(0.5).fit(X, y)
    ours.set_params(C=1.0).fit(X[:rows], y[:rows]).save_model(tmp_path / "ours.json")
    assert (tmp_path / "ours.json").read_bytes() == (tmp_path / "theirs.json").read_bytes()


@needs_trainer
@pytest.mark.parametrize("make", [lambda: MarginLinearSVC(C=0.1, n_jobs=2),
                                  lambda: MarginSVC(kernel="poly", degree=2),
                                  lambda: KernelSolverSVC(kernel="poly", degree=2)])
def test_the_trainer_predicts_with_a_saved_model_as_python_does(make, digits, tmp_path):
    X, y = digits
    Xall = StandardScaler().fit(X[:300]).transform(X)  # the samples not trained on too
    ours = make().fit(Xall[:300], y[:300].astype(int))
    ours.save_model(tmp_path / "model.json")
    labels, scores = _trainer_predict(_write_libsvm(tmp_path / "all.libsvm", Xall,
                                                    digits[1]), tmp_path / "model.json")
    assert labels == [str(c) for c in ours.predict(Xall)]
    np.testing.assert_array_equal(scores, ours.decision_function(Xall))


@needs_trainer
@pytest.mark.parametrize("dataset, args, expected", [
    # The bundled CSV files as they are: the trainer scales (its default), so must the
    # predictions of the loaded model.
    # gamma "scale" as the trainer resolved it: 1 / (p var) of the scaled features, 1/p.
    ("breast_cancer", ["--solver", "kernel", "-C", "2"],
     dict(KernelSolverSVC(C=2.0).get_params(), gamma=pytest.approx(1 / 30, rel=1e-12),
          tol=1e-3)),
    ("digits", ["--solver", "linearized", "-C", "0.1", "--rho", "2"],
     dict(MarginLinearSVC(C=0.1, rho=2.0).get_params(), gap=1e-9)),
    ("breast_cancer", ["--solver", "linear", "--no-bias", "--tol", "1e-3", "--gap", "0"],
     MarginLinearSVC(solver="linear", fit_intercept=False, tol=1e-3, gap=0.0).get_params()),
    ("digits", ["--solver", "kernel", "--kernel", "poly", "--gamma", "0.5", "--degree", "2",
                "--coef0", "1", "--max-iter", "100"],
     KernelSolverSVC(kernel="poly", gamma=0.5, degree=2, coef0=1.0, max_iter=100,
                     tol=1e-3).get_params()),
    ("breast_cancer", ["--kernel", "rbf", "--landmarks", "50", "--landmark-choice", "uniform",
                       "--landmark-seed", "3"],
     dict(MarginSVC(landmarks=50, landmark_choice="uniform", random_state=3).get_params(),
          gamma=pytest.approx(1 / 30, rel=1e-12), tol=1e-4)),
])
def test_a_trainer_model_loads_and_predicts_as_the_trainer(dataset, args, expected, request,
                                                           tmp_path):
    X, y = request.getfixturevalue(dataset)
    data = Path(__file__).resolve().parents[2] / "data" / f"{dataset}.csv"
    _trainer("train", "--quiet", *args, data, tmp_path / "model.json")
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a loaded model warns of nothing
        loaded = marginfit.load_model(tmp_path / "model.json")
    assert loaded.get_params() == expected
    assert loaded.classes_.dtype == (np.int64 if dataset == "digits" else np.dtype("<U9"))
    labels, scores = _trainer_predict(data, tmp_path / "model.json")
    assert [str(c) for c in loaded.predict(X)] == labels
    np.testing.assert_array_equal(loaded.decision_function(X), scores.squeeze())
    # The model's scaling applies to sparse samples too, with the same bits.
    np.testing.assert_array_equal(loaded.decision_function(sp.csr_matrix(X)), scores.squeeze())
