"""Linear SVMs trained across machines: consensus ADMM on Dask.

The data is split in shards by rows; each shard lives on a Dask worker with its
prepared problem and its solver state, and only weight vectors travel between the
driver and the workers. The whole problem is the one :class:`marginfit.svm.MarginLinearSVC`
solves, 1/2 |w|^2 + C sum hinge, or divided by C,

    sum over shards i of ( sum hinge_i(w) + (lambda / N) |w|^2 ),   lambda = 1 / (2 C),

over N shards, written with one copy w_i of the weights per shard and the constraint
w_i = z (consensus ADMM in scaled form, with penalty rho). One round:

1. every shard runs ``lineariadmm`` in mode 2 on its own rows with ``lambda / N``, the
   centre z - u_i and the centre weight rho (``center`` and ``center_weight`` of
   :func:`marginfit.solvers.lineariadmm`), warm-started from its final state of the
   previous round, for at most ``inner_iter`` iterations (fewer when its own rule
   holds at ``inner_tol``, tol / 100 by default); its own rho follows the
   package's schedule (doubled or halved when its residuals are out of balance);
2. the driver forms z = mean over shards of (w_i + u_i), then u_i <- u_i + w_i - z;
3. the stopping rule holds when the consensus residuals r = |(w_i - z)_i| and
   s = rho sqrt(N) |z - z_prev| are within their tolerances, absolute and relative
   like the solvers' own rule (eps_pri = sqrt(N P) tol + tol max(|(w_i)_i|, sqrt(N) |z|),
   eps_dual = sqrt(N P) tol + tol rho |(u_i)_i|). Then, as in the package, the
   relative duality gap decides: at most ``gap`` ends the fit, otherwise
   both tolerances are divided by 10 (at most 6 times) and the rounds go on. The gap
   is (P - D) / D with P the objective at z and D the dual bound of the estimate
   alpha = C min(max(-rho_i u_i, 0), 1) that the shards' solvers hold.

Every number of this is computed by the training core (libmarginfit_train.so, the
consensus functions of marginfit_train.h): the shard's preparation, its round and its
parts of the objective on the workers, the step between rounds, the objective and the
tightening on the driver. This module ships shards and vectors and keeps the rounds
going; each worker needs the package and both libraries.

``rho="auto"`` is fixed at 16 lambda / N = 8 / (C N), a number fixed at that number.
``rho="adaptive"``: the core's adaptive penalties (mfConsensusStepAdaptive), one rho_i
per shard from 8 / (C N), each moved by factors of two from its shard's own curvature
estimates (at most 16 changes a shard, u_i rescaled exactly). Its rounds get closer
than the fixed one's on heavy-tailed data, but the polish decides: from its first
checkpoint (round 25) it certifies, with either penalty, every problem measured
(unscaled, heavy-tailed and spread-scale data on 2 and 4 shards, breast cancer
standardised at C = 1 and 10 on 2, 4 and 8 shards), so the fixed one stays the default.

A fit that meets max_iter without weights certified by the polish warns
(ConvergenceWarning) with the residuals and the gap it reached.
"""

from __future__ import annotations

import collections
import contextlib
import dataclasses
import logging
import math
import numbers
import os
import threading
import time
import uuid
import warnings
from dataclasses import dataclass
from typing import Callable, Optional, Sequence

import numpy as np
import scipy.sparse as sp
from sklearn.base import BaseEstimator
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model._base import LinearClassifierMixin
from sklearn.utils.class_weight import compute_class_weight
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import _check_sample_weight, check_array, check_is_fitted

from . import _consensus

__all__ = ["fit", "ConsensusResult", "RoundRecord", "DistributedLinearSVC"]

logger = logging.getLogger(__name__)
logger.addHandler(logging.NullHandler())

INNER_ITER = "auto"      # lineariadmm iterations per shard and round: _inner_iterations
INNER_ITER_MOST = 10     # the most of "auto", run when a round trip dwarfs them
INNER_ITER_LEAST = 2     # the least of "auto", run when the shards' work dwarfs a round trip
# Row-column products of one inner iteration that cost as much as one round trip: a
# round trip on a local cluster took about 30 ms, an inner iteration about 1.5 ns a
# row-column product (25 000 x 51 shards, 1.9 ms), measured on the synthetic problem.
ROUND_TRIP_PRODUCTS = 20_000_000
INNER_TOL_FACTOR = 0.01  # the shards' tolerance against the consensus tolerance


# ---- records ----------------------------------------------------------------------------

@dataclass(frozen=True)
class RoundRecord:
    """One consensus round: primal residual and its tolerance, dual residual and its
    tolerance, the consensus penalty rho of the round (the shards' mean), the shards' solver
    iterations in the round (summed) and the seconds since the fit began."""
    round: int
    r_norm: float
    eps_pri: float
    s_norm: float
    eps_dual: float
    rho: float
    inner_iterations: int
    elapsed: float


@dataclass(frozen=True)
class ConsensusResult:
    """A binary consensus fit. ``coef`` holds the feature weights and ``intercept`` the
    bias weight (0 without ``fit_intercept``); the decision value of x is
    coef . x + intercept and positive values predict ``classes[1]``. ``objective`` is
    1/2 |w|^2 + C sum hinge over every shard at the final weights and ``gap`` the
    relative duality gap against the dual estimate the shards' solvers hold."""
    coef: np.ndarray
    intercept: float
    classes: np.ndarray
    n_rounds: int
    converged: bool
    history: tuple
    objective: float
    gap: float
    rho: float
    n_shards: int
    polished: bool = False


# ---- work done on the workers --------------------------------------------------------
# Plain module-level functions, so workers import them by name; none of them mutates
# its arguments, so Dask may run any of them again and get the same result.
#
# A shard's solver state (its weights, slacks, surpluses and duals: three values a
# sample) stays on the worker that holds the shard, in the worker's process, so a
# round is one task a shard that takes a centre and gives back P weights and an
# iteration count. A task that finds no state where it runs (its worker was lost and
# the shard rebuilt elsewhere, or the shard moved) raises _StateLost, and the driver
# sends it again with the shard's lineage, every centre and setting of its rounds so
# far, from which it runs those rounds again: the same bits, since a round is a
# function of its inputs alone.

@dataclass(frozen=True)
class _StateRef:
    """Names a shard's state after a round: the machine's token, the shard, the round
    (0: before the first)."""
    token: str
    shard: int
    round: int


class _StateLost(LookupError):
    """The worker holds no state for the round named: the task must be sent again with
    its lineage."""

    def __init__(self, shard: int, round: int):
        super().__init__(f"shard {shard}: no state of round {round} on this worker")
        self.shard, self.round = shard, round

    def __reduce__(self):
        return _StateLost, (self.shard, self.round)


_KEPT_ROUNDS = 2  # a round's state and the one before it, from which a rerun starts
_KEPT_MACHINES = 256  # machines whose states a worker keeps (a failed fit's are dropped last)

# (machine token, shard) -> {round: (state, inner rho, rho changes)}, in this worker
# process, most recently used last. Kept apart from the shard's object, which Dask may
# spill to disk and read back as a new object; a machine's states are dropped at the end
# of its fit (_forget_states).
_STATES: "collections.OrderedDict" = collections.OrderedDict()
_STATES_LOCK = threading.Lock()


def _states_of(ref: _StateRef) -> dict:
    key = (ref.token, ref.shard)
    with _STATES_LOCK:
        states = _STATES.get(key)
        if states is None:
            states = _STATES[key] = {}
            tokens = {token for token, _ in _STATES}
            if len(tokens) > _KEPT_MACHINES:
                oldest = next(iter(_STATES))[0]
                for stale in [k for k in _STATES if k[0] == oldest]:
                    del _STATES[stale]
        else:
            _STATES.move_to_end(key)
        return states


def _forget_states(tokens) -> None:
    """Drops the states of the machines named (run on every worker at the end of a fit)."""
    tokens = set(tokens)
    with _STATES_LOCK:
        for key in [k for k in _STATES if k[0] in tokens]:
            del _STATES[key]


def _keep(ref: _StateRef, carried) -> None:
    states = _states_of(ref)
    states[ref.round] = carried
    for old in [r for r in states if r <= ref.round - _KEPT_ROUNDS]:
        del states[old]


def _state(base: _consensus.Shard, ref: _StateRef, positive, C: float, n_shards: int,
           history):
    """The carried state (state, inner rho, rho changes) of ref, None for round 0; run
    again from the lineage (the (centre, rho, inner_iter, inner_tol) of each round) when
    this worker does not hold it."""
    if ref.round == 0:
        return None
    states = _states_of(ref)
    if ref.round in states:
        return states[ref.round]
    if history is None:
        raise _StateLost(ref.shard, ref.round)
    carried = None
    for number, (center, rho, inner_iter, inner_tol) in enumerate(history[:ref.round], 1):
        carried = base.round(positive, C, n_shards, rho, center, inner_iter, inner_tol,
                             carried)[:3]
        _keep(_StateRef(ref.token, ref.shard, number), carried)
    return carried


def _shard_bytes(base: _consensus.Shard) -> int:
    """What a shard holds: its rows in the core (n x P values, or the CSR arrays, kept
    here too), labels and weights. Told to Dask (sizeof): taken for a handle of a few
    dozen bytes, a shard looks free to move, and Dask's work stealing moves round tasks
    to idle workers, each move copying the shard and running its rounds again from the
    lineage, since its state stays behind."""
    if base.sparse:
        _, row_start, column, value = base._csr
        rows = 2 * (row_start.nbytes + column.nbytes + value.nbytes)
    else:
        rows = 8 * base.n * base.P
    return rows + base.labels.nbytes + (0 if base.weights is None else base.weights.nbytes)


try:
    from dask.sizeof import sizeof as _sizeof
    _sizeof.register(_consensus.Shard)(_shard_bytes)
except ImportError:  # pragma: no cover - distributed depends on dask
    pass


def _shard_base(shard, bias: bool) -> _consensus.Shard:
    """The core's shard of (X_i, y_i) or (X_i, y_i, c_i): Z with its bias column and
    lmax(Z^T Z). Sparse rows (any scipy.sparse format) make a sparse shard, in memory
    that follows their stored values. c_i, each sample's weight times its class's,
    multiplies its C; samples of weight 0 are left out here, since a core shard keeps
    every sample it is given."""
    X, labels, *factors = shard
    # Either order: the core copies the rows into its own layout, so a C-ordered chunk
    # is not copied once more on the way.
    X = check_array(X, accept_sparse="csr", dtype=np.float64)
    labels = np.asarray(labels)
    if labels.ndim != 1 or labels.shape[0] != X.shape[0]:
        raise ValueError(f"y has shape {labels.shape}, X has {X.shape[0]} rows")
    weights = None
    if factors:
        weights = np.asarray(factors[0], dtype=np.float64)
        kept = weights > 0
        if not kept.any():
            raise ValueError("the shard has no sample of positive weight")
        if not kept.all():
            X, labels, weights = X[kept], labels[kept], weights[kept]
    return _consensus.Shard(X, labels, bias, weights)


def _shard_describe(base: _consensus.Shard):
    return (base.n, base.P), base.classes, base.numeric, base.weights


def _shard_round(base: _consensus.Shard, ref: _StateRef, center: np.ndarray, rho: float, *,
                 positive, C: float, n_shards: int, inner_iter: int, inner_tol: float,
                 history=None):
    """Round ref.round of one shard (mfShardRound), warm-started from the state of the
    round before, which it keeps on the worker: (w, iterations)."""
    previous = _state(base, dataclasses.replace(ref, round=ref.round - 1), positive, C,
                      n_shards, history)
    state, inner_rho, changes, w, iterations = base.round(
        positive, C, n_shards, rho, center, inner_iter, inner_tol, previous)
    _keep(ref, (state, inner_rho, changes))
    return w, iterations


def _shard_evaluate(base: _consensus.Shard, ref: _StateRef, z: np.ndarray, *, positive,
                    C: float, n_shards: int, history=None):
    """The shard's share of the primal objective at z (its hinge sum) and of the dual
    bound, from alpha_i = C min(max(-rho u_i, 0), 1): sum alpha and Dt alpha."""
    state, inner_rho, _ = _state(base, ref, positive, C, n_shards, history)
    return base.evaluate(positive, C, z, state, inner_rho)


def _shard_polish_start(base: _consensus.Shard, ref: _StateRef, *, positive, C: float,
                        n_shards: int, history=None):
    """The shard's free samples and the base of its bound ones (mfShardPolishStart)."""
    state, inner_rho, _ = _state(base, ref, positive, C, n_shards, history)
    return base.polish_start(positive, C, state, inner_rho)


def _shard_polish_evaluate(base: _consensus.Shard, ref: _StateRef, w: np.ndarray,
                           free: np.ndarray, alpha: np.ndarray, *, positive, C: float,
                           max_violators: int, n_shards: int, history=None):
    """The shard's parts of w's certificate and its most violated samples
    (mfShardPolishEvaluate)."""
    state, inner_rho, _ = _state(base, ref, positive, C, n_shards, history)
    return base.polish_evaluate(positive, C, state, inner_rho, w, free, alpha, max_violators)


# ---- the driver -------------------------------------------------------------------------

def _collect(client, futures: Sequence, what: str) -> list:
    """The results of one future per shard, in shard order. When tasks failed, the
    first shard (by index) whose task failed raises its own exception, with
    shard_index set and a note."""
    futures = list(futures)
    try:
        return client.gather(futures)
    except Exception:
        for index, future in enumerate(futures):
            try:
                future.result()
            except Exception as error:
                try:
                    error.shard_index = index
                except AttributeError:
                    pass
                if hasattr(error, "add_note"):
                    error.add_note(f"marginfit.distributed: raised for shard {index} ({what})")
                raise error from None
        raise


class _Lineage:
    """One machine's shard tasks and what rebuilds their states: the centre, rho,
    inner_iter and inner_tol each shard's rounds ran with (P values a shard and round,
    kept on the driver), sent along only with a task that found its state lost."""

    def __init__(self, client, bases, positive, C: float):
        self.client, self.bases, self.positive, self.C = client, bases, positive, C
        self.N = len(bases)
        self.token = uuid.uuid4().hex
        self.round = 0
        self.history = [[] for _ in bases]
        self.replays = 0  # tasks sent again with their lineage

    def ref(self, shard: int, number: Optional[int] = None) -> _StateRef:
        return _StateRef(self.token, shard, self.round if number is None else number)

    def submit(self, fn, per_shard, **kwargs):
        """One task of fn(base, ref, *per_shard[i], **kwargs) a shard, at the current
        round: a batch for collect."""
        kwargs.update(positive=self.positive, C=self.C, n_shards=self.N)
        calls = [(fn, i, self.round, tuple(args), kwargs) for i, args in enumerate(per_shard)]
        columns = list(zip(*per_shard)) if per_shard and per_shard[0] else []
        # One map: one message to the scheduler for the batch, not one a shard.
        with _tasks_carry_data():
            futures = self.client.map(fn, self.bases, [self.ref(i) for i in range(self.N)],
                                      *[list(column) for column in columns], pure=False,
                                      **kwargs)
        return calls, futures

    def submit_round(self, centers, rhos, inner_iter: int, inner_tol: float):
        self.round += 1
        for i, history in enumerate(self.history):
            history.append((centers[i], float(rhos[i]), inner_iter, inner_tol))
        return self.submit(_shard_round, [(centers[i], float(rhos[i])) for i in range(self.N)],
                           inner_iter=inner_iter, inner_tol=inner_tol)

    def collect(self, batch, what: str) -> list:
        """The batch's results in shard order; a task that lost its state is sent again
        with its lineage (at most once a shard and batch)."""
        calls, futures = batch
        replayed = set()
        while True:
            try:
                return _collect(self.client, futures, what)
            except _StateLost as lost:
                if lost.shard in replayed:
                    raise
                replayed.add(lost.shard)
                self.replays += 1
                fn, i, number, args, kwargs = calls[lost.shard]
                logger.debug("%s: shard %d held no state of round %d where it ran; running "
                             "its rounds again from their lineage", what, i, lost.round)
                needed = number - 1 if fn is _shard_round else number
                with _tasks_carry_data():
                    futures[i] = self.client.submit(
                        fn, self.bases[i], self.ref(i, number), *args, pure=False,
                        key=f"{fn.__name__}-replay-{uuid.uuid4().hex}",
                        history=self.history[i][:needed], **kwargs)

    def map(self, fn, per_shard, what: str, **kwargs) -> list:
        return self.collect(self.submit(fn, per_shard, **kwargs), what)


@contextlib.contextmanager
def _client_for(client):
    """The client to run on: the one given, a client connected to the address given,
    the current client (``Client.as_current()``, else the default one), or a LocalCluster
    of one process per core started for the fit and closed after it."""
    import distributed

    if isinstance(client, distributed.Client):
        yield client
        return
    if isinstance(client, str):
        with distributed.Client(client, set_as_default=False) as connected:
            yield connected
        return
    if client is not None:
        raise TypeError(f"client must be a distributed.Client, a scheduler address or None, "
                        f"got {type(client).__name__}")
    try:
        current = distributed.Client.current(allow_global=True)
    except ValueError:
        current = None
    if current is not None:
        yield current
        return
    with distributed.LocalCluster(n_workers=os.cpu_count() or 1, threads_per_worker=1,
                                  processes=True, host="127.0.0.1",
                                  dashboard_address="127.0.0.1:0",
                                  silence_logs=logging.ERROR) as cluster, \
            distributed.Client(cluster, set_as_default=False) as local:
        yield local


def _worker_slots(client) -> list:
    """One worker address per thread, workers in address order: where the shards of a
    numpy array are placed first (round robin)."""
    workers = client.scheduler_info()["workers"]
    slots = []
    for address in sorted(workers):
        slots.extend([address] * max(1, int(workers[address].get("nthreads", 1))))
    return slots


def _split(n: int, parts: int) -> list:
    """Row ranges of `parts` contiguous shards whose sizes differ by at most one."""
    sizes = [n // parts + (1 if i < n % parts else 0) for i in range(parts)]
    bounds = np.concatenate([[0], np.cumsum(sizes)])
    return [(int(bounds[i]), int(bounds[i + 1])) for i in range(parts)]


def _check_count(name, value, low=1):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < low:
        raise ValueError(f"{name} must be an integer of at least {low}, got {value!r}")
    return int(value)


def _check_positive(name, value):
    if isinstance(value, bool) or not isinstance(value, numbers.Real) or \
            not math.isfinite(value) or not value > 0:
        raise ValueError(f"{name} must be a positive finite number, got {value!r}")
    return float(value)


def _is_dask_array(X) -> bool:
    try:
        import dask.array as da
    except ImportError:  # pragma: no cover - distributed depends on dask
        return False
    return isinstance(X, da.Array)


def _is_future_list(X) -> bool:
    import distributed

    return isinstance(X, (list, tuple)) and len(X) > 0 and \
        all(isinstance(f, distributed.Future) for f in X)


@contextlib.contextmanager
def _tasks_carry_data():
    """Dask's warning of large objects in tasks silenced: a shard's rows, a round's
    centre and the polish's weights (P values: megabytes for wide data) travel inside
    their tasks on purpose, so that the scheduler can run them again to rebuild a
    shard or its state on another worker after a loss."""
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="Large object of size")
        yield


class _Shards:
    """The shards of one fit on the cluster: one future per shard of the core's shard
    (computed from the shard's rows, so Dask can rebuild it), the feature count and
    the classes present."""

    def __init__(self, client, X, y, n_shards, bias: bool, factors=None):
        import dask

        self.client = client
        if _is_future_list(X):
            if y is not None:
                raise ValueError("with shards given as futures of (X_i, y_i), y must be None")
            if factors is not None:
                raise ValueError("sample_weight and class_weight need X as a numpy, "
                                 "scipy.sparse or dask array, not futures of shards")
            if n_shards is not None and n_shards != len(X):
                raise ValueError(f"n_shards={n_shards} but {len(X)} shards were given")
            bases = client.map(_shard_base, list(X), bias=bias, pure=False)
        elif _is_dask_array(X):
            bases = self._from_dask(client, X, y, n_shards, bias, dask, factors)
        else:
            if y is None:
                raise ValueError("y is required unless X is a list of futures of (X_i, y_i)")
            # Sparse rows travel as CSR, and their shards stay sparse.
            X = X.tocsr() if sp.issparse(X) else np.asarray(X)
            y = np.asarray(y)
            if X.ndim != 2:
                raise ValueError(f"X must be a 2-D array, got {X.ndim}-D")
            if y.ndim != 1 or y.shape[0] != X.shape[0]:
                raise ValueError(f"y must be 1-D with one label per row of X, got shape "
                                 f"{y.shape} for {X.shape[0]} rows")
            slots = _worker_slots(client)
            if n_shards is None and not slots:
                raise ValueError("the cluster has no workers yet: give n_shards, or wait "
                                 "for workers (client.wait_for_workers)")
            parts = len(slots) if n_shards is None else n_shards
            if parts > X.shape[0]:
                raise ValueError(f"n_shards={parts} is more than the {X.shape[0]} samples")
            bases = []
            with _tasks_carry_data():
                for index, (start, stop) in enumerate(_split(X.shape[0], parts)):
                    rows = X[start:stop]
                    shard = (rows if sp.issparse(rows) else np.array(rows),
                             np.array(y[start:stop]))
                    if factors is not None:
                        shard += (np.array(factors[start:stop]),)
                    place = [slots[index % len(slots)]] if slots else None
                    bases.append(client.submit(_shard_base, shard, bias, pure=False,
                                               workers=place,
                                               allow_other_workers=place is not None))
        self.bases = bases
        described = _collect(client, client.map(_shard_describe, bases, pure=False),
                             "preparing the shard")
        shapes = [shape for shape, _, _, _ in described]
        self.weights = [weights for _, _, _, weights in described]
        widths = {shape[1] for shape in shapes}
        if len(widths) != 1:
            raise ValueError(f"the shards have different numbers of columns: "
                             f"{[shape[1] - int(bias) for shape in shapes]}")
        self.n_samples = [shape[0] for shape in shapes]
        self.width = widths.pop()                    # P: features plus the bias column
        self.n_features = self.width - int(bias)
        if len({numeric for _, _, numeric, _ in described}) != 1:
            raise ValueError("the shards' labels are numbers in some shards and text in "
                             "others; give every shard labels of one kind")
        self.classes = np.unique(np.concatenate([labels for _, labels, _, _ in described]))

    @staticmethod
    def _from_dask(client, X, y, n_shards, bias, dask, factors=None):
        """One shard per row chunk (or per one of n_shards row blocks), each made by one
        task from its chunks on the worker that computes them: neither the rows nor
        the labels pass through the driver. factors: None, or (sample weights as a dask
        array or None, the classes of positive weight, their weights), from which each
        shard's task forms its samples' factors."""
        if X.ndim != 2:
            raise ValueError(f"X must be a 2-D array, got {X.ndim}-D")
        if any(math.isnan(c) for c in X.chunks[0]):
            raise ValueError("X has unknown row chunk sizes; call X.compute_chunk_sizes()")
        if n_shards is not None:
            X = X.rechunk({0: tuple(b - a for a, b in _split(X.shape[0], n_shards)), 1: -1})
        elif len(X.chunks[1]) > 1:
            X = X.rechunk({1: -1})
        y = _labels_like(y, X)
        blocks = [X.to_delayed().ravel(), y.to_delayed().ravel()]
        present = class_weights = None
        if factors is not None:
            sample_weight, present, class_weights = factors
            blocks.append([None] * len(blocks[0]) if sample_weight is None else
                          _labels_like(sample_weight, X, "sample_weight").to_delayed().ravel())
        make = dask.delayed(_chunk_shard, pure=False)
        shards = [make(*parts, bias=bias, present=present, class_weights=class_weights)
                  for parts in zip(*blocks)]
        # Shard i (with the chunks it is made from, when they are not made yet) on worker
        # slot i, round robin, as a numpy X's: left to itself the scheduler may put three
        # shards on one worker and one on another, and every round waits for the busiest.
        slots = _worker_slots(client)
        if not slots:
            return client.compute(shards)
        return [client.compute(shard, workers=[slots[i % len(slots)]], allow_other_workers=True)
                for i, shard in enumerate(shards)]


def _labels_like(y, X, name="y"):
    """y (labels or sample weights, numpy or dask) as a dask array chunked as X's rows."""
    import dask.array as da

    if y is None:
        raise ValueError(f"{name} is required with a dask array X")
    if not isinstance(y, da.Array):
        y = da.from_array(np.asarray(y), chunks=(X.chunks[0],))
    if y.ndim != 1 or y.shape[0] != X.shape[0]:
        raise ValueError(f"{name} must be 1-D with one value per row of X, got shape "
                         f"{y.shape} for {X.shape[0]} rows")
    return y.rechunk((X.chunks[0],))


def _chunk_shard(X, labels, sample_weight=None, *, bias: bool, present=None,
                 class_weights=None) -> _consensus.Shard:
    """The shard of one row chunk, its samples' factors formed here when the fit has
    weights (present: the classes of positive weight over every chunk)."""
    if present is None:
        return _shard_base((X, labels), bias)
    labels = np.asarray(labels)
    weights = _checked_weights(sample_weight, labels)
    return _shard_base((X, labels, _sample_factors(labels, weights, present, class_weights)),
                       bias)


def _checked_weights(sample_weight, labels) -> np.ndarray:
    if sample_weight is None:
        return np.ones(labels.shape[0])
    return _check_sample_weight(sample_weight, labels, dtype=np.float64,
                                only_non_negative=True)


def _sample_factors(labels, weights, present, class_weights) -> np.ndarray:
    """c_i, each sample's weight times its class's, 0 for a sample of weight 0."""
    at = np.minimum(np.searchsorted(present, labels), present.shape[0] - 1)
    return np.where(weights > 0, weights * class_weights[at], 0.0)


def _chunk_counts(labels, sample_weight=None):
    """The classes of positive weight in one chunk and their sample counts."""
    labels = np.asarray(labels)
    weights = _checked_weights(sample_weight, labels)
    return np.unique(labels[weights > 0], return_counts=True)


def _merge_counts(parts):
    """(classes, counts) over the chunks' _chunk_counts, in class order."""
    classes = np.concatenate([c for c, _ in parts])
    counts = np.concatenate([n for _, n in parts]).astype(np.int64)
    present, at = np.unique(classes, return_inverse=True)
    total = np.zeros(present.shape[0], np.int64)
    np.add.at(total, at, counts)
    return present, total


def _overflowed(where: str, shard_index: Optional[int] = None) -> ValueError:
    """The error of a fit whose weights overflowed: finite data whose products are not
    (a value of 1e200, say). Raised rather than going on, since every later round
    would carry NaN on (as the next centres) and end in NaN weights."""
    error = ValueError(f"X: values too large: training overflowed {where} (the weights hold "
                       "NaN or infinite values); standardising the features helps")
    if shard_index is not None:
        error.shard_index = shard_index
    return error


class _Machine:
    """One binary consensus problem: its shards' states as futures, and z, u_i, w_i and
    the next round's centres z - u_i on the driver."""

    def __init__(self, shards: _Shards, positive, *, C, rho, tol, inner_tol, gap, log=True):
        self.log = log  # the progress lines of its rounds and polish
        self.client = shards.client
        self.bases = shards.bases
        self.weights = shards.weights
        self.positive = positive
        self.N = len(shards.bases)
        self.P = shards.width
        self.C = C
        # "adaptive": the core's penalties, one per shard, from 16 lambda / N; "auto"
        # and a number stay fixed for the fit.
        start = _consensus.consensus_rho(C, self.N) if isinstance(rho, str) else rho
        self.penalty = (_consensus.ConsensusPenalty(self.N, self.P, start)
                        if rho == "adaptive" else None)
        self.shard_rho = np.full(self.N, start)
        self.rho = start
        self.tol = tol
        self.inner_tol = inner_tol
        self.gap_target = gap
        self.tightenings = 0
        self.z = np.zeros(self.P)
        self.U = np.zeros((self.N, self.P))
        self.W = np.zeros((self.N, self.P))
        self.centers = np.zeros((self.N, self.P))
        self.lineage = _Lineage(self.client, self.bases, positive, C)
        self.history: list = []
        self.converged = False
        self.done = False
        self.objective = self.gap = float("nan")
        self.pending = None
        self.n_samples = sum(shards.n_samples)
        self.polished = False
        self.best = None             # (w, objective, gap) of the best polish so far
        self.next_polish = POLISH_FIRST_ROUND

    def submit(self, inner_iter: int) -> None:
        self.pending = self.lineage.submit_round(self.centers, self.shard_rho, inner_iter,
                                                 self.inner_tol)

    def finish_round(self, number: int, start: float) -> RoundRecord:
        """z and the u_i from the shards' new weights, the residuals, and whether the
        stopping rule holds (then the duality gap decides: met, or tol / 10)."""
        results = self.lineage.collect(self.pending, f"round {number}")
        self.pending = None
        for i, (w, _) in enumerate(results):
            self.W[i] = w
            if not np.isfinite(w).all():
                raise _overflowed(f"on shard {i} in round {number}", i)
        # New arrays, so that a centre already sent with a task is never changed.
        self.U, self.z, self.centers = self.U.copy(), self.z.copy(), np.empty_like(self.centers)
        ran_with = float(np.mean(self.shard_rho))
        if self.penalty is None:
            report = _consensus.consensus_step(self.W, self.U, self.z, self.rho, self.tol,
                                               self.centers)
        else:
            report = self.penalty.step(self.W, self.U, self.z, self.tol, self.centers)
            self.shard_rho = self.penalty.rho()
            self.rho = float(np.mean(self.shard_rho))
        if not (np.isfinite(self.z).all() and np.isfinite(self.centers).all()):
            raise _overflowed(f"in the consensus step of round {number}")
        record = RoundRecord(number, report.rNorm, report.epsPri, report.sNorm, report.epsDual,
                             ran_with, int(sum(iterations for _, iterations in results)),
                             time.perf_counter() - start)
        self.history.append(record)
        if report.met:
            self.evaluate()
            self.converged, self.tightenings, self.tol, self.inner_tol = \
                _consensus.consensus_tighten(self.gap, self.gap_target, self.tightenings,
                                             self.tol, self.inner_tol)
            if self.converged:
                self.done = True
            elif self.log:
                logger.info("round %d: the residual rule holds with a relative duality gap "
                            "of %.3e, above %.3e: tol %.1e from now on", number, self.gap,
                            self.gap_target, self.tol)
        return record

    def evaluate(self) -> None:
        """Objective and relative duality gap at z, summed over the shards in order."""
        parts = self.lineage.map(_shard_evaluate, [()] * self.N, "evaluating the objective",
                                 z=self.z)
        self.objective, _, self.gap = _consensus.consensus_objective(parts, self.z, self.C)
        if not math.isfinite(self.objective):
            raise _overflowed("in the objective at the consensus weights")

    def polish(self, target: float) -> bool:
        """The core's polish of the current consensus state: the shards' free samples on
        the driver, the restricted problem solved there, each shard's parts of the
        certificate and its violators back, until the gap is at most target or the
        core says the polish is over. Keeps the best polished weights in self.best
        (z, the consensus variable, is left alone); True when they meet target."""
        starts = self.lineage.map(_shard_polish_start, [()] * self.N, "starting the polish")
        driver = _consensus.Polish(self.N, self.P, self.n_samples, self.C)
        for index, start in enumerate(starts):
            if self.weights[index] is not None:
                driver.set_shard_weights(index, self.weights[index])
            driver.add_shard(index, start)
        while True:
            w = driver.solve()
            frees = [driver.shard_free(index) for index in range(self.N)]
            parts = self.lineage.map(_shard_polish_evaluate,
                                     [(w, free, alpha) for free, alpha in frees], "polishing",
                                     max_violators=4 * self.P)
            objective, _, gap = driver.certify(parts, w)
            if not (math.isfinite(objective) and np.isfinite(w).all()):
                raise _overflowed("in the polish")
            if self.log:
                logger.info("polish: %d free samples, relative duality gap %.3e",
                            sum(free.shape[0] for free, _ in frees), gap)
            if self.best is None or gap < self.best[2]:
                self.best = (w, objective, gap)
            if gap <= target or driver.add_violators(parts) == 0:
                return gap <= target

    def certified(self, target: float) -> bool:
        return self.best is not None and self.best[2] <= target

    def settle(self, target: Optional[float]) -> None:
        """At the end: the certified polished weights, else the consensus z with its
        objective and gap, replaced by the best polished weights when those have the
        smaller gap."""
        if target is None or not self.certified(target):
            if not self.done or math.isnan(self.gap):
                self.evaluate()
            if self.best is None or self.gap <= self.best[2]:
                self.warn_at_limit()
                return
        self.z, self.objective, self.gap = self.best
        self.polished = True
        if target is None or not self.certified(target):
            self.warn_at_limit()

    def warn_at_limit(self) -> None:
        """A ConvergenceWarning with the residuals the last round reached, when the
        rounds met their limit and no polish certified the weights."""
        if self.converged or not self.history:
            return
        last = self.history[-1]
        positive = self.positive.item() if hasattr(self.positive, "item") else self.positive
        warnings.warn(f"marginfit.distributed: the machine of class {positive!r} met the round "
                      f"limit after {len(self.history)} rounds with the primal residual "
                      f"{last.r_norm:.3e} (tolerance {last.eps_pri:.3e}), the dual residual "
                      f"{last.s_norm:.3e} (tolerance {last.eps_dual:.3e}) and a relative duality "
                      f"gap of {self.gap:.3e}; increase max_iter.", ConvergenceWarning,
                      stacklevel=5)  # the caller of fit: this, settle, _run, fit


def _inner_iterations(shards: _Shards) -> int:
    """inner_iter "auto": as many iterations as the largest shard runs in the time of one
    round trip (ROUND_TRIP_PRODUCTS over its rows times P), from INNER_ITER_LEAST to
    INNER_ITER_MOST. Measured on the synthetic problem, the iterations past the first few
    bought no round: with the polish checkpoint of round 25, 2 000 000 x 50 in 8 shards
    took 25 rounds at 2, 3, 4 and 10 inner iterations (5.2, 5.6, 8.9 and 12.0 s on 4
    workers), 200 000 x 50 the same 25 at 10, 30 and 100; so small shards keep 10, which
    cost next to nothing beside the round trip, and large ones run 2. A function of the
    shards' sizes alone, not of timings, so that the result is the same on any cluster
    and after a lost worker."""
    products = max(shards.n_samples) * shards.width
    return int(min(INNER_ITER_MOST, max(INNER_ITER_LEAST, -(-ROUND_TRIP_PRODUCTS // products))))


def _run(shards: _Shards, positives: list, *, C, rho, tol, inner_tol, gap, max_iter,
         inner_iter, callback: Optional[Callable], polish_gap: Optional[float] = None,
         log: bool = True) -> list:
    """The consensus rounds of every machine together (they are independent; running
    them side by side only keeps the workers busy), until each converges or meets
    max_iter rounds; log: whether to log each round and polish."""
    machines = [_Machine(shards, positive, C=C, rho=rho, tol=tol, inner_tol=inner_tol,
                         gap=gap, log=log) for positive in positives]
    if inner_iter == "auto":
        inner_iter = _inner_iterations(shards)
    try:
        start = time.perf_counter()
        for number in range(1, max_iter + 1):
            active = [m for m in machines if not m.done]
            if not active:
                break
            for machine in active:
                machine.submit(inner_iter)
            for machine in active:
                record = machine.finish_round(number, start)
                prefix = f"machine {machines.index(machine)}: " if len(machines) > 1 else ""
                if log:
                    logger.info("%sround %d: primal %.3e (eps %.3e), dual %.3e (eps %.3e), "
                                "rho %g, %d inner iterations, %.2f s", prefix, record.round,
                                record.r_norm, record.eps_pri, record.s_norm, record.eps_dual,
                                record.rho, record.inner_iterations, record.elapsed)
                if callback is not None:
                    callback(record)
                # Polish checkpoints, as on one machine: the rounds' solution is polished
                # when the rounds have doubled since the last try, and a certified polish
                # ends the machine.
                if polish_gap is not None and not machine.done and number >= machine.next_polish:
                    machine.next_polish = 2 * number
                    if machine.polish(polish_gap):
                        machine.done = machine.converged = True
        for machine in machines:
            if polish_gap is not None and not machine.certified(polish_gap):
                machine.polish(polish_gap)
            machine.settle(polish_gap)
    finally:
        # The states end with the fit (they would also give way to later fits').
        with contextlib.suppress(Exception):
            shards.client.run(_forget_states, [m.lineage.token for m in machines])
    return machines


# The polish's default target, and the consensus rounds' without polish (and before
# it: the rounds stop there and the polish takes over).
POLISHED_GAP = 1e-9
ROUNDS_GAP = 5e-4
POLISH_FIRST_ROUND = 25


def _check_gap(gap, polish):
    """(the rounds' gap target, the polish's target or None)."""
    if not isinstance(polish, (bool, np.bool_)):
        raise ValueError(f"polish must be True or False, got {polish!r}")
    if gap is not None and (isinstance(gap, bool) or not isinstance(gap, numbers.Real) or
                            not math.isfinite(gap) or gap < 0):
        raise ValueError(f"gap must be None or a non-negative finite number, got {gap!r}")
    if not polish:
        return (ROUNDS_GAP if gap is None else float(gap)), None
    target = POLISHED_GAP if gap is None else float(gap)
    if target == 0:
        return 0.0, None
    return max(target, ROUNDS_GAP), target


def _check_settings(C, tol, gap, max_iter, rho, inner_iter, inner_tol, n_shards, polish=True):
    C = _check_positive("C", C)
    tol = _check_positive("tol", tol)
    gap = _check_gap(gap, polish)
    max_iter = _check_count("max_iter", max_iter)
    if isinstance(rho, str):
        if rho not in ("auto", "adaptive"):
            raise ValueError(f"rho must be 'auto', 'adaptive' or a positive number, got {rho!r}")
    else:
        rho = _check_positive("rho", rho)
    if inner_iter != "auto":
        inner_iter = _check_count("inner_iter", inner_iter)
    inner_tol = tol * INNER_TOL_FACTOR if inner_tol is None else \
        _check_positive("inner_tol", inner_tol)
    if n_shards is not None:
        n_shards = _check_count("n_shards", n_shards)
    return C, tol, gap, max_iter, rho, inner_iter, inner_tol, n_shards


def fit(X, y=None, *, C: float = 1.0, client=None, n_shards: Optional[int] = None,
        tol: float = 1e-4, gap: Optional[float] = None, polish: bool = True, max_iter: int = 1000,
        fit_intercept: bool = True, rho="auto",
        inner_iter="auto", inner_tol: Optional[float] = None,
        callback: Optional[Callable[[RoundRecord], None]] = None) -> ConsensusResult:
    """Train a binary linear SVM by consensus ADMM over shards on a Dask cluster.

    X: a numpy array (n x p), split into ``n_shards`` contiguous row blocks (default:
    one per worker thread); a dask array, whose row chunks are the shards (re-chunked
    into ``n_shards`` blocks when that is given); or a list of futures of (X_i, y_i)
    shards already on the workers (then y is None). y: the labels, two classes;
    ``classes[1]`` is the positive one.

    Sparse X: a scipy.sparse matrix or array (its rows travel as CSR), a dask array of
    scipy.sparse chunks (``da.from_array(X, chunks=..., asarray=False)``) or futures
    of sparse X_i. Each shard stays sparse on its worker: the core trains on its stored
    values, canonical CSR (columns ascending, repeated entries summed), and the model
    is the one of the dense X, bit for bit. What stays dense has P = p + 1 values (p
    without the intercept) an item: each round's weights and centres (the driver keeps
    every round's centres, from which a lost shard's state is rebuilt), and the rows the
    polish exchanges, of its free samples and violators, which the workers write and the
    driver gathers: 8 P bytes a sample, which bounds
    the polish of wide data with many free samples.

    client: a ``distributed.Client``, a scheduler address, or None for the current
    default client, else a LocalCluster of one process per core for this fit.
    C, fit_intercept: the problem, as :class:`marginfit.svm.MarginLinearSVC`.
    tol: tolerance of the consensus residuals (absolute and relative); inner_tol (default
    tol / 100) that of the shards' own solves. gap: target of the relative duality gap, as
    in the package: when the residual rule holds with a larger gap, both tolerances are
    divided by 10 (at most 6 times) and the rounds go on; 0 for the residual rule
    alone. polish (default True): after the rounds, the core's polish of the package
    (MarginLinearSVC's ``polish``) with the shards' free samples gathered on the driver;
    gap None is then 1e-9 for the polish, and the rounds stop at 5e-4 (or gap when larger);
    without polish gap None is 5e-4. max_iter: the limit of rounds. rho: the
    consensus penalty: ``"auto"`` for 16 lambda / N = 8 / (C N), fixed, a number for another
    fixed one, ``"adaptive"`` for the core's adaptive per-shard penalties from 8 / (C N).
    inner_iter: solver
    iterations per shard and round, or ``"auto"``: as many as cost one round trip on
    the largest shard (20 million row-column products), at least 2 and at most 10: 10
    up to 40 000 rows of 50 features a shard, 2 from 200 000; a function of the shard
    sizes alone. callback(record) is called on the driver after every round.

    The result depends on the shard split only, not on the number of workers.
    """
    C, tol, (gap, polish_gap), max_iter, rho, inner_iter, inner_tol, n_shards = _check_settings(
        C, tol, gap, max_iter, rho, inner_iter, inner_tol, n_shards, polish)
    with _client_for(client) as active:
        shards = _Shards(active, X, y, n_shards, bool(fit_intercept))
        if shards.classes.shape[0] != 2:
            raise ValueError(f"fit trains one binary machine and needs 2 classes, got "
                             f"{shards.classes.shape[0]}; DistributedLinearSVC trains one "
                             "machine per class for more")
        machine, = _run(shards, [shards.classes[1]], C=C, rho=rho, tol=tol,
                        inner_tol=inner_tol, gap=gap, max_iter=max_iter,
                        inner_iter=inner_iter, callback=callback, polish_gap=polish_gap)
    z = machine.z
    coef, intercept = (z[:-1].copy(), float(z[-1])) if fit_intercept else (z.copy(), 0.0)
    return ConsensusResult(coef, intercept, shards.classes, len(machine.history),
                           machine.converged, tuple(machine.history), machine.objective,
                           machine.gap, machine.rho, machine.N, machine.polished)


# ---- the estimator ----------------------------------------------------------------------

class DistributedLinearSVC(LinearClassifierMixin, BaseEstimator):
    """Linear SVM (hinge loss) trained by consensus ADMM over shards on Dask.

    The model is :class:`marginfit.svm.MarginLinearSVC`'s: 1/2 |w|^2 + C sum hinge with
    the intercept as the weight of an appended column of ones; more than two classes
    are one machine per class against the rest (trained side by side). ``fit`` takes a
    numpy array, a dask array (its row chunks are the shards) or a list of futures of
    (X_i, y_i) shards with y None; ``predict`` and ``decision_function`` take numpy or
    dask arrays (a dask array gives a dask array). Each of them may be sparse too
    (scipy.sparse, dask arrays of scipy.sparse chunks), trained on as sparse shards as
    :func:`fit` says.

    The cluster: the current default ``distributed`` client, else a client connected to
    ``scheduler`` when it is given, else a LocalCluster of one process per core started
    for the fit.

    Parameters
    ----------
    C : float, default=1.0
    tol : float, default=1e-4
        Tolerance of the consensus residuals (absolute and relative).
    gap : float or None, default=None
        Target of the relative duality gap: with polish (None: 1e-9) the polish's, the
        rounds stopping at 5e-4 or gap when larger; without polish (None: 5e-4) the
        rounds', a fit whose residual rule holds with a larger gap going on with
        tol / 10 (at most 6 times). 0: the residual rule alone, no polish.
    polish : bool, default=True
        After the rounds, polish the consensus solution as MarginLinearSVC does, with
        the shards' free samples and violators gathered on the driver; the weights with
        the smallest certified gap are kept (``polished_`` says which).
    max_iter : int, default=1000
        Limit of consensus rounds; meeting it gives a ConvergenceWarning.
    fit_intercept : bool, default=True
    n_shards : int or None, default=None
        Shards of a numpy X (None: one per worker thread; the result depends on the
        split only, so give it to get the same model on any cluster).
    rho : "auto", "adaptive" or float, default="auto"
        Consensus penalty: "auto" is 8 / (C n_shards), fixed; a number stays fixed;
        "adaptive" adapts one per shard from 8 / (C n_shards) (rho_ is their mean at
        the end).
    inner_iter : int or "auto", default="auto"
        Solver iterations per shard and round; "auto": from 10 on small shards, where a
        round trip costs more than the iterations, to 2 on large ones, from the largest
        shard's rows times features alone (the same on any cluster).
    inner_tol : float or None, default=None
        Tolerance of the shards' solves (None: tol / 100).
    scheduler : str or None, default=None
        Address of a scheduler to connect to when there is no default client.
    class_weight : dict, "balanced" or None, default=None
        Multiplies each class's C, as in MarginLinearSVC: resolved on the driver as
        scikit-learn's ``compute_class_weight`` does over the samples of positive weight
        ("balanced": n / (K n_k); for a dask X from the class counts summed over its
        chunks on the workers); each sample's C is then C times its class's weight
        times its sample weight, which its shard's core applies in every round,
        evaluation and polish.
    verbose : int, default=0
        0: silent; 1: one line per machine at the end of fit (its class, rounds,
        status and relative duality gap); 2: also a line per round and polish. Written
        at INFO level to the logger ``marginfit.distributed``, never printed.

    Attributes
    ----------
    coef_, intercept_, classes_, n_features_in_
    n_iter_ : int
        Rounds of the longest machine (the same as n_rounds_).
    n_rounds_ : int
    history_ : list of tuple of RoundRecord
        The rounds of each machine.
    objective_ : ndarray of shape (n_machines,)
    gap_ : ndarray of shape (n_machines,)
        Relative duality gap certified for each machine's weights.
    polished_ : ndarray of shape (n_machines,)
        Whether each machine's weights came from the polish.
    rho_ : ndarray of shape (n_machines,)
    n_shards_ : int
    class_weight_ : ndarray of shape (n_classes,)
        The weight of each class that multiplied C (1 each without class_weight).
    """

    def __init__(self, C=1.0, tol=1e-4, gap=None, polish=True, max_iter=1000, fit_intercept=True,
                 n_shards=None, rho="auto", inner_iter=INNER_ITER, inner_tol=None,
                 scheduler=None, class_weight=None, verbose=0):
        self.C = C
        self.tol = tol
        self.gap = gap
        self.polish = polish
        self.max_iter = max_iter
        self.fit_intercept = fit_intercept
        self.n_shards = n_shards
        self.rho = rho
        self.inner_iter = inner_iter
        self.inner_tol = inner_tol
        self.scheduler = scheduler
        self.class_weight = class_weight
        self.verbose = verbose

    def _client(self):
        import distributed

        try:
            distributed.Client.current(allow_global=True)
            return None
        except ValueError:
            return self.scheduler

    def _class_weights(self, present, counts):
        """The weight of each class of positive weight (present, with its sample count),
        as scikit-learn's compute_class_weight gives it over those samples."""
        if present.shape[0] < 2:
            raise ValueError("This solver needs samples of at least 2 classes with a positive "
                             f"sample_weight in the data, but found {list(present)}")
        if isinstance(self.class_weight, str) and self.class_weight == "balanced":
            # compute_class_weight's own expression, from the counts rather than the labels.
            class_weights = int(counts.sum()) / (present.shape[0] * counts.astype(np.float64))
        else:
            class_weights = compute_class_weight(self.class_weight, classes=present, y=present)
        if not (np.isfinite(class_weights).all() and (class_weights > 0).all()):
            raise ValueError(f"class weights must be positive and finite, got "
                             f"{dict(zip(present.tolist(), class_weights.tolist()))}")
        return class_weights

    def _factors(self, X, y, sample_weight):
        """(c_i of every sample: its weight times its class's, 0 for a sample of weight
        0; the weights of the classes of positive weight), computed on the driver from
        the numpy y and sample_weight."""
        if _is_future_list(X):
            raise ValueError("sample_weight and class_weight need X as a numpy, "
                             "scipy.sparse or dask array, not futures of shards")
        labels = np.asarray(y)
        weights = _checked_weights(sample_weight, labels)
        present, counts = np.unique(labels[weights > 0], return_counts=True)
        class_weights = self._class_weights(present, counts)
        return _sample_factors(labels, weights, present, class_weights), class_weights

    def _chunk_factors(self, client, X, y, sample_weight):
        """What the shards of a dask X form their factors from, (sample weights, classes
        of positive weight, their weights), and the classes' weights: the classes and
        their counts are summed over the chunks by one task a chunk, so the labels and
        weights stay on the workers."""
        import dask

        y = _labels_like(y, X)
        blocks = [y.to_delayed().ravel()]
        if sample_weight is not None:
            blocks.append(_labels_like(sample_weight, X, "sample_weight").to_delayed().ravel())
        count = dask.delayed(_chunk_counts, pure=False)
        parts = _collect(client, client.compute([count(*chunk) for chunk in zip(*blocks)]),
                         "counting the classes")
        present, counts = _merge_counts(parts)
        class_weights = self._class_weights(present, counts)
        return (sample_weight, present, class_weights), class_weights

    def fit(self, X, y=None, sample_weight=None):
        """Fit to X (numpy, scipy.sparse or dask array, or a list of futures of
        (X_i, y_i)) and y, each sample's C multiplied by its ``sample_weight``
        (non-negative; numpy or dask; 0 leaves the sample out) and its class's weight
        (``class_weight``). Weights need X as an array, not futures of shards."""
        settings = _check_settings(self.C, self.tol, self.gap, self.max_iter, self.rho,
                                   self.inner_iter, self.inner_tol, self.n_shards, self.polish)
        C, tol, (gap, polish_gap), max_iter, rho, inner_iter, inner_tol, n_shards = settings
        if isinstance(self.verbose, bool) or self.verbose not in (0, 1, 2):
            raise ValueError(f"The 'verbose' parameter must be 0, 1 or 2, got {self.verbose!r}.")
        if self.scheduler is not None and not isinstance(self.scheduler, str):
            raise ValueError(f"scheduler must be an address or None, got {self.scheduler!r}")
        bias = bool(self.fit_intercept)
        local = not _is_future_list(X) and not _is_dask_array(X)
        if local:
            X, y = self._validate_data(X, y, accept_sparse="csr", dtype=np.float64)
            check_classification_targets(y)
        factors = class_weights = None
        weighted = sample_weight is not None or self.class_weight is not None
        if weighted and not _is_dask_array(X):
            factors, class_weights = self._factors(X, y, sample_weight)
        with _client_for(self._client()) as client:
            if weighted and _is_dask_array(X):
                factors, class_weights = self._chunk_factors(client, X, y, sample_weight)
            shards = _Shards(client, X, y, n_shards, bias, factors)
            if not local:
                self.n_features_in_ = shards.n_features
            classes = shards.classes
            if classes.shape[0] < 2:
                raise ValueError("This solver needs samples of at least 2 classes in the "
                                 f"data, but the data contains only one class: "
                                 f"{classes[0]!r}")
            positives = [classes[1]] if classes.shape[0] == 2 else list(classes)
            machines = _run(shards, positives, C=C, rho=rho, tol=tol, inner_tol=inner_tol,
                            gap=gap, max_iter=max_iter, inner_iter=inner_iter,
                            callback=None, polish_gap=polish_gap, log=self.verbose >= 2)
        W = np.vstack([machine.z for machine in machines])
        if bias:
            self.coef_, self.intercept_ = W[:, :-1].copy(), W[:, -1].copy()
        else:
            self.coef_, self.intercept_ = W, np.zeros(W.shape[0])
        self.classes_ = classes
        self.class_weight_ = (np.ones(classes.shape[0]) if class_weights is None
                              else class_weights)
        self.history_ = [tuple(machine.history) for machine in machines]
        self.n_rounds_ = max(len(h) for h in self.history_)
        self.n_iter_ = self.n_rounds_
        self.objective_ = np.array([machine.objective for machine in machines])
        self.gap_ = np.array([machine.gap for machine in machines])
        self.polished_ = np.array([machine.polished for machine in machines])
        self.rho_ = np.array([machine.rho for machine in machines])
        self.n_shards_ = len(shards.bases)
        if self.verbose >= 1:
            for index, (machine, positive) in enumerate(zip(machines, positives)):
                status = "converged" if machine.converged else "round limit"
                logger.info("DistributedLinearSVC: machine %d (class %r against the rest): "
                            "%d rounds, %s, relative duality gap %.3e", index,
                            positive.item() if hasattr(positive, "item") else positive,
                            len(machine.history), status, machine.gap)
        missed = sum(not machine.converged for machine in machines)
        if missed:
            warnings.warn(f"DistributedLinearSVC: {missed} of {len(machines)} machine(s) met "
                          f"the round limit (max_iter={self.max_iter}) before converging; "
                          "increase max_iter.", ConvergenceWarning)
        short = [machine.gap for machine in machines
                 if polish_gap is not None and not machine.gap <= polish_gap]
        if short:
            warnings.warn(f"DistributedLinearSVC: {len(short)} of {len(machines)} machine(s) "
                          f"reached a relative duality gap of {max(short):.3g}, above the "
                          f"target {polish_gap:.3g}.", ConvergenceWarning)
        return self

    def decision_function(self, X):
        """Decision values; a dask array X gives a dask array."""
        if _is_dask_array(X):
            check_is_fitted(self)
            if X.ndim != 2 or X.shape[1] != self.n_features_in_:
                raise ValueError(f"X has {X.shape[-1]} features, but {type(self).__name__} "
                                 f"is expecting {self.n_features_in_} features as input")
            coef, intercept = self.coef_, self.intercept_
            X = X.rechunk({1: -1})
            if coef.shape[0] == 1:
                return X.map_blocks(lambda b: b @ coef[0] + intercept[0], drop_axis=1,
                                    dtype=np.float64)
            return X.map_blocks(lambda b: b @ coef.T + intercept,
                                chunks=(X.chunks[0], (coef.shape[0],)), dtype=np.float64)
        return super().decision_function(X)

    def predict(self, X):
        """Classes; a dask array X gives a dask array."""
        if _is_dask_array(X):
            scores = self.decision_function(X)
            classes = self.classes_
            if scores.ndim == 1:
                return scores.map_blocks(lambda s: classes[(s > 0).astype(int)],
                                         dtype=classes.dtype)
            return scores.map_blocks(lambda s: classes[np.argmax(s, axis=1)], drop_axis=1,
                                     dtype=classes.dtype)
        return super().predict(X)
