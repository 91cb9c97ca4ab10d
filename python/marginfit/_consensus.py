"""Consensus training over shards in the training core (marginfit_train.h's "Consensus
training over shards"), through ctypes: a shard's preparation, round and parts of the
objective on the workers, the consensus step, objective and tightening on the driver.
Every formula is the core's; this module only moves arrays in and out. Statuses
become exceptions as in :mod:`marginfit._train`.
"""

from __future__ import annotations

import ctypes

import numpy as np
import scipy.sparse as sp

from . import _lib, _train, solvers, svm

__all__ = ["Shard", "ConsensusReport", "ConsensusPenalty", "consensus_rho", "consensus_step",
           "consensus_objective", "consensus_tighten", "Polish", "PolishStart", "PolishParts"]


class ShardInfo(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("bias", ctypes.c_int32),
                ("nSample", ctypes.c_int64), ("nFeatures", ctypes.c_int64),
                ("nColumns", ctypes.c_int64), ("nClasses", ctypes.c_int64),
                ("numericLabels", ctypes.c_int32), ("lambdaMax", ctypes.c_double)]


class ConsensusReport(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("met", ctypes.c_int32),
                ("rNorm", ctypes.c_double), ("epsPri", ctypes.c_double),
                ("sNorm", ctypes.c_double), ("epsDual", ctypes.c_double)]


_i32, _i64, _f64 = ctypes.c_int32, ctypes.c_int64, ctypes.c_double
_p = ctypes.POINTER
_vp, _cp = ctypes.c_void_p, ctypes.c_char_p
_pf = _p(_f64)
_doubles = _train._doubles

# name: (restype, argtypes), exactly as marginfit_train.h declares them.
_PROTOTYPES = {
    "mfShardCreate": (_i32, [_vp, _i32, _p(_vp)]),
    "mfShardFree": (None, [_vp]),
    "mfShardGetInfo": (_i32, [_vp, _p(ShardInfo)]),
    "mfShardClassName": (_cp, [_vp, _i64]),
    "mfShardGetFeatures": (_i32, [_vp, _pf]),
    "mfShardRound": (_i32, [_vp, _cp, _f64, _i64, _f64, _pf, _i64, _f64, _i32, _pf, _pf,
                            _p(_i32), _pf, _p(_i64)]),
    "mfShardEvaluate": (_i32, [_vp, _cp, _f64, _pf, _pf, _f64, _pf, _pf, _pf]),
    "mfConsensusRho": (_i32, [_f64, _i64, _pf]),
    "mfConsensusStep": (_i32, [_i64, _i64, _pf, _pf, _pf, _f64, _f64, _pf,
                               _p(ConsensusReport)]),
    "mfConsensusObjective": (_i32, [_i64, _i64, _pf, _pf, _pf, _pf, _f64, _pf, _pf, _pf]),
    "mfConsensusTighten": (_i32, [_f64, _f64, _p(_i32), _pf, _pf, _p(_i32)]),
    "mfConsensusPenaltyCreate": (_i32, [_i64, _i64, _f64, _p(_vp)]),
    "mfConsensusPenaltyFree": (None, [_vp]),
    "mfConsensusPenaltyGet": (_i32, [_vp, _pf, _p(_i32)]),
    "mfConsensusStepAdaptive": (_i32, [_vp, _pf, _pf, _pf, _f64, _pf, _p(ConsensusReport)]),
    "mfShardPolishStart": (_i32, [_vp, _cp, _f64, _pf, _f64, _i64, _p(_i64), _p(_i64), _pf, _pf,
                                  _pf]),
    "mfShardPolishEvaluate": (_i32, [_vp, _cp, _f64, _pf, _f64, _pf, _i64, _p(_i64), _pf, _i64,
                                     _pf, _pf, _pf, _p(_i64), _p(_i64), _pf, _pf, _pf]),
    "mfPolishCreate": (_i32, [_i64, _i64, _i64, _f64, _p(_vp)]),
    "mfPolishFree": (None, [_vp]),
    "mfPolishSetShardWeights": (_i32, [_vp, _i64, _i64, _pf]),
    "mfPolishAddShard": (_i32, [_vp, _i64, _i64, _p(_i64), _pf, _pf, _pf]),
    "mfPolishSolve": (_i32, [_vp, _pf]),
    "mfPolishShardFree": (_i32, [_vp, _i64, _i64, _p(_i64), _p(_i64), _pf]),
    "mfPolishCertify": (_i32, [_vp, _pf, _pf, _pf, _pf, _pf, _pf, _pf]),
    "mfPolishAddViolators": (_i32, [_vp, _p(_i64), _p(_i64), _p(_i64), _pf, _pf, _pf, _p(_i64)]),
}

_declared = None


def lib() -> ctypes.CDLL:
    """The training core with the consensus functions declared (once per process)."""
    global _declared
    library = _train.lib()
    if _declared is not library:
        missing = [name for name in _PROTOTYPES if not hasattr(library, name)]
        if missing:
            raise _lib.LibraryNotFoundError(
                f"{library._name} is a libmarginfit_train without consensus training: it "
                f"lacks {', '.join(missing)}")
        for name, (restype, argtypes) in _PROTOTYPES.items():
            fn = getattr(library, name)
            fn.restype = restype
            fn.argtypes = argtypes
        _declared = library
    return library


def _vector(values, length: int) -> np.ndarray:
    array = np.ascontiguousarray(values, dtype=np.float64)
    if array.shape != (length,):
        raise ValueError(f"expected {length} values, got shape {array.shape}")
    return array


class Shard:
    """A shard made by the core (mfShardCreate) from rows X (n x p), their labels and
    the bias flag. A dense X (any float64 array) makes a dense shard; a scipy.sparse X
    (any format) a sparse one from its canonical CSR (columns ascending within each
    row, repeated entries summed, as the estimators read it), whose rounds, evaluations
    and polish parts work on the stored values and give the dense shard's bits.

    It pickles as its rows with its labels, which make the same shard again, bit for
    bit, in whatever process unpickles it: a dense shard's rows read back from the core,
    a sparse one's CSR arrays, kept here for that (the core copies what it keeps, and
    reading a sparse shard back from the core would give it dense). The core's shard
    may serve several threads at once.

    weights: None, or one positive weight per row, by which the core multiplies the
    row's C in every round, evaluation and polish call (mfDataSetSampleWeights); they
    travel with the rows."""

    def __init__(self, X, labels, bias: bool, weights=None):
        labels = np.asarray(labels)
        self.handle = None
        self.labels = labels
        self.weights = None if weights is None else np.ascontiguousarray(weights, np.float64)
        self.classes = np.unique(labels)
        self._csr = None
        if sp.issparse(X):
            # tocsr and astype return X itself when nothing is to convert, so _view
            # sums duplicates on a copy rather than in the caller's arrays.
            rows = X.tocsr().astype(np.float64, copy=False)
            data = svm._view(rows, X)
            row_start, column, value = data._arrays
            self._csr = (rows.shape, row_start, column, value)
        else:
            X = np.asarray(X, dtype=np.float64)
            if not (X.flags.c_contiguous or X.flags.f_contiguous):
                X = np.asfortranarray(X)
            data = _train.Data(X)
        handle = ctypes.c_void_p()
        with data:
            self.numeric = data.set_labels_of(labels)
            if self.weights is not None:
                data.set_sample_weights(self.weights)
            _train.check(lib().mfShardCreate(data.handle, 1 if bias else 0, ctypes.byref(handle)))
        self.handle, self._free = handle, lib().mfShardFree
        info = ShardInfo(size=ctypes.sizeof(ShardInfo))
        _train.check(lib().mfShardGetInfo(self.handle, ctypes.byref(info)))
        self.n, self.p, self.P = info.nSample, info.nFeatures, info.nColumns
        self.bias = bool(info.bias)
        if info.nClasses != self.classes.shape[0]:
            raise _train.classes_differ(info.nClasses, self.classes)

    @property
    def sparse(self) -> bool:
        return self._csr is not None

    def features(self):
        """The rows the shard was made from: n x p column-major for a dense shard, the
        canonical CSR matrix for a sparse one."""
        if self.sparse:
            shape, row_start, column, value = self._csr
            return sp.csr_matrix((value, column, row_start), shape=shape)
        X = np.empty((self.n, self.p), order="F")
        _train.check(lib().mfShardGetFeatures(self.handle, _doubles(X)))
        return X

    def __reduce__(self):
        return Shard, (self.features(), self.labels, self.bias, self.weights)

    def __del__(self):
        handle, self.handle = getattr(self, "handle", None), None
        if handle:
            self._free(handle)

    def _name(self, positive) -> bytes:
        """The positive class as the core names it: a number by its value, else the
        text the labels were given as."""
        if self.numeric:
            return repr(float(positive)).encode()
        return str(positive).encode("utf-8")

    def state_length(self) -> int:
        return solvers.linear_state_length(self.n, self.P)

    def round(self, positive, C: float, n_shards: int, rho: float, center, inner_iter: int,
              inner_tol: float, previous):
        """mfShardRound from previous = (state, inner rho, rho changes), or None for the
        first round; previous is not changed. Returns (state, inner rho, rho changes, w,
        iterations)."""
        center = _vector(center, self.P)
        state = np.empty(self.state_length())
        inner_rho, changes = _f64(0.0), _i32(0)
        warm = previous is not None
        if warm:
            state[:] = previous[0]
            inner_rho.value, changes.value = previous[1], previous[2]
        w = np.empty(self.P)
        iterations = _i64(0)
        _train.check(lib().mfShardRound(
            self.handle, self._name(positive), C, n_shards, rho, _doubles(center), inner_iter,
            inner_tol, 1 if warm else 0, _doubles(state), ctypes.byref(inner_rho),
            ctypes.byref(changes), _doubles(w), ctypes.byref(iterations)))
        return state, inner_rho.value, changes.value, w, iterations.value

    def evaluate(self, positive, C: float, z, state: np.ndarray, inner_rho: float):
        """mfShardEvaluate: (hinge sum at z, sum of the dual estimates, v (P))."""
        z = _vector(z, self.P)
        state = _vector(state, self.state_length())
        hinge, alpha_sum = _f64(0.0), _f64(0.0)
        v = np.empty(self.P)
        _train.check(lib().mfShardEvaluate(
            self.handle, self._name(positive), C, _doubles(z), _doubles(state), inner_rho,
            ctypes.byref(hinge), ctypes.byref(alpha_sum), _doubles(v)))
        return hinge.value, alpha_sum.value, v

    def polish_start(self, positive, C: float, state: np.ndarray, inner_rho: float):
        """mfShardPolishStart: a PolishStart (free indices, their rows and estimates,
        base)."""
        state = _vector(state, self.state_length())
        count = _i64(0)
        base = np.empty(self.P)
        call = lib().mfShardPolishStart
        _train.check(call(self.handle, self._name(positive), C, _doubles(state), inner_rho, 0,
                          ctypes.byref(count), None, None, None, _doubles(base)))
        k = count.value
        indices, rows, alpha = np.empty(k, np.int64), np.empty((k, self.P)), np.empty(k)
        _train.check(call(self.handle, self._name(positive), C, _doubles(state), inner_rho, k,
                          ctypes.byref(count), _int64s(indices), _doubles(rows), _doubles(alpha),
                          _doubles(base)))
        return PolishStart(indices, rows, alpha, base)

    def polish_evaluate(self, positive, C: float, state: np.ndarray, inner_rho: float, w,
                        free, alpha, max_violators: int):
        """mfShardPolishEvaluate at w with the driver's alphas of this shard's free
        samples: a PolishParts."""
        state = _vector(state, self.state_length())
        w = _vector(w, self.P)
        free = np.ascontiguousarray(free, dtype=np.int64)
        alpha = _vector(alpha, free.shape[0])
        sums, v, implied = np.empty(3), np.empty(self.P), np.empty(self.P)
        total = _i64(0)

        def evaluate(m):
            found = np.empty(m, np.int64), np.empty(m), np.empty(m), np.empty((m, self.P))
            violators, violation, bound, rows = found
            _train.check(lib().mfShardPolishEvaluate(
                self.handle, self._name(positive), C, _doubles(state), inner_rho, _doubles(w),
                free.shape[0], _int64s(free), _doubles(alpha), m, _doubles(sums), _doubles(v),
                _doubles(implied), ctypes.byref(total), _int64s(violators),
                _doubles(violation), _doubles(bound), _doubles(rows)))
            return found

        # Counted first, then fetched: room for max_violators rows of P values each
        # would be the size of the dense shard (or beyond) when the shard is wide, and
        # the same call again gives the same bits.
        found = evaluate(0)
        k = min(total.value, max_violators)
        if k > 0:
            found = evaluate(k)
        return PolishParts(sums, v, implied, total.value, *found)


def _int64s(a: np.ndarray):
    return a.ctypes.data_as(_p(_i64))


class PolishStart:
    """A shard's start of the polish: its free samples and the base of its bound ones."""

    def __init__(self, indices, rows, alpha, base):
        self.indices, self.rows, self.alpha, self.base = indices, rows, alpha, base


class PolishParts:
    """A shard's parts of a polished certificate and its most violated samples."""

    def __init__(self, sums, v, implied, total, violators, violation, bound, rows):
        self.sums, self.v, self.implied, self.total = sums, v, implied, total
        self.violators, self.violation, self.bound, self.rows = violators, violation, bound, rows


class Polish:
    """The driver's polish of one consensus machine (mfPolish*): the gathered free
    samples, the solve, the certificate and the violators."""

    def __init__(self, n_shards: int, P: int, n_samples: int, C: float):
        handle = _vp()
        _train.check(lib().mfPolishCreate(n_shards, P, n_samples, C, ctypes.byref(handle)))
        self.handle, self._free, self.N, self.P = handle, lib().mfPolishFree, n_shards, P

    def __del__(self):
        handle, self.handle = getattr(self, "handle", None), None
        if handle:
            self._free(handle)

    def set_shard_weights(self, shard: int, weights) -> None:
        """The sample weights of a weighted shard's samples: the bounds C c_i of its
        free samples in the driver's solve."""
        weights = np.ascontiguousarray(weights, dtype=np.float64)
        _train.check(lib().mfPolishSetShardWeights(self.handle, shard, weights.shape[0],
                                                   _doubles(weights)))

    def add_shard(self, shard: int, start: PolishStart) -> None:
        k = start.indices.shape[0]
        _train.check(lib().mfPolishAddShard(
            self.handle, shard, k, _int64s(np.ascontiguousarray(start.indices, np.int64)),
            _doubles(_rows(start.rows, k, self.P)), _doubles(_vector(start.alpha, k)),
            _doubles(_vector(start.base, self.P))))

    def solve(self) -> np.ndarray:
        w = np.empty(self.P)
        _train.check(lib().mfPolishSolve(self.handle, _doubles(w)))
        return w

    def shard_free(self, shard: int):
        """(indices, alphas) of the shard's free samples after the last solve."""
        count = _i64(0)
        call = lib().mfPolishShardFree
        _train.check(call(self.handle, shard, 0, ctypes.byref(count), None, None))
        indices, alpha = np.empty(count.value, np.int64), np.empty(count.value)
        _train.check(call(self.handle, shard, count.value, ctypes.byref(count), _int64s(indices),
                          _doubles(alpha)))
        return indices, alpha

    def certify(self, parts, w):
        """(objective, dual, gap) of w from every shard's PolishParts in shard order."""
        sums = np.ascontiguousarray([p.sums for p in parts], dtype=np.float64)
        v = np.ascontiguousarray([p.v for p in parts], dtype=np.float64)
        implied = np.ascontiguousarray([p.implied for p in parts], dtype=np.float64)
        objective, dual, gap = _f64(0.0), _f64(0.0), _f64(0.0)
        _train.check(lib().mfPolishCertify(self.handle, _doubles(sums), _doubles(v),
                                           _doubles(implied), _doubles(_vector(w, self.P)),
                                           ctypes.byref(objective), ctypes.byref(dual),
                                           ctypes.byref(gap)))
        return objective.value, dual.value, gap.value

    def add_violators(self, parts) -> int:
        counts = np.array([p.violators.shape[0] for p in parts], dtype=np.int64)
        totals = np.array([p.total for p in parts], dtype=np.int64)
        violators = np.ascontiguousarray(np.concatenate([p.violators for p in parts]), np.int64)
        violation = np.ascontiguousarray(np.concatenate([p.violation for p in parts]))
        bound = np.ascontiguousarray(np.concatenate([p.bound for p in parts]))
        rows = np.ascontiguousarray(np.concatenate([p.rows.reshape(-1, self.P) for p in parts]))
        added = _i64(0)
        _train.check(lib().mfPolishAddViolators(self.handle, _int64s(counts), _int64s(totals),
                                                _int64s(violators), _doubles(violation),
                                                _doubles(bound), _doubles(rows), ctypes.byref(added)))
        return added.value


def _rows(rows, k: int, P: int) -> np.ndarray:
    rows = np.ascontiguousarray(rows, dtype=np.float64).reshape(k, P)
    return rows


def consensus_rho(C: float, n_shards: int) -> float:
    """The consensus penalty rho "auto" for C and N shards."""
    rho = _f64(0.0)
    _train.check(lib().mfConsensusRho(C, n_shards, ctypes.byref(rho)))
    return rho.value


def consensus_step(W: np.ndarray, U: np.ndarray, z: np.ndarray, rho: float, tol: float,
                   centers: np.ndarray) -> ConsensusReport:
    """mfConsensusStep in place: U, z (z_prev on entry) and centers (N x P, C-contiguous
    float64) are updated from W."""
    N, P = W.shape
    for name, array, shape in (("W", W, (N, P)), ("U", U, (N, P)), ("z", z, (P,)),
                               ("centers", centers, (N, P))):
        if array.dtype != np.float64 or not array.flags.c_contiguous or array.shape != shape:
            raise ValueError(f"{name} must be C-contiguous float64 of shape {shape}")
    report = ConsensusReport(size=ctypes.sizeof(ConsensusReport))
    _train.check(lib().mfConsensusStep(N, P, _doubles(W), _doubles(U), _doubles(z), rho, tol,
                                       _doubles(centers), ctypes.byref(report)))
    return report


def _check_step_arrays(W, U, z, centers):
    N, P = W.shape
    for name, array, shape in (("W", W, (N, P)), ("U", U, (N, P)), ("z", z, (P,)),
                               ("centers", centers, (N, P))):
        if array.dtype != np.float64 or not array.flags.c_contiguous or array.shape != shape:
            raise ValueError(f"{name} must be C-contiguous float64 of shape {shape}")


class ConsensusPenalty:
    """The core's adaptive consensus penalties (mfConsensusPenalty*): one rho_i per
    shard, adapted by the core in each step from the shards' own curvature estimates."""

    def __init__(self, n_shards: int, P: int, rho: float):
        handle = _vp()
        _train.check(lib().mfConsensusPenaltyCreate(n_shards, P, rho, ctypes.byref(handle)))
        self.handle, self._free, self.N, self.P = handle, lib().mfConsensusPenaltyFree, n_shards, P

    def __del__(self):
        handle, self.handle = getattr(self, "handle", None), None
        if handle:
            self._free(handle)

    def rho(self) -> np.ndarray:
        """Each shard's rho_i for its next round."""
        rho = np.empty(self.N)
        _train.check(lib().mfConsensusPenaltyGet(self.handle, _doubles(rho), None))
        return rho

    def changes(self) -> np.ndarray:
        rho, changes = np.empty(self.N), np.empty(self.N, np.int32)
        _train.check(lib().mfConsensusPenaltyGet(self.handle, _doubles(rho),
                                                 changes.ctypes.data_as(_p(_i32))))
        return changes

    def step(self, W: np.ndarray, U: np.ndarray, z: np.ndarray, tol: float,
             centers: np.ndarray) -> ConsensusReport:
        """mfConsensusStepAdaptive in place on U, z and centers, as consensus_step."""
        if W.shape != (self.N, self.P):
            raise ValueError(f"W must have shape {(self.N, self.P)}, got {W.shape}")
        _check_step_arrays(W, U, z, centers)
        report = ConsensusReport(size=ctypes.sizeof(ConsensusReport))
        _train.check(lib().mfConsensusStepAdaptive(self.handle, _doubles(W), _doubles(U),
                                                   _doubles(z), tol, _doubles(centers),
                                                   ctypes.byref(report)))
        return report


def consensus_objective(parts, z: np.ndarray, C: float):
    """mfConsensusObjective from the shards' (hinge, alpha sum, v) in shard order:
    (objective, dual, gap)."""
    P = z.shape[0]
    hinge = np.ascontiguousarray([h for h, _, _ in parts], dtype=np.float64)
    alpha_sum = np.ascontiguousarray([a for _, a, _ in parts], dtype=np.float64)
    v = np.ascontiguousarray(np.vstack([part for _, _, part in parts]), dtype=np.float64)
    z = _vector(z, P)
    objective, dual, gap = _f64(), _f64(), _f64()
    _train.check(lib().mfConsensusObjective(len(parts), P, _doubles(hinge), _doubles(alpha_sum),
                                            _doubles(v), _doubles(z), C, ctypes.byref(objective),
                                            ctypes.byref(dual), ctypes.byref(gap)))
    return objective.value, dual.value, gap.value


def consensus_tighten(gap: float, target: float, tightenings: int, tol: float,
                      inner_tol: float):
    """mfConsensusTighten: (done, tightenings, tol, inner tol)."""
    count, t, inner, done = _i32(tightenings), _f64(tol), _f64(inner_tol), _i32(0)
    _train.check(lib().mfConsensusTighten(gap, target, ctypes.byref(count), ctypes.byref(t),
                                          ctypes.byref(inner), ctypes.byref(done)))
    return bool(done.value), count.value, t.value, inner.value
