"""The three solvers, with every argument checked before the library sees it.

Each function takes the solver's own arguments in the library's order (``lam`` stands
for ``lambda``), then the controls of its extended entry point as keywords, runs the
extended entry point (``linearadmmctl`` and so on) and returns ``(result, report)``:
the weight or coefficient vector as a new array, and a :class:`SolveReport`.

Checked in Python, raising ``ValueError`` (``TypeError`` for a non-numeric array):
shapes against the counts, finiteness of every array and scalar, labels of +1 and -1,
counts from 1 up to the library's limits (every work matrix of at most 2**31 - 1
elements), ``rho``, ``mu`` and ``tol`` in their ranges, and the controls. So the library
never refuses a call made through this module; a solve that runs out of memory raises
``MemoryError``. Finite arguments can still overflow the iterates (a value of 1e200 in
X): such a solve raises ``ValueError`` naming the data ("X or Dt: values too large:
...") instead of returning NaN weights and a state that would only be refused later,
as a ``warm_start``.

The library is called without the GIL held, so solves on several threads run in
parallel; a ``monitor`` callback takes the GIL for the length of its call only.
"""

from __future__ import annotations

import ctypes
import enum
from dataclasses import dataclass
from typing import Callable, Optional

import numpy as np

from . import _lib
from ._lib import INT32_MAX

__all__ = ["Status", "Progress", "SolveReport", "linearadmm", "lineariadmm", "kerneliadmm",
           "linear_state_length", "kernel_state_length"]

_INT64_MAX = 2**63 - 1


class Status(enum.IntEnum):
    """Why a solve ended (the library's LB_STATUS_… values)."""
    CONVERGED = 0
    UNCHANGED = 1
    MAX_ITER = 2
    STOPPED = 3
    REFUSED = 4
    NO_WORKSPACE = 5


@dataclass(frozen=True)
class Progress:
    """What a monitor sees: iterations so far and the stopping quantities (the linear
    solvers fill the residuals, the kernel solver change_ratio and tol; the others are
    NaN). ``last`` is True on the closing call."""
    iteration: int
    r_norm: float
    eps_pri: float
    s_norm: float
    eps_dual: float
    change_ratio: float
    tol: float
    last: bool


@dataclass(frozen=True)
class SolveReport:
    """How a solve ended: status, iterations run in this call, the final stopping
    quantities (NaN where the solver has none) and, when asked for with
    ``keep_state=True``, the final state to warm-start another solve from."""
    status: Status
    iterations: int
    r_norm: float
    eps_pri: float
    s_norm: float
    eps_dual: float
    change_ratio: float
    tol: float
    final_state: Optional[np.ndarray] = None

    @property
    def converged(self) -> bool:
        """True when the stopping rule held or an iteration changed nothing."""
        return self.status in (Status.CONVERGED, Status.UNCHANGED)


def linear_state_length(n_sample: int, n_feature: int) -> int:
    """Length of the linear solvers' state: w, slack, surplus, u and four norms."""
    return n_feature + 3 * n_sample + 4


def kernel_state_length(n_sample: int) -> int:
    """Length of the kernel solver's state: x, xPrev and u."""
    return 3 * n_sample


# ---- checks ---------------------------------------------------------------------------

def _real(value, what: str) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"{what} must be a real number, got {type(value).__name__}")
    number = float(value)
    if not np.isfinite(number):
        raise ValueError(f"{what} must be finite, got {number}")
    return number


def _positive(value, what: str) -> float:
    number = _real(value, what)
    if not number > 0.0:
        raise ValueError(f"{what} must be positive, got {number}")
    return number


def _integer(value, what: str, low: int, high: int) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{what} must be an integer, got {type(value).__name__}")
    number = int(value)
    if not low <= number <= high:
        raise ValueError(f"{what} must be from {low} to {high}, got {number}")
    return number


def _array(value, shape: tuple, what: str, order: str) -> np.ndarray:
    array = value if isinstance(value, np.ndarray) else np.asarray(value)
    if array.dtype.kind not in "biuf":
        raise TypeError(f"{what} must hold real numbers, got dtype {array.dtype}")
    if array.shape != shape:
        raise ValueError(f"{what} must have shape {shape}, got {array.shape}")
    array = np.require(array, dtype=np.float64, requirements=[order, "A"])
    if not np.isfinite(array).all():
        raise ValueError(f"{what} holds NaN or infinite values")
    return array


def _counts(X, what: str = "X") -> tuple[int, int]:
    shape = np.shape(X)
    if len(shape) != 2:
        raise ValueError(f"{what} must be a 2-D array, got {len(shape)}-D")
    n, p = shape
    if n < 1 or p < 1:
        raise ValueError(f"{what} must have at least one row and one column, got {shape}")
    if n > INT32_MAX or p > INT32_MAX or n * p > INT32_MAX:
        raise ValueError(f"{what} has {n} x {p} elements; the solvers' work matrices hold "
                         f"at most {INT32_MAX}")
    return n, p


def _labels(y, n: int) -> np.ndarray:
    labels = _array(y, (n,), "y", "C")
    if not np.all((labels == 1.0) | (labels == -1.0)):
        raise ValueError("y must hold the labels +1 and -1 only")
    return labels


def _sample_weight(sample_weight, n: int) -> Optional[np.ndarray]:
    # The library refuses a weight that is not positive and finite; refused here first.
    if sample_weight is None:
        return None
    weights = _array(sample_weight, (n,), "sample_weight", "C")
    if not np.all(weights > 0.0):
        raise ValueError("sample_weight must hold positive weights only")
    return weights


def _tol(tol, max_iter) -> float:
    value = _real(tol, "tol")
    if value < 0.0:
        raise ValueError(f"tol must not be negative, got {value}")
    if value == 0.0 and max_iter is None:
        raise ValueError("tol 0 can only be met by an exactly unchanged iterate: give "
                         "max_iter too")
    return value


# ---- controls and the call ----------------------------------------------------------

def _pointer(array: Optional[np.ndarray]):
    if array is None:
        return ctypes.POINTER(ctypes.c_double)()
    return array.ctypes.data_as(ctypes.POINTER(ctypes.c_double))


class _Controls:
    """lbSolverControl and lbSolverReport for one call, with the arrays and the
    monitor's ctypes callback kept alive for its length."""

    def __init__(self, state_length: int, max_iter, monitor, monitor_every, warm_start,
                 fresh_test, keep_state, center=None, center_weight=0.0,
                 sample_weight=None):
        control = _lib.SolverControl()
        control.size = ctypes.sizeof(_lib.SolverControl)
        if max_iter is not None:
            control.maxIter = _integer(max_iter, "max_iter", 1, _INT64_MAX)
        every = _integer(monitor_every, "monitor_every", 0, _INT64_MAX)
        self.monitor_error: Optional[BaseException] = None
        if monitor is not None:
            if not callable(monitor):
                raise TypeError("monitor must be callable")
            self._callback = _lib.MONITOR(self._trampoline(monitor))
            control.monitor = self._callback
            control.monitorEvery = every
        elif every:
            raise ValueError("monitor_every needs a monitor")
        self.warm_start = None
        if warm_start is not None:
            self.warm_start = _array(warm_start, (state_length,), "warm_start", "C")
            control.warmStart = _pointer(self.warm_start)
            control.freshTest = 1 if fresh_test else 0
        # Always asked for, so that finish can tell an overflowed solve from a sound one
        # (its result may still look finite when the rest of its state is not); reported
        # only when kept.
        self.keep_state = bool(keep_state)
        self.final_state = np.empty(state_length)
        control.finalState = _pointer(self.final_state)
        self.center = center
        if center is not None:
            control.center = _pointer(center)
            control.centerWeight = center_weight
        # sampleWeight belongs to the record's second version, which sizeof gives.
        self.sample_weight = sample_weight
        if sample_weight is not None:
            control.sampleWeight = _pointer(sample_weight)
        self.control = control
        self.report = _lib.SolverReport()
        self.report.size = ctypes.sizeof(_lib.SolverReport)

    def _trampoline(self, monitor):
        def call(progress_pointer, _params):
            if self.monitor_error is not None:
                return 1
            p = progress_pointer.contents
            progress = Progress(int(p.iteration), p.rNorm, p.epsPri, p.sNorm, p.epsDual,
                                p.changeRatio, p.tol, bool(p.last))
            try:
                return 1 if monitor(progress) else 0
            except BaseException as error:  # any exception, raised after the solve
                self.monitor_error = error
                return 1
        return call

    def args(self):
        return ctypes.byref(self.control), ctypes.byref(self.report)

    def finish(self, name: str, result: np.ndarray, data: str) -> SolveReport:
        """The report, or the exception of a solve that failed. data names the arguments
        whose values set the iterates' scale, for the message of an overflow."""
        if self.monitor_error is not None:
            error, self.monitor_error = self.monitor_error, None
            raise error
        r = self.report
        status = Status(r.status)
        if status == Status.NO_WORKSPACE:
            raise MemoryError(f"{name}: the solver could not obtain its workspace")
        if status == Status.REFUSED:
            raise RuntimeError(f"{name} refused arguments that passed the package's checks")
        if r.resultWritten and not (np.isfinite(result).all() and
                                    np.isfinite(self.final_state).all()):
            # Finite arguments whose products overflow: the solve went on with NaN and
            # infinities, and its result (or a later warm start from its state) would be
            # read as an answer.
            raise ValueError(f"{data}: values too large: {name} overflowed (its iterates hold "
                             "NaN or infinite values); scaling the data down, for example "
                             "standardising the features, helps")
        return SolveReport(status, int(r.iterations), r.rNorm, r.epsPri, r.sNorm, r.epsDual,
                           r.changeRatio, r.tol,
                           self.final_state if r.resultWritten and self.keep_state else None)


def _i32(value: int):
    return ctypes.byref(ctypes.c_int32(value))


def _f64(value: float):
    return ctypes.byref(ctypes.c_double(value))


# ---- the solvers ------------------------------------------------------------------

def linearadmm(X, y, Dt, update_matrix, lam: float = 1.0, rho: float = 1.0, mode: int = 1,
               tol: float = 1e-4, *, max_iter: Optional[int] = None,
               monitor: Optional[Callable[[Progress], bool]] = None, monitor_every: int = 0,
               warm_start=None, fresh_test: bool = False, keep_state: bool = False,
               sample_weight=None):
    """Linear SVM by scaled-form ADMM: ``linearadmmctl``.

    X (n x p), y (n labels +1/-1), Dt (p x n, the transpose of diag(y) X) and
    update_matrix (p x p, for example (Dt^T Dt + c I)^-1, which gives the ridge term
    (c rho / 2) |w|^2); lam is the library's guard (any finite non-zero value); mode 1
    or 2 (the same update). max_iter: None for no limit; a met limit gives the status
    MAX_ITER and the last iterate. monitor(progress) is called every monitor_every
    iterations (and once at the end) and stops the solve by returning True.
    warm_start: a state of linear_state_length(n, p) doubles; keep_state=True puts the
    final state in the report. sample_weight: None, or n positive finite weights c_i
    for the hinge term sum_i c_i max(0, 1 - margin_i) (all ones: the unweighted bits).
    Returns (w, report).
    """
    n, p = _counts(X)
    if p * p > INT32_MAX:
        raise ValueError(f"update_matrix would have {p * p} elements; at most {INT32_MAX}")
    X = _array(X, (n, p), "X", "F")
    y = _labels(y, n)
    Dt = _array(Dt, (p, n), "Dt", "F")
    update_matrix = _array(update_matrix, (p, p), "update_matrix", "F")
    lam = _real(lam, "lam")
    if lam == 0.0:
        raise ValueError("lam must not be zero")
    rho = _positive(rho, "rho")
    mode = _integer(mode, "mode", 1, 2)
    tol = _tol(tol, max_iter)
    sample_weight = _sample_weight(sample_weight, n)
    controls = _Controls(linear_state_length(n, p), max_iter, monitor, monitor_every,
                         warm_start, fresh_test, keep_state, sample_weight=sample_weight)
    result = np.empty(p)
    _lib.library().linearadmmctl(
        _i32(n), _i32(p), _pointer(X), _pointer(y), _pointer(Dt), _pointer(update_matrix),
        _f64(lam), _f64(rho), _i32(mode), _f64(tol), _pointer(result), *controls.args())
    return result, controls.finish("linearadmm", result, "X, Dt or update_matrix")


def lineariadmm(X, y, Dt, mu: float, lam: float, rho: float = 1.0, mode: int = 2,
                tol: float = 1e-4, *, max_iter: Optional[int] = None,
                monitor: Optional[Callable[[Progress], bool]] = None, monitor_every: int = 0,
                warm_start=None, fresh_test: bool = False, keep_state: bool = False,
                center=None, center_weight: float = 0.0, sample_weight=None):
    """Linear SVM without intercept by linearised ADMM: ``lineariadmmctl``.

    mode 2 minimises sum hinge + lam |w|^2 (lam > 0; mu at least rho times the largest
    eigenvalue of Dt Dt^T for convergence); mode 1 has no penalty and holds every
    weight at or above lam / mu. center (p doubles) with center_weight > 0 adds
    (center_weight / 2) |w - center|^2 in mode 2. Other arguments (sample_weight too)
    as linearadmm.
    Returns (w, report).
    """
    n, p = _counts(X)
    X = _array(X, (n, p), "X", "F")
    y = _labels(y, n)
    Dt = _array(Dt, (p, n), "Dt", "F")
    mu = _positive(mu, "mu")
    lam = _real(lam, "lam")
    mode = _integer(mode, "mode", 1, 2)
    if lam == 0.0 or (mode == 2 and lam < 0.0):
        raise ValueError(f"lam must be {'positive' if mode == 2 else 'non-zero'}, got {lam}")
    rho = _positive(rho, "rho")
    tol = _tol(tol, max_iter)
    center_weight = _real(center_weight, "center_weight")
    if center_weight < 0.0:
        raise ValueError(f"center_weight must not be negative, got {center_weight}")
    if center_weight > 0.0:
        if center is None or mode != 2:
            raise ValueError("center_weight needs a center, and mode 2")
        center = _array(center, (p,), "center", "C")
    else:
        center = None
    sample_weight = _sample_weight(sample_weight, n)
    controls = _Controls(linear_state_length(n, p), max_iter, monitor, monitor_every,
                         warm_start, fresh_test, keep_state, center, center_weight,
                         sample_weight)
    result = np.empty(p)
    _lib.library().lineariadmmctl(
        _i32(n), _i32(p), _pointer(X), _pointer(y), _pointer(Dt), _f64(mu), _f64(lam),
        _f64(rho), _i32(mode), _f64(tol), _pointer(result), *controls.args())
    return result, controls.finish("lineariadmm", result, "X or Dt")


def kerneliadmm(kernel, mu: float, lam: float, rho: float = 1.0, tol: float = 1e-4, *,
                max_iter: Optional[int] = None,
                monitor: Optional[Callable[[Progress], bool]] = None, monitor_every: int = 0,
                warm_start=None, fresh_test: bool = False, keep_state: bool = False,
                sample_weight=None):
    """Kernel SVM in dual form by linearised ADMM: ``kerneliadmmctl``.

    Minimises 1/2 x^T K x - sum x subject to x <= 1 / lam, for the n x n matrix K
    (labels folded in); mu should be at least the largest eigenvalue of K. The solve
    stops when sum |x - xPrev| / sum |x| is not above tol. warm_start: a state of
    kernel_state_length(n) doubles. sample_weight: None, or n positive finite weights
    c_i, which bound x[i] by c_i / lam instead. Returns (x, report).
    """
    shape = np.shape(kernel)
    if len(shape) != 2 or shape[0] != shape[1]:
        raise ValueError(f"kernel must be a square matrix, got shape {shape}")
    n = shape[0]
    if n < 1:
        raise ValueError("kernel must have at least one row")
    if n * n > INT32_MAX:
        raise ValueError(f"kernel has {n * n} elements; the solver's work matrix holds at "
                         f"most {INT32_MAX}")
    kernel = _array(kernel, (n, n), "kernel", "F")
    mu = _positive(mu, "mu")
    lam = _positive(lam, "lam")
    rho = _positive(rho, "rho")
    tol = _tol(tol, max_iter)
    sample_weight = _sample_weight(sample_weight, n)
    controls = _Controls(kernel_state_length(n), max_iter, monitor, monitor_every,
                         warm_start, fresh_test, keep_state, sample_weight=sample_weight)
    result = np.empty(n)
    _lib.library().kerneliadmmctl(
        _i32(n), _pointer(kernel), _f64(mu), _f64(lam), _f64(rho), _f64(tol),
        _pointer(result), *controls.args())
    return result, controls.finish("kerneliadmm", result, "kernel")
