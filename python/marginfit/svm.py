"""scikit-learn estimators: MarginLinearSVC and MarginSVC, over the training core.

Both follow scikit-learn's conventions (fit / predict / decision_function / score,
get_params / set_params, fitted attributes ending in ``_``, scikit-learn's validation
errors) and train through ``libmarginfit_train.so``, the training core the command-line
trainer runs too: the estimators check their arguments and hand the data over, the core
prepares the problem, solves the machines and makes the model, and decision values and
predictions are the core's. Fitting does no scaling (the trainer's ``--no-scale``):
scaling is the pipeline's job (put a ``StandardScaler`` in front, as with
scikit-learn's own SVMs). On the same data and parameters the estimators and the
trainer write the same model file, byte for byte.

- ``MarginLinearSVC``: minimises 1/2 |w|^2 + C sum max(0, 1 - y_i (w . x_i + b)), the
  intercept b being the weight of an appended column of ones (regularised like the
  others, as scikit-learn's ``LinearSVC`` with ``intercept_scaling=1``). ``solver``
  ``"linearized"`` (lineariadmm, the default) or ``"linear"`` (linearadmm with the
  exact weight step).
- ``MarginSVC``: a kernel SVM (rbf, linear or poly kernel), coefficients bounded above
  by C. By default the linear solvers fit it on a low-rank factor of the kernel matrix
  over landmark samples (``landmarks``, ``landmark_choice``): memory and prediction
  follow the landmarks, the model has an intercept, and ``landmarks="all"`` gives the
  exact kernel SVM. ``solver="kernel"`` is the kernel solver (kerneliadmm) on
  diag(y) k diag(y), whose decision value is sum_i dual_coef_i k(x_i, x), with no
  intercept (``intercept_`` is 0): a constant added to the kernel raises mu and slows
  the solve without improving held-out accuracy.

Sparse data: fit, decision_function and predict take scipy.sparse matrices and arrays
as well as dense ones, and the core works on them as compressed sparse rows, in memory
that follows the stored values, with two exceptions of the model's own: the
``"linear"`` solver's update matrix is square in the features and the intercept
either way (the core refuses one of more than 2^31 - 1 values), the landmark model's
factor is dense (n x n_landmarks), and the kernel models' ``support_vectors_`` and
``landmark_vectors_`` are dense rows, as the core keeps them. A sparse X
and its dense twin give the same model, bit for bit, and a model fitted on either
predicts either.

More than two classes: one machine per class against the rest, solved on ``n_jobs``
threads of the core (without the GIL); the result does not depend on ``n_jobs``.

Weights and probabilities are the core's too: ``fit(X, y, sample_weight)`` and
``class_weight`` make sample i's C the product C x class weight x sample weight (a
weight of 0 leaves the sample out), and ``probability=True`` fits each machine's sigmoid
1 / (1 + exp(A f + B)) on out-of-fold decision values for ``predict_proba``.

Models: ``estimator.save_model(path)`` writes the fitted model as the trainer's JSON
model file, and :func:`load_model` reads any model file (the trainer's too) back as a
fitted estimator. Errors of the core reach Python as exceptions carrying its message:
``ValueError`` for arguments and data it refuses, ``OSError`` for files, ``MemoryError``.
"""

from __future__ import annotations

import json
import numbers
import logging
import os
import re
import warnings

import numpy as np
import scipy.sparse as sp
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.exceptions import ConvergenceWarning, NotFittedError
from sklearn.utils.class_weight import compute_class_weight
from sklearn.utils.metaestimators import available_if
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.sparsefuncs import mean_variance_axis
from sklearn.utils.validation import _check_sample_weight, check_is_fitted

from . import _train

__all__ = ["MarginLinearSVC", "MarginSVC", "load_model"]

# verbose > 0 writes here, never to a stream: the application chooses where it goes
# (logging.basicConfig(level=logging.INFO) shows it).
logger = logging.getLogger(__name__)
logger.addHandler(logging.NullHandler())

_STATUS_NAMES = {_train.MF_FIT_CONVERGED: "converged", _train.MF_FIT_UNCHANGED: "unchanged",
                 _train.MF_FIT_GAP_NOT_MET: "gap not met",
                 _train.MF_FIT_ITERATION_LIMIT: "iteration limit",
                 _train.MF_FIT_UNKNOWN: "unknown"}

_INT32 = (-2**31, 2**31 - 1)
_INT64_MAX = 2**63 - 1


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


def _check_int(name, value, low, high):
    # The bounds keep the value within its C field (ctypes would wrap it silently);
    # narrower ranges are the core's to check, with its own message.
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or \
            not low <= value <= high:
        raise ValueError(f"The '{name}' parameter must be an integer from {low} to {high}, "
                         f"got {value!r}.")
    return int(value)


def _check_bool(name, value):
    if not isinstance(value, (bool, np.bool_)):
        raise ValueError(f"The '{name}' parameter must be True or False, got {value!r}.")
    return bool(value)


# Said when a fit falls short: the unscaled features are the usual cause.
_SCALING_HINT = (" Standardising the features (for example with "
                 "sklearn.preprocessing.StandardScaler) usually helps.")


def _looks_unscaled(X):
    """Whether the features' spreads differ by more than 100 times, or a mean lies more
    than 100 spreads from 0: where standardising usually helps the solvers."""
    if sp.issparse(X):
        mean, variance = mean_variance_axis(X, axis=0)  # over the stored values, no copy
        spread = np.sqrt(variance)
    else:
        mean, spread = X.mean(axis=0), X.std(axis=0)
    varying = spread > 0
    if not varying.any():
        return False
    spread, mean = spread[varying], np.abs(mean[varying])
    return bool(spread.max() > 100 * spread.min() or (mean > 100 * spread).any())


def _check_verbose(value):
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or \
            value not in (0, 1, 2):
        raise ValueError(f"The 'verbose' parameter must be 0, 1 or 2, got {value!r}.")
    return int(value)


def _progress_logger(name):
    """A progress callback of _train.train that logs each report and never cancels."""
    def report(machine, iteration, record):
        logger.info("%s: machine %d: iteration %d: primal %.3e (eps %.3e), dual %.3e "
                    "(eps %.3e)", name, machine, iteration, record.rNorm, record.epsPri,
                    record.sNorm, record.epsDual)
        return False
    return report


def _check_rho(value):
    """The core's rho: 0 for "auto", else the fixed value."""
    if isinstance(value, str):
        _check_choice("rho", value, {"auto"})
        return 0.0
    return _check_real("rho", value)


def _threads(n_jobs):
    """n_jobs as the core's thread count: None 1, -1 every core (0 in the core), -2 all
    but one and so on, as in scikit-learn."""
    if n_jobs is None:
        return 1
    if isinstance(n_jobs, numbers.Integral) and not isinstance(n_jobs, bool) and n_jobs != 0:
        if n_jobs == -1:
            return 0
        if n_jobs > 0:
            return int(min(n_jobs, _INT32[1]))
        return max(1, (os.cpu_count() or 1) + 1 + int(n_jobs))
    raise ValueError(f"The 'n_jobs' parameter must be None or a non-zero integer, "
                     f"got {n_jobs!r}.")


# Every sparse format is accepted; scipy converts the others to CSR (a copy) and CSR
# itself is read in place.
_SPARSE = "csr"


def _canonical(X, given):
    """A CSR X (from check_array) with each row's columns ascending and repeated ones
    summed, as scikit-learn reads duplicates. The caller's matrix is never changed:
    check_array returns it as it is when it is already CSR of float64, and every
    conversion gives new arrays, which may be put in order in place."""
    if not X.has_canonical_format:
        if X is given:
            X = X.copy()
        X.sum_duplicates()
    return X


def _view(X, given):
    """The core's view of X (validated, float64): a dense X read in place when it is C-
    or F-contiguous, else copied; a sparse one as canonical CSR, copying only what is
    not yet in the core's types (its int64 row starts: n + 1 values)."""
    if not sp.issparse(X):
        if not (X.flags.c_contiguous or X.flags.f_contiguous):
            X = np.ascontiguousarray(X)
        return _train.Data(X)
    X = _canonical(X, given)
    columns = X.indices
    if columns.dtype != np.int32:
        if X.shape[1] > _INT32[1]:
            raise ValueError(f"X has {X.shape[1]} features; the training core reads at most "
                             f"{_INT32[1]} (2^31 - 1)")
        columns = columns.astype(np.int32)
    return _train.Data.csr(X.shape, np.ascontiguousarray(X.indptr, dtype=np.int64),
                           np.ascontiguousarray(columns), np.ascontiguousarray(X.data))


def _seed(random_state):
    """random_state as the core's seed: None is 0, so that every fit is reproducible."""
    return 0 if random_state is None else _check_int("random_state", random_state, 0,
                                                     2**64 - 1)


def _spelling(c, numeric):
    """A class as the core reads it in a table of class weights: for numeric labels
    the text of its float64 value (the core compares those by value), integral ones
    written as integers, as the trainer's -w 3=2 has them, so that the two write the
    same model file; else its str(), as Data.set_labels_of hands the labels over."""
    if not numeric:
        return str(c)
    value = float(c)
    return str(int(value)) if value.is_integer() and abs(value) < 2.0**63 else repr(value)


def _set_class_weights(params, class_weight, classes, y, numeric):
    """class_weight (None, "balanced" or a dict) into params. A dict is held to
    scikit-learn's rules first (compute_class_weight's errors, raised as it raises
    them); its keys that are no class are then dropped, since the core refuses a table
    that names a class the data do not have, and the rest go to the core as labels."""
    if class_weight is None:
        params.classWeight = _train.MF_CLASS_WEIGHT_NONE
    elif isinstance(class_weight, str) and class_weight == "balanced":
        params.classWeight = _train.MF_CLASS_WEIGHT_BALANCED
    elif isinstance(class_weight, dict):
        compute_class_weight(class_weight, classes=classes, y=y)
        named = [c for c in classes if c in class_weight]
        values = []
        for c in named:
            value = class_weight[c]
            if isinstance(value, bool) or not isinstance(value, numbers.Real):
                raise ValueError(f"The 'class_weight' parameter must map classes to numbers, "
                                 f"got {value!r} for class {c!r}.")
            values.append(float(value))
        _train.set_class_weights(params, [_spelling(c, numeric) for c in named], values)
    else:
        raise ValueError("The 'class_weight' parameter must be a dict, 'balanced' or None, "
                         f"got {class_weight!r}.")


def _check_classes(model, info, classes, numeric):
    """The core's classes must be classes_, in the same order, since predictions map
    the core's class indices onto classes_; comparing K names costs nothing beside the
    training."""
    if info.nClasses == len(classes):
        names = model.class_names(info.nClasses)
        if numeric and all(float(n) == float(c) for n, c in zip(names, classes)):
            return
        if not numeric and names == [str(c) for c in classes]:
            return
    raise _train.classes_differ(info.nClasses, classes)


def _classes_of(model, info):
    """classes_ of a model: numbers (integers when all integral) or strings."""
    names = model.class_names(info.nClasses)
    if not info.numericLabels:
        return np.array(names, dtype=str)
    values = np.array([float(n) for n in names])
    if np.all(values == np.trunc(values)) and np.all(np.abs(values) < 2.0**63):
        return values.astype(np.int64)
    return values


class _MarginSVM(ClassifierMixin, BaseEstimator):
    """What both estimators share: training through the core, the fitted attributes
    common to both, prediction and the model file."""

    def _core_params(self):
        raise NotImplementedError

    def fit(self, X, y, sample_weight=None):
        """Fit the model to X (n_samples, n_features) and labels y, each sample's C
        multiplied by its ``sample_weight`` (default 1) and by its class's weight
        (``class_weight``).

        X is read in place when it is float64 and C- or F-contiguous. A scipy.sparse X
        (matrix or array, any format) stays sparse: the core trains on compressed
        sparse rows, in memory that follows the stored values, and gives the model the
        dense X would (bit for bit). CSR of float64 with sorted columns is read in
        place; repeated entries are summed, stored zeros are zeros, other formats are
        converted to CSR. Numeric labels (integer, float or bool) form classes by
        value, any others (strings) classes in the order of their text; ``classes_``
        is ``np.unique(y)`` either way.

        ``sample_weight``: non-negative numbers, one per sample (None: 1 each). A
        sample of weight 0 is left out, as if it were not in X: ``classes_`` are the
        classes of the samples of positive weight."""
        params = self._core_params()
        verbose = _check_verbose(self.verbose)
        params.threads = _threads(self.n_jobs)
        params.probability = 1 if _check_bool("probability", self.probability) else 0
        params.probabilitySeed = _seed(self.random_state)
        given = X
        X, y = self._validate_data(X, y, accept_sparse=_SPARSE, dtype=np.float64)
        check_classification_targets(y)
        if sample_weight is not None:
            # Validated as scikit-learn's estimators do; never changed (the core copies it).
            sample_weight = _check_sample_weight(sample_weight, X, dtype=np.float64,
                                                 only_non_negative=True)
        kept = y if sample_weight is None else y[sample_weight > 0]
        classes = np.unique(kept)
        # The core refuses it too, but in words scikit-learn's checks do not look for.
        if classes.shape[0] < 2:
            weighted = "" if sample_weight is None else " with a positive sample_weight"
            found = (f"only one class: {classes[0]!r}" if classes.shape[0]
                     else "no sample at all")
            raise ValueError(f"This solver needs samples of at least 2 classes{weighted} in "
                             f"the data, but the data contains {found}")
        warm = getattr(self, "_model", None) if self.warm_start else None
        with _view(X, given) as data:
            numeric = data.set_labels_of(y)
            _set_class_weights(params, self.class_weight, classes, kept, numeric)
            if sample_weight is not None:
                data.set_sample_weights(sample_weight)
            # The core calls progress every progressEvery iterations (its default).
            progress = _progress_logger(type(self).__name__) if verbose >= 2 else None
            model = _train.train(data, params, warm, progress=progress)
        info = model.info()
        _check_classes(model, info, classes, numeric)
        self._set_model(model, info, classes)
        if verbose >= 1:
            self._log_machines()
        self._fitted_on(y, classes)
        self._unscaled = _looks_unscaled(X)
        self._warn_limit()
        return self

    def _set_model(self, model, info, classes):
        machines = [model.machine(m) for m in range(info.nMachines)]
        self._model = model
        self.classes_ = classes
        self.rho_ = np.array([m.rho for m in machines])
        self.objective_ = np.array([m.objective for m in machines])
        self._iterations = np.array([m.iterations for m in machines])
        self._limited = sum(m.status == _train.MF_FIT_ITERATION_LIMIT for m in machines)
        self._machines = machines
        # The core records the gap target of every solver (the kernel solver's too).
        self._target = info.gap
        self.class_weight_ = model.class_weights(info)
        self._probability = bool(info.probability)
        # Empty without probability, as scikit-learn's SVC has them.
        self.probA_, self.probB_ = (model.sigmoids(info) if info.probability
                                    else (np.empty(0), np.empty(0)))

    def _log_machines(self):
        # positiveClass indexes classes_ (_check_classes holds the core to that order).
        for index, machine in enumerate(self._machines):
            positive = self.classes_[machine.positiveClass]
            logger.info("%s: machine %d (class %r against the rest): %d iterations, %s, "
                        "relative duality gap %.3e", type(self).__name__, index,
                        positive.item() if hasattr(positive, "item") else positive,
                        machine.iterations, _STATUS_NAMES.get(machine.status, "unknown"),
                        machine.gap)

    def _fitted_on(self, y, classes):
        """What a fit learns from its labels y beyond the model (classes_ = classes)."""

    def _warn_limit(self):
        hint = _SCALING_HINT if self._unscaled else ""
        gaps = [m.gap for m in self._machines if self._target > 0 and
                m.status in (_train.MF_FIT_ITERATION_LIMIT, _train.MF_FIT_GAP_NOT_MET)]
        reached = (f" The largest relative duality gap reached is {max(gaps):.3g}, above the "
                   f"target {self._target:.3g}." if gaps else "")
        if self._limited:
            warnings.warn(f"{type(self).__name__}: {self._limited} of {len(self.rho_)} "
                          f"machine(s) met the iteration limit (max_iter={self.max_iter}) "
                          "before converging; increase max_iter." + reached + hint,
                          ConvergenceWarning)
        elif gaps:
            warnings.warn(f"{type(self).__name__}: {len(gaps)} of {len(self.rho_)} machine(s) "
                          "stopped short of the gap target." + reached + hint, ConvergenceWarning)

    def _data(self, X):
        check_is_fitted(self)
        return _view(self._validate_data(X, accept_sparse=_SPARSE, dtype=np.float64,
                                         reset=False), X)

    def decision_function(self, X):
        """Decision values, computed by the core (which first scales X when the model
        was trained with scaling, as a model from the trainer may be); X dense or
        scipy.sparse, as in fit, whatever the model was fitted on:
        (n_samples,) for two classes, (n_samples, n_classes) for more (one column per
        class against the rest)."""
        with self._data(X) as data:
            scores = self._model.decision_values(data, len(self.rho_), _threads(self.n_jobs))
        return scores.ravel() if scores.shape[1] == 1 else scores

    def predict(self, X):
        """The class of each sample, by the core: for two classes classes_[1] where the
        decision value is positive; for more the class of the largest value (the first
        on a tie)."""
        with self._data(X) as data:
            return self.classes_[self._model.predict(data, _threads(self.n_jobs))]

    def _more_tags(self):
        if not self.probability:
            return {}
        return {"_xfail_checks": {"check_classifiers_train": (
            "predict follows the decision values and predict_proba the sigmoids fitted "
            "on out-of-fold ones, so the most probable class may differ from predict's "
            "near the boundary, as in scikit-learn's SVC(probability=True)")}}

    def _check_proba(self):
        if not self.probability:
            raise AttributeError("predict_proba is not available when probability=False")
        return True

    @available_if(_check_proba)
    def predict_proba(self, X):
        """Class probabilities, by the core, columns in ``classes_`` order, each row
        summing to 1: each machine's sigmoid 1 / (1 + exp(probA_ f + probB_)) of its
        decision value f, fitted in training on out-of-fold decision values (5
        stratified folds drawn from ``random_state``). Two classes: the machine's
        sigmoid is the second class's probability. More: each class's probability
        against the rest, divided by the row's sum. The most probable class need not
        be ``predict``'s, which follows the decision values."""
        with self._data(X) as data:
            if not self._probability:
                raise NotFittedError("predict_proba is not available when fitted with "
                                     "probability=False; fit with probability=True")
            return self._model.probabilities(data, len(self.classes_), _threads(self.n_jobs))

    @available_if(_check_proba)
    def predict_log_proba(self, X):
        """The logarithm of :meth:`predict_proba`."""
        return np.log(self.predict_proba(X))

    def save_model(self, path):
        """Writes the fitted model as a marginfit model file (JSON, the trainer's format:
        ``marginfit predict`` reads it, :func:`load_model` reads it back). The file is
        replaced whole or not at all; OSError when it cannot be written."""
        check_is_fitted(self)
        self._model.save(path)


class MarginLinearSVC(_MarginSVM):
    """Linear SVM (hinge loss) trained by ADMM in the training core.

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
        Tolerance of the solver's residual rule (with polish, ADMM runs to it only when
        no checkpoint's polish has certified the weights first).
    gap : float or None, default=None
        The relative duality gap (primal - dual) / dual each machine's weights are
        certified at. None: 1e-9 with polish, 5e-4 without. Without polish, a solve
        whose rule holds with a larger gap goes on with tol / 10 (at most 6 times).
        0: the residual rule alone, no polish.
    polish : bool, default=True
        Polish ADMM's solution: at checkpoints (after 50 iterations, then each time
        the iterations double) the samples on the margin are found from ADMM's dual
        estimate, the dual restricted to them is solved exactly and the result is
        certified by its duality gap; the first certified at ``gap`` ends the machine.
        A machine that cannot reach ``gap`` keeps its best certified weights and gives
        a ConvergenceWarning naming the gap reached. False: ADMM alone to ``tol`` and
        ``gap``.
    max_iter : int, default=1000000
        Iteration limit per machine; meeting it gives a ConvergenceWarning.
    fit_intercept : bool, default=True
        Append a column of ones, whose weight is the intercept (regularised).
    warm_start : bool, default=False
        Start from the previous fit's model: from its final solver state when there
        are as many samples as before (taken to be the same samples), from its weights
        otherwise; under ``rho="auto"`` from its final rho too. The previous model must
        be of the same solver, classes, features and fit_intercept: otherwise fit
        raises ValueError (the core's rule, the trainer's ``--warm-start`` too).
    n_jobs : int or None, default=None
        Threads of the core for the one-versus-rest machines and for prediction
        (None: 1; -1: all cores; -2: all but one, ...).
    class_weight : dict, "balanced" or None, default=None
        Multiplies each class's C: a dict of class -> weight (positive; a class it
        does not name weighs 1; keys that are no class are dropped where
        scikit-learn's ``compute_class_weight`` accepts them and refused where it
        does not); ``"balanced"``: class k weighs n / (K n_k), K classes and n_k of
        the n samples in class k (of positive sample weight). A sample's C is C times
        its class's weight times its sample weight.
    probability : bool, default=False
        Also fit, for each machine, the sigmoid 1 / (1 + exp(A f + B)) of its decision
        value f on the decision values of 5 stratified folds (each predicted by a model
        trained on the other four), for ``predict_proba``; the fit trains 5 more models.
    random_state : int or None, default=None
        Seed (0 to 2^64 - 1) of the probability folds; None is seed 0, so every fit
        is reproducible.
    verbose : int, default=0
        0: silent; 1: one line per machine at the end of fit (its class, iterations,
        status and relative duality gap); 2: also the solver's residuals every few
        iterations (the core's progress reports). Written at INFO level to the logger
        ``marginfit.svm``, never printed.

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
    gap_ : ndarray of shape (n_machines,)
        The relative duality gap certified for each machine's weights.
    polished_ : ndarray of shape (n_machines,)
        Whether each machine's weights came from the polish (else from ADMM alone).
    class_weight_ : ndarray of shape (n_classes,)
        The weight of each class that multiplied C (1 each without class_weight).
    probA_, probB_ : ndarray of shape (n_machines,)
        With probability: A and B of each machine's sigmoid; empty otherwise.

    A model loaded by :func:`load_model` that was trained with scaling (the trainer's
    default) has ``coef_`` on the standardised features; its decision values apply the
    scaling first, as the trainer's do.
    """

    def __init__(self, C=1.0, solver="linearized", rho="auto", tol=1e-4, gap=None, polish=True,
                 max_iter=1000000, fit_intercept=True, warm_start=False, n_jobs=None,
                 class_weight=None, probability=False, random_state=None, verbose=0):
        self.C = C
        self.solver = solver
        self.rho = rho
        self.tol = tol
        self.gap = gap
        self.polish = polish
        self.max_iter = max_iter
        self.fit_intercept = fit_intercept
        self.warm_start = warm_start
        self.n_jobs = n_jobs
        self.class_weight = class_weight
        self.probability = probability
        self.random_state = random_state
        self.verbose = verbose

    def _core_params(self):
        params = _train.default_params()
        params.C = _check_real("C", self.C)
        _check_choice("solver", self.solver, {"linearized", "linear"})
        params.solver = _train.SOLVERS[self.solver]
        params.rho = _check_rho(self.rho)
        params.tol = _check_real("tol", self.tol)
        params.gap = (_train.MF_GAP_DEFAULT if self.gap is None
                      else _check_real("gap", self.gap, allow_zero=True))
        params.polish = 1 if _check_bool("polish", self.polish) else 0
        params.maxIter = _check_int("max_iter", self.max_iter, 1, _INT64_MAX)
        params.bias = 1 if self.fit_intercept else 0
        params.scale = _train.MF_SCALE_NONE
        return params

    def _set_model(self, model, info, classes):
        super()._set_model(model, info, classes)
        self.coef_, self.intercept_ = model.weights(info)
        self.gap_ = np.array([m.gap for m in self._machines])
        self.polished_ = np.array([bool(m.polished) for m in self._machines])
        self.n_iter_ = int(self._iterations.max())


class MarginSVC(_MarginSVM):
    """Kernel SVM trained by ADMM in the training core.

    Two models of the same kernel SVM. By default (``solver`` ``"linearized"`` or
    ``"linear"``) the kernel matrix is replaced by a low-rank factor K ~ G G^T over
    landmark samples (pivoted or seeded uniform incomplete Cholesky) and the linear
    solver fits the hinge SVM on the landmark features phi(x) = L^-1 k_S(x), with an
    intercept: memory n m instead of n^2, a prediction costs one kernel value per
    landmark, and with enough landmarks (``landmarks="all"``: until the residual
    vanishes) it is the exact kernel SVM. Its intercept is regularised like the
    weights (1/2 b^2, as scikit-learn's ``LinearSVC`` with ``intercept_scaling=1``),
    so its decision values are not those of an SVM with a free intercept.
    ``solver="kernel"`` is kerneliadmm on the whole n x n kernel matrix, dual
    coefficients bounded above by C and no intercept: a constant added to the kernel
    raises mu and slows the solve without improving held-out accuracy.

    Parameters
    ----------
    C : float, default=1.0
        Weight of the hinge loss; every dual coefficient lies in [0, C].
    kernel : {"rbf", "linear", "poly"}, default="rbf"
        rbf exp(-gamma |x - x'|^2), linear x . x', poly (gamma x . x' + coef0)^degree.
        ``"linear"`` with a linear solver is a kernel model of the linear kernel, with
        the linear kernel's landmarks; ``MarginLinearSVC`` solves that problem on the
        features themselves, which is cheaper when there are fewer features than
        landmarks.
    gamma : "scale", "auto" or float, default="scale"
        "scale": 1 / (n_features var(X)), var over every entry of X (1 when it is 0);
        "auto": 1 / n_features.
    degree : int, default=3
        1 to 100.
    coef0 : float, default=0.0
    solver : {"linearized", "linear", "kernel"}, default="linearized"
        ``"linearized"`` (lineariadmm) or ``"linear"`` (linearadmm): the landmark
        model, solved as ``MarginLinearSVC`` solves its problem (polished, certified
        by its duality gap); ``"kernel"``: kerneliadmm on the whole kernel matrix.
    landmarks : "auto", "all" or int, default="auto"
        Linear solvers: ``"auto"`` adds landmarks until the residual's trace is at most
        1e-3 of the kernel matrix's trace, or there are 2000 of them; ``"all"`` until
        the residual vanishes (the exact kernel SVM); an int m >= 1 takes m (fewer when
        the kernel matrix's rank is lower; more than the samples is a ValueError). A
        sample already in the landmarks' span to rounding is never taken. The kernel
        solver takes no landmarks: anything but "auto" is a ValueError with it.
    landmark_choice : {"pivoted", "uniform"}, default="pivoted"
        ``"pivoted"``: each landmark is the sample the current ones approximate worst
        (the largest residual diagonal); ``"uniform"``: samples in a random order drawn
        from ``random_state``. The kernel solver accepts only the default.
    random_state : int or None, default=None
        Seed (0 to 2^64 - 1) of the uniform choice and of the probability folds; None
        is seed 0, so every fit is reproducible.
    rho : "auto" or float, default="auto"
        ADMM penalty. "auto": the kernel solver's mu / 10, the linear solvers' schedule
        (as in ``MarginLinearSVC``); a number keeps rho fixed.
    tol : float or None, default=None
        Kernel solver: bound on the relative change sum |x - xPrev| / sum |x| that ends
        the solve (None: 1e-3). Linear solvers: the residual rule's tolerance (None:
        1e-4), as in ``MarginLinearSVC``; the duality-gap certificate (1e-9) usually
        ends the solve first. None is the trainer's default for either.
    max_iter : int, default=1000000
        Iteration (kernel solver: pass) limit per machine; meeting it gives a
        ConvergenceWarning.
    warm_start : bool, default=False
        Continue from the previous fit's final solver state, for example with another
        C. The previous model must be of the same solver, on as many samples (taken to
        be the same samples) of the same classes and features, and (landmark model)
        give the same landmarks: otherwise fit raises ValueError.
    n_jobs : int or None, default=None
        Threads of the core for the kernel matrix or its factor, the one-versus-rest
        machines and prediction (None: 1; -1: all cores; -2: all but one, ...).
    class_weight : dict, "balanced" or None, default=None
        Multiplies each class's C: a dict of class -> weight (positive; a class it
        does not name weighs 1; keys that are no class are dropped where
        scikit-learn's ``compute_class_weight`` accepts them and refused where it
        does not); ``"balanced"``: class k weighs n / (K n_k), K classes and n_k of
        the n samples in class k (of positive sample weight). A sample's C is C times
        its class's weight times its sample weight.
    probability : bool, default=False
        Also fit, for each machine, the sigmoid 1 / (1 + exp(A f + B)) of its decision
        value f on the decision values of 5 stratified folds (each predicted by a model
        trained on the other four), for ``predict_proba``; the fit trains 5 more models.
    verbose : int, default=0
        0: silent; 1: one line per machine at the end of fit (its class, iterations,
        status and relative duality gap); 2: also the solver's residuals every few
        iterations (the core's progress reports). Written at INFO level to the logger
        ``marginfit.svm``, never printed.

    The kernel solver refuses more than 46340 samples (an n x n kernel matrix of more
    than 2^31 - 1 values), the landmark model n (m + 1) values beyond 2^31 - 1, with
    ValueError before allocating anything.

    Attributes
    ----------
    support_ : ndarray of shape (n_SV,)
        Indices, ascending, of the support samples: those with a positive dual
        coefficient in some machine (landmark model: on or inside some machine's
        margin, y f(x) <= 1 + 1e-6). -1 each for a kernel-solver model file that does
        not record them.
    n_support_ : ndarray of shape (n_classes,), dtype int32
        Support samples of each class, in ``classes_`` order. Set by fit only: a model
        file does not record the training labels.
    intercept_ : ndarray of shape (n_machines,)
        The landmark model's intercepts; zeros for the kernel solver.
    support_vectors_ : ndarray of shape (n_SV, n_features)
        Kernel solver only.
    dual_coef_ : ndarray of shape (n_machines, n_SV)
        Kernel solver only: y_i x_i of each machine for each support vector.
    landmarks_ : ndarray of shape (n_landmarks,)
        Landmark model only: the landmarks' training-sample indices, in the order taken.
    landmark_vectors_ : ndarray of shape (n_landmarks, n_features)
        Landmark model only.
    landmark_coef_ : ndarray of shape (n_machines, n_landmarks)
        Landmark model only: the decision value is
        sum_j landmark_coef_[m, j] k(landmark_vectors_[j], x) + intercept_[m].
    n_landmarks_ : int
        Landmark model only.
    residual_trace_ratio_ : float
        Landmark model only: the trace of the kernel matrix's residual after the
        landmarks over the kernel matrix's trace (at most 1e-3 under "auto" unless the
        limit of 2000 landmarks ended the factor).
    classes_, n_features_in_
    n_iter_ : ndarray of shape (n_machines,)
        Passes of the kernel solver, or ADMM iterations of the linear solvers, of each
        machine: 0 when the dual coordinate descent the landmark model starts with
        certified the optimum before ADMM ran (``max_iter`` bounds ADMM alone).
    rho_ : ndarray of shape (n_machines,)
    objective_ : ndarray of shape (n_machines,)
        Kernel solver: 1/2 x^T K x - sum x; landmark model: 1/2 (|w|^2 + b^2) + C sum
        hinge on the landmark features.
    class_weight_ : ndarray of shape (n_classes,)
        The weight of each class that multiplied C (1 each without class_weight).
    probA_, probB_ : ndarray of shape (n_machines,)
        With probability: A and B of each machine's sigmoid; empty otherwise.

    A model loaded by :func:`load_model` has its resolved gamma as ``gamma``; one that
    was trained with scaling has standardised support or landmark vectors, and its
    decision values standardise X first.
    """

    def __init__(self, C=1.0, kernel="rbf", gamma="scale", degree=3, coef0=0.0,
                 solver="linearized", landmarks="auto", landmark_choice="pivoted",
                 random_state=None, rho="auto", tol=None, max_iter=1000000, warm_start=False,
                 n_jobs=None, class_weight=None, probability=False, verbose=0):
        self.C = C
        self.kernel = kernel
        self.gamma = gamma
        self.degree = degree
        self.coef0 = coef0
        self.solver = solver
        self.landmarks = landmarks
        self.landmark_choice = landmark_choice
        self.random_state = random_state
        self.rho = rho
        self.tol = tol
        self.max_iter = max_iter
        self.warm_start = warm_start
        self.n_jobs = n_jobs
        self.class_weight = class_weight
        self.probability = probability
        self.verbose = verbose

    def _core_params(self):
        params = _train.default_params()
        _check_choice("solver", self.solver, set(_train.SOLVERS))
        params.solver = _train.SOLVERS[self.solver]
        params.C = _check_real("C", self.C)
        _check_choice("kernel", self.kernel, set(_train.KERNELS))
        params.kernel = _train.KERNELS[self.kernel]
        if isinstance(self.gamma, str):
            _check_choice("gamma", self.gamma, {"scale", "auto"})
            params.gammaKind = (_train.MF_GAMMA_SCALE if self.gamma == "scale"
                                else _train.MF_GAMMA_AUTO)
        else:
            params.gammaKind = _train.MF_GAMMA_VALUE
            params.gamma = _check_real("gamma", self.gamma)
        params.degree = _check_int("degree", self.degree, *_INT32)
        params.coef0 = _check_real("coef0", self.coef0, positive=False)
        if isinstance(self.landmarks, str):
            _check_choice("landmarks", self.landmarks, {"auto", "all"})
            params.landmarks = (_train.MF_LANDMARKS_AUTO if self.landmarks == "auto"
                                else _train.MF_LANDMARKS_ALL)
        else:
            params.landmarks = _check_int("landmarks", self.landmarks, 1, _INT64_MAX)
        _check_choice("landmark_choice", self.landmark_choice, set(_train.LANDMARK_CHOICES))
        params.landmarkChoice = _train.LANDMARK_CHOICES[self.landmark_choice]
        params.seed = _seed(self.random_state)
        if self.solver == "kernel":
            # Refused rather than ignored: a landmark setting with the kernel solver is a
            # mistake the fit would otherwise hide.
            if self.landmarks != "auto" or self.landmark_choice != "pivoted":
                raise ValueError("The 'landmarks' and 'landmark_choice' parameters apply to the "
                                 "linear solvers' landmark model; solver='kernel' uses the whole "
                                 f"kernel matrix (got landmarks={self.landmarks!r}, "
                                 f"landmark_choice={self.landmark_choice!r}).")
        else:
            params.kernelModel = 1
            params.bias = 1  # the landmark model has an intercept
        params.rho = _check_rho(self.rho)
        params.tol = 0.0 if self.tol is None else _check_real("tol", self.tol)  # 0: the solver's
        params.maxIter = _check_int("max_iter", self.max_iter, 1, _INT64_MAX)
        params.scale = _train.MF_SCALE_NONE
        return params

    def _more_tags(self):
        tags = super()._more_tags()
        if self.solver == "kernel":
            if self.probability:
                tags["_xfail_checks"]["check_sample_weights_invariance"] = (
                    "the check's zero-weighted samples are left out, but its data are "
                    "shuffled: the same samples in another order are dealt to other "
                    "probability folds, whose models the kernel solver's tolerance (1e-3) "
                    "leaves 1e-3 apart, and so are the sigmoids (1e-9 agrees, slowly)")
            return tags
        xfail = {**tags.get("_xfail_checks", {}), "check_non_transformer_estimators_n_iter":
                 "n_iter_ counts ADMM iterations: 0 when dual coordinate descent certified "
                 "the landmark model's optimum before ADMM began"}
        return {**tags, "_xfail_checks": xfail}

    def _fitted_on(self, y, classes):
        # The model does not keep the training labels: the support samples are counted
        # by class here, where they are known.
        labels = np.searchsorted(classes, y[self.support_])
        self.n_support_ = np.bincount(labels, minlength=len(classes)).astype(np.int32)

    def _set_model(self, model, info, classes):
        super()._set_model(model, info, classes)
        self.support_ = model.support_indices(info)
        if info.kernelModel:
            (self.landmark_vectors_, self.landmark_coef_, self.intercept_,
             self.landmarks_) = model.landmarks(info)
            self.n_landmarks_ = int(info.nLandmarks)
            self.residual_trace_ratio_ = (info.residualTrace / info.kernelTrace
                                          if info.kernelTrace > 0 else 0.0)
        else:
            self.support_vectors_, self.dual_coef_, _ = model.support(info)
            self.intercept_ = np.zeros(info.nMachines)
        self.n_iter_ = self._iterations


def _file_parameters(model):
    """The model file's "parameters" object, which holds what mfModelInfo does not:
    the landmark count asked for, the seeds, the table of class weights. Only that flat
    object is parsed, not the vectors beside it."""
    found = re.search(rb'"parameters"\s*:\s*(\{[^{}]*\})', model.to_text())
    return json.loads(found.group(1))


def _landmark_settings(parameters):
    """MarginSVC's landmark parameters as a landmark model's file records them: the
    count asked for ("auto", "all" or m, which mfModelInfo does not carry, only the m
    taken) and the uniform choice's seed."""
    choice = parameters["landmark_choice"]
    return {"landmarks": parameters["landmarks"], "landmark_choice": choice,
            "random_state": parameters["seed"] if choice == "uniform" else None}


def _weight_settings(parameters, model, info, classes):
    """class_weight and probability as the file records them: the table's labels are
    matched to ``classes`` as the core matched them (numbers by value)."""
    settings = {"probability": bool(parameters.get("probability", False))}
    table = parameters.get("class_weight")
    if isinstance(table, list):
        names = model.class_names(info.nClasses)
        key = float if info.numericLabels else str
        at = {key(name): c for name, c in zip(names, classes)}
        table = {at[key(label)]: weight for label, weight in table}
    settings["class_weight"] = table
    return settings


def load_model(path):
    """The model file at ``path`` (written by ``save_model`` or by the command-line
    trainer) as a fitted estimator: a :class:`MarginLinearSVC` for the linear models
    of the linear and linearized solvers, a :class:`MarginSVC` for the kernel solver's
    models and the linear solvers' landmark (kernel) models.

    Its parameters (``get_params``) are the model's: C, solver, kernel, gamma (as
    resolved in training), degree, coef0, landmarks, landmark_choice, random_state (the
    uniform choice's seed, else the probability folds' seed, else None), rho, tol, gap,
    polish, max_iter, fit_intercept, class_weight ("balanced", or a dict of the classes
    the table named) and probability.
    ``classes_`` come from the model's class names: numbers for numeric labels
    (integers when all are integral), strings otherwise. Predictions are the model's,
    computed by the core, which applies the model's scaling when it was trained with
    one (the trainer's default), so they are the trainer's ``predict`` too. Refitting
    the estimator trains without scaling, as every fit here does.

    ValueError (with the core's message naming the field) for a file that is not a
    valid model, OSError for one that cannot be read."""
    model = _train.Model.load(path)
    info = model.info()
    classes = _classes_of(model, info)
    parameters = _file_parameters(model)
    weights = _weight_settings(parameters, model, info, classes)
    # random_state seeds the folds of probability; MarginSVC's seeds the uniform
    # landmarks as well, one number for both, so the landmarks' seed comes first.
    seed = parameters.get("probability_seed") if weights["probability"] else None
    rho = "auto" if info.autoRho else info.rho
    solver = {v: k for k, v in _train.SOLVERS.items()}[info.solver]
    if info.solver == _train.MF_SOLVER_KERNEL or info.kernelModel:
        kernel = {v: k for k, v in _train.KERNELS.items()}[info.kernel]
        landmarks = (_landmark_settings(parameters) if info.kernelModel
                     else {"random_state": None})
        if landmarks["random_state"] is None:
            landmarks["random_state"] = seed
        estimator = MarginSVC(C=info.C, kernel=kernel, gamma=info.gamma, degree=info.degree,
                              coef0=info.coef0, solver=solver, rho=rho, tol=info.tol,
                              max_iter=info.maxIter, **landmarks, **weights)
    else:
        estimator = MarginLinearSVC(C=info.C, solver=solver, rho=rho, tol=info.tol,
                                    gap=info.gap, polish=bool(info.polish), max_iter=info.maxIter,
                                    fit_intercept=bool(info.bias), random_state=seed, **weights)
    estimator.n_features_in_ = int(info.nFeatures)
    estimator._set_model(model, info, classes)
    return estimator
