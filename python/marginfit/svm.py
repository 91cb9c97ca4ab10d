"""scikit-learn estimators: MarginLinearSVC and MarginSVC.

Both follow scikit-learn's conventions (fit / predict / decision_function / score,
get_params / set_params, fitted attributes ending in ``_``, scikit-learn's validation
errors) and prepare the problem exactly as the command-line trainer does with
``--no-scale``: scaling is the pipeline's job (put a ``StandardScaler`` in front, as
with scikit-learn's own SVMs). On the same data and parameters the estimators and the
trainer give the same model.

- ``MarginLinearSVC``: minimises 1/2 |w|^2 + C sum max(0, 1 - y_i (w . x_i + b)), the
  intercept b being the weight of an appended column of ones (regularised like the
  others, as scikit-learn's ``LinearSVC`` with ``intercept_scaling=1``). ``solver``
  ``"linearized"`` (lineariadmm, the default) or ``"linear"`` (linearadmm with the
  exact weight step).
- ``MarginSVC``: the kernel solver (kerneliadmm) on diag(y) k diag(y), coefficients
  bounded above by C; the decision value is sum_i dual_coef_i k(x_i, x). The model has
  no intercept (``intercept_`` is 0): a constant added to the kernel raises mu and slows
  the solve without improving held-out accuracy.

More than two classes: one machine per class against the rest, solved on ``n_jobs``
threads (the library runs without the GIL); the result does not depend on ``n_jobs``.
"""

from __future__ import annotations

import numbers
import os
import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.exceptions import ConvergenceWarning
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_is_fitted

from . import _machine, _prepare

__all__ = ["MarginLinearSVC", "MarginSVC"]


def _check_choice(name, value, choices):
    if not isinstance(value, str) or value not in choices:
        raise ValueError(f"The '{name}' parameter must be one of {sorted(choices)}, "
                         f"got {value!r}.")


def _check_real(name, value, *, positive=True, allow_zero=False):
    if isinstance(value, bool) or not isinstance(value, numbers.Real) or \
            not np.isfinite(value):
        raise ValueError(f"The '{name}' parameter must be a finite real number, "
                         f"got {value!r}.")
    if positive and not (value > 0 or (allow_zero and value == 0)):
        bound = "non-negative" if allow_zero else "positive"
        raise ValueError(f"The '{name}' parameter must be {bound}, got {value!r}.")
    return float(value)


def _check_int(name, value, low):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < low:
        raise ValueError(f"The '{name}' parameter must be an integer of at least {low}, "
                         f"got {value!r}.")
    return int(value)


def _check_rho(value):
    if isinstance(value, str):
        _check_choice("rho", value, {"auto"})
        return True, _machine.INITIAL_RHO
    return False, _check_real("rho", value)


def _workers(n_jobs, count):
    if n_jobs is None:
        jobs = 1
    elif isinstance(n_jobs, numbers.Integral) and not isinstance(n_jobs, bool) and n_jobs != 0:
        jobs = int(n_jobs) if n_jobs > 0 else max(1, (os.cpu_count() or 1) + 1 + int(n_jobs))
    else:
        raise ValueError(f"The 'n_jobs' parameter must be None or a non-zero integer, "
                         f"got {n_jobs!r}.")
    return max(1, min(jobs, count))


def _run_machines(solve, machines, n_jobs):
    """solve(machine) for every machine, on up to n_jobs threads; results in order.
    Each machine's result depends only on its own data, so not on n_jobs."""
    jobs = _workers(n_jobs, len(machines))
    if jobs == 1:
        return [solve(machine) for machine in machines]
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        return list(pool.map(solve, machines))


def _machine_labels(y, classes):
    """+1 / -1 labels per machine: one machine (c1 against c0) for two classes,
    one per class against the rest for more."""
    if classes.shape[0] < 2:
        raise ValueError("This solver needs samples of at least 2 classes in the data, but "
                         f"the data contains only one class: {classes[0]!r}")
    if classes.shape[0] == 2:
        return [np.where(y == classes[1], 1.0, -1.0)]
    return [np.where(y == c, 1.0, -1.0) for c in classes]


def _warn_limit(estimator, results):
    missed = sum(r.limit_reached for r in results)
    if missed:
        warnings.warn(f"{type(estimator).__name__}: {missed} of {len(results)} machine(s) "
                      f"met the iteration limit (max_iter={estimator.max_iter}) before "
                      "converging; increase max_iter.", ConvergenceWarning)


def _predict_from_scores(classes, scores):
    """classes_[1] where a binary decision value is positive; for more classes the class
    of the largest value (the first on a tie)."""
    if scores.ndim == 1:
        return classes[(scores > 0).astype(int)]
    return classes[np.argmax(scores, axis=1)]


class MarginLinearSVC(ClassifierMixin, BaseEstimator):
    """Linear SVM (hinge loss) trained by ADMM.

    Parameters
    ----------
    C : float, default=1.0
        Weight of the hinge loss against 1/2 |w|^2.
    solver : {"linearized", "linear"}, default="linearized"
        ``"linearized"``: lineariadmm (a proximal-gradient weight step, mu from the
        largest eigenvalue of Z^T Z); ``"linear"``: linearadmm with
        updateMatrix = (Z^T Z + I / (C rho))^-1.
    rho : "auto" or float, default="auto"
        ADMM penalty. ``"auto"`` balances the residuals on a fixed schedule (starting
        at 1); a number keeps rho fixed.
    tol : float, default=1e-4
        Tolerance of the solver's residual rule.
    gap : float, default=5e-4
        Target of the relative duality gap; a solve whose rule holds with a larger gap
        goes on with tol / 10 (at most 6 times). 0: the residual rule alone.
    max_iter : int, default=1000000
        Iteration limit per machine; meeting it gives a ConvergenceWarning.
    fit_intercept : bool, default=True
        Append a column of ones, whose weight is the intercept (regularised).
    warm_start : bool, default=False
        Start from the previous fit (same solver, classes, features and
        fit_intercept): from its final solver state when there are as many samples as
        before (taken to be the same samples), from its weights otherwise; under
        ``rho="auto"`` from its final rho too. Otherwise the fit starts cold.
    n_jobs : int or None, default=None
        Threads for the one-versus-rest machines (None: 1; -1: all cores).

    Attributes
    ----------
    coef_ : ndarray of shape (1, n_features) or (n_classes, n_features)
    intercept_ : ndarray of shape (1,) or (n_classes,)
    classes_ : ndarray of shape (n_classes,)
    n_features_in_ : int
    n_iter_ : int
        The largest number of iterations of any machine.
    rho_ : ndarray of shape (n_machines,)
        Final rho of each machine.
    objective_ : ndarray of shape (n_machines,)
        Primal objective 1/2 |w|^2 + C sum hinge of each machine.
    """

    def __init__(self, C=1.0, solver="linearized", rho="auto", tol=1e-4, gap=5e-4,
                 max_iter=1000000, fit_intercept=True, warm_start=False, n_jobs=None):
        self.C = C
        self.solver = solver
        self.rho = rho
        self.tol = tol
        self.gap = gap
        self.max_iter = max_iter
        self.fit_intercept = fit_intercept
        self.warm_start = warm_start
        self.n_jobs = n_jobs

    def fit(self, X, y):
        """Fit the model to X (n_samples, n_features) and labels y."""
        C = _check_real("C", self.C)
        _check_choice("solver", self.solver, {"linearized", "linear"})
        auto_rho, rho = _check_rho(self.rho)
        tol = _check_real("tol", self.tol)
        gap = _check_real("gap", self.gap, allow_zero=True)
        max_iter = _check_int("max_iter", self.max_iter, 1)
        X, y = self._validate_data(X, y, dtype=np.float64, order="F")
        check_classification_targets(y)
        classes = np.unique(y)
        labels = _machine_labels(y, classes)
        exact = self.solver == "linear"
        Z = _prepare.design_matrix(X, bool(self.fit_intercept))
        shared = _machine.LinearShared(
            Z=Z, lambda_max=_prepare.largest_eigenvalue_gram(Z),
            gram=_prepare.gram_matrix(Z) if exact else None)
        warm, start_rho = self._warm_starts(classes, Z.shape[0], auto_rho, rho)

        def solve(index_y):
            index, machine_y = index_y
            return _machine.solve_linear(
                shared, machine_y, exact=exact, C=C, tol=tol, gap=gap, max_iter=max_iter,
                auto_rho=auto_rho, rho=start_rho[index], warm=warm[index])

        results = _run_machines(solve, list(enumerate(labels)), self.n_jobs)
        W = np.vstack([r.coef for r in results])
        if self.fit_intercept:
            self.coef_, self.intercept_ = W[:, :-1].copy(), W[:, -1].copy()
        else:
            self.coef_, self.intercept_ = W, np.zeros(W.shape[0])
        self.classes_ = classes
        self.n_iter_ = max(r.iterations for r in results)
        self.rho_ = np.array([r.rho for r in results])
        self.objective_ = np.array([r.objective for r in results])
        self._warm = (self.solver, bool(self.fit_intercept), Z.shape[0],
                      [r.state for r in results])
        _warn_limit(self, results)
        return self

    def _warm_starts(self, classes, n, auto_rho, rho):
        """Per machine: where it starts and its starting rho. With warm_start and a
        previous fit of the same solver, classes, features and bias: its final state when
        the sample count is the same (taken to be the same samples), its weights
        otherwise, and under rho="auto" its final rho. Anything else starts cold."""
        machines = 1 if len(classes) == 2 else len(classes)
        cold = [None] * machines, [rho] * machines
        previous = getattr(self, "_warm", None)
        if not self.warm_start or previous is None:
            return cold
        solver, bias, n_train, states = previous
        if (solver != self.solver or bias != bool(self.fit_intercept)
                or not np.array_equal(self.classes_, classes)
                or self.coef_.shape[1] != self.n_features_in_):  # (already the new X's)
            return cold
        W = np.hstack([self.coef_, self.intercept_[:, None]]) if bias else self.coef_
        if n_train == n:
            warm = [_machine.WarmStart(state=state, state_rho=r)
                    for state, r in zip(states, self.rho_)]
        else:
            warm = [_machine.WarmStart(weights=w) for w in W]
        return warm, list(self.rho_) if auto_rho else [rho] * machines

    def decision_function(self, X):
        """Decision values w . x + b: (n_samples,) for two classes, (n_samples,
        n_classes) for more (one column per class against the rest)."""
        check_is_fitted(self)
        X = self._validate_data(X, dtype=np.float64, reset=False)
        scores = X @ self.coef_.T + self.intercept_
        return scores.ravel() if scores.shape[1] == 1 else scores

    def predict(self, X):
        """The class of each sample (see decision_function)."""
        scores = self.decision_function(X)  # checks that the model is fitted first
        return _predict_from_scores(self.classes_, scores)


class MarginSVC(ClassifierMixin, BaseEstimator):
    """Kernel SVM trained by ADMM in dual form (kerneliadmm).

    Parameters
    ----------
    C : float, default=1.0
        Upper bound of every coefficient.
    kernel : {"rbf", "linear", "poly"}, default="rbf"
        rbf exp(-gamma |x - x'|^2), linear x . x', poly (gamma x . x' + coef0)^degree.
    gamma : "scale", "auto" or float, default="scale"
        "scale": 1 / (n_features var(X)), var over every entry of X (1 when it is 0);
        "auto": 1 / n_features.
    degree : int, default=3
    coef0 : float, default=0.0
    rho : "auto" or float, default="auto"
        ADMM penalty; "auto" is mu / 10.
    tol : float, default=1e-3
        Bound on the relative change sum |x - xPrev| / sum |x| that ends the solve.
    max_iter : int, default=1000000
        Pass limit per machine; meeting it gives a ConvergenceWarning.
    warm_start : bool, default=False
        Continue from the previous fit's final solver state when it was on as many
        samples (taken to be the same samples) of the same classes and features, for
        example with another C; otherwise the fit starts cold.
    n_jobs : int or None, default=None
        Threads for the one-versus-rest machines (None: 1; -1: all cores).

    Attributes
    ----------
    support_ : ndarray of shape (n_SV,)
        Indices of the training samples with a non-zero coefficient in some machine.
    support_vectors_ : ndarray of shape (n_SV, n_features)
    dual_coef_ : ndarray of shape (n_machines, n_SV)
        y_i x_i of each machine for each support vector.
    intercept_ : ndarray of shape (n_machines,)
        Zeros: the kernel model has no intercept.
    classes_, n_features_in_
    n_iter_ : ndarray of shape (n_machines,)
        Passes of each machine.
    rho_ : ndarray of shape (n_machines,)
    objective_ : ndarray of shape (n_machines,)
        1/2 x^T K x - sum x of each machine.
    """

    def __init__(self, C=1.0, kernel="rbf", gamma="scale", degree=3, coef0=0.0, rho="auto",
                 tol=1e-3, max_iter=1000000, warm_start=False, n_jobs=None):
        self.C = C
        self.kernel = kernel
        self.gamma = gamma
        self.degree = degree
        self.coef0 = coef0
        self.rho = rho
        self.tol = tol
        self.max_iter = max_iter
        self.warm_start = warm_start
        self.n_jobs = n_jobs

    def fit(self, X, y):
        """Fit the model to X (n_samples, n_features) and labels y."""
        C = _check_real("C", self.C)
        _check_choice("kernel", self.kernel, {"rbf", "linear", "poly"})
        if isinstance(self.gamma, str):
            _check_choice("gamma", self.gamma, {"scale", "auto"})
        else:
            _check_real("gamma", self.gamma)
        degree = _check_int("degree", self.degree, 0)
        coef0 = _check_real("coef0", self.coef0, positive=False)
        auto_rho, rho = _check_rho(self.rho)
        tol = _check_real("tol", self.tol)
        max_iter = _check_int("max_iter", self.max_iter, 1)

        X, y = self._validate_data(X, y, dtype=np.float64, order="C")
        check_classification_targets(y)
        classes = np.unique(y)
        labels = _machine_labels(y, classes)
        if self.gamma == "scale":
            gamma = _prepare.default_gamma(X)
        elif self.gamma == "auto":
            gamma = 1.0 / X.shape[1]
        else:
            gamma = float(self.gamma)
        k = _prepare.kernel_matrix(self.kernel, X, X, gamma, degree, coef0)
        shared = _machine.KernelShared(k=k, lambda_max=_prepare.largest_eigenvalue(k))

        warm = self._warm_starts(classes, X.shape[0], len(labels))

        def solve(index_y):
            index, machine_y = index_y
            return _machine.solve_kernel(shared, machine_y, C=C, tol=tol, max_iter=max_iter,
                                         auto_rho=auto_rho, rho=rho, warm=warm[index])

        results = _run_machines(solve, list(enumerate(labels)), self.n_jobs)
        beta = np.vstack([machine_y * r.coef for machine_y, r in zip(labels, results)])
        support = np.flatnonzero(np.any(beta != 0.0, axis=0))
        self.support_ = support
        self.support_vectors_ = X[support]
        self.dual_coef_ = beta[:, support]
        self.intercept_ = np.zeros(beta.shape[0])
        self.classes_ = classes
        self.n_iter_ = np.array([r.iterations for r in results])
        self.rho_ = np.array([r.rho for r in results])
        self.objective_ = np.array([r.objective for r in results])
        self._gamma = gamma
        self._warm = (X.shape[0], [r.state for r in results])
        _warn_limit(self, results)
        return self

    def _warm_starts(self, classes, n, machines):
        """With warm_start, a previous fit on as many samples (taken to be the same
        samples) of the same classes and features continues from its final states."""
        previous = getattr(self, "_warm", None)
        if (not self.warm_start or previous is None or previous[0] != n
                or not np.array_equal(self.classes_, classes)
                or self.support_vectors_.shape[1] != self.n_features_in_):
            return [None] * machines
        return [_machine.WarmStart(state=state, state_rho=r)
                for state, r in zip(previous[1], self.rho_)]

    def decision_function(self, X):
        """Decision values: (n_samples,) for two classes, (n_samples, n_classes) for
        more (one column per class against the rest)."""
        check_is_fitted(self)
        X = self._validate_data(X, dtype=np.float64, order="C", reset=False)
        k = _prepare.kernel_matrix(self.kernel, X, self.support_vectors_, self._gamma,
                                   self.degree, self.coef0)
        scores = k @ self.dual_coef_.T + self.intercept_
        return scores.ravel() if scores.shape[1] == 1 else scores

    def predict(self, X):
        """The class of each sample: for two classes classes_[1] where the decision
        value is positive; for more the class of the largest value (the first on a
        tie)."""
        scores = self.decision_function(X)  # checks that the model is fitted first
        return _predict_from_scores(self.classes_, scores)
