"""One binary machine, solved as the command-line trainer solves it (tools/auto_rho.cpp;
the README's "Choosing rho"): the automatic rho schedule and the duality-gap check of
the linear solvers, and the single call of the kernel solver.

Linear solvers: segments of SEGMENT iterations, each warm-started from the previous
one's final state. After a segment that ended at its limit, lineariadmm compares
a = rNorm / epsPri with b = sNorm / epsDual, linearadmm a = rNorm with b = sNorm;
a > 10 b doubles rho, b > 10 a halves it (at most MAX_RHO_CHANGES times). A change
rescales the scaled dual u by rho_old / rho_new, recomputes mu or updateMatrix and
starts the next segment with a fresh stopping test. The solve ends when the solver's
rule holds and the relative duality gap is at most the target; a rule that holds with
a larger gap divides tol by 10 (at most MAX_TIGHTEN times) and goes on.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Optional

import numpy as np

from . import _prepare, solvers
from .solvers import Status

SEGMENT = 50
RHO_FACTOR = 2.0
BALANCE = 10.0
MAX_RHO_CHANGES = 32
MAX_TIGHTEN = 6
INITIAL_RHO = 1.0
KERNEL_RHO_OVER_MU = 0.1


@dataclass
class LinearShared:
    """What every machine of one linear fit shares (read-only)."""
    Z: np.ndarray                   # n x P, column-major, bias column included
    lambda_max: float               # largest eigenvalue of Z^T Z
    gram: Optional[np.ndarray]      # Z^T Z, for linearadmm


@dataclass
class KernelShared:
    k: np.ndarray                   # the unlabelled kernel matrix, n x n
    lambda_max: float


@dataclass
class WarmStart:
    """Where a machine starts: a previous solve's final state (same samples) with the
    rho its scaled dual belongs to, or (linear solvers, other samples) weights alone."""
    state: Optional[np.ndarray] = None
    state_rho: float = 0.0
    weights: Optional[np.ndarray] = None


@dataclass
class MachineResult:
    coef: np.ndarray                # w (P) or x (n)
    rho: float
    iterations: int
    rho_changes: int
    status: Status
    limit_reached: bool
    gap_reached: bool
    tol_used: float
    objective: float
    dual: float
    gap: float
    state: np.ndarray               # the final state, to warm-start a later solve


def _ascending_sum(values: np.ndarray) -> float:
    # A running sum is the plain loop from 0.0 in ascending order.
    return float(np.cumsum(values)[-1]) if values.size else 0.0


def linear_objective(Dt: np.ndarray, w: np.ndarray, u: np.ndarray, rho: float, C: float):
    """Primal objective 1/2 |w|^2 + C sum hinge, the dual bound from the estimate
    alpha_i = C min(max(-rho u_i, 0), 1), and the relative gap (primal - dual) / dual
    (infinite when the bound is not positive)."""
    ww = _ascending_sum(w * w)
    margin = np.empty(Dt.shape[1])
    _prepare._vecmat(w, Dt, margin)
    hinge = _ascending_sum(np.where(0.0 < 1.0 - margin, 1.0 - margin, 0.0))
    clipped = -(rho * u)
    clipped = np.where(clipped < 0.0, 0.0, clipped)
    clipped = np.where(1.0 < clipped, 1.0, clipped)
    alpha = C * clipped
    alpha_sum = _ascending_sum(alpha)
    v = np.empty(Dt.shape[0])
    _prepare._matvec(Dt, alpha, v)
    vv = _ascending_sum(v * v)
    primal = 0.5 * ww + C * hinge
    dual = alpha_sum - 0.5 * vv
    gap = (primal - dual) / dual if dual > 0.0 else float("inf")
    return primal, dual, gap


def solve_linear(shared: LinearShared, y: np.ndarray, *, exact: bool, C: float, tol: float,
                 gap: float, max_iter: int, auto_rho: bool, rho: float,
                 warm: Optional[WarmStart] = None) -> MachineResult:
    """One linear machine: linearadmm (exact weight step) or lineariadmm (mode 2)."""
    Z = shared.Z
    n, P = Z.shape
    Dt = _prepare.label_scaled_transpose(Z, y)
    mode = 1 if exact else 2
    lam = 1.0 / (2.0 * C)

    state = None
    fresh = False
    if warm is not None and warm.state is not None:
        # A previous solve's state; its scaled dual rescaled to this solve's rho. The
        # stopping test starts afresh: tol, C or rho may differ.
        state = np.array(warm.state, dtype=np.float64)
        f = warm.state_rho / rho
        if f != 1.0:
            state[P + 2 * n:P + 3 * n] *= f
        fresh = True
    elif warm is not None and warm.weights is not None:
        # From weights alone: the split variable that makes the primal residual zero,
        # z = D w - 1, split into its parts; u = 0.
        state = np.zeros(solvers.linear_state_length(n, P))
        state[:P] = warm.weights
        margin = np.empty(n)
        _prepare._vecmat(state[:P].copy(), Dt, margin)
        z = margin - 1.0
        state[P:P + n] = np.where(-z < 0.0, 0.0, -z)
        state[P + n:P + 2 * n] = np.where(z < 0.0, 0.0, z)
        state[P + 3 * n:] = (10.0, 10.0, tol, tol)
        fresh = True

    iterations = 0
    rho_changes = 0
    tightenings = 0
    dirty = True
    limit_reached = False
    gap_reached = True
    objective = dual = gap_value = 0.0
    w = np.zeros(P)
    M = None
    mu = 0.0
    while True:
        if dirty:
            if exact:
                M = _prepare.update_matrix(shared.gram, 1.0 / (C * rho))
            else:
                mu = _prepare.MU_MARGIN * rho * shared.lambda_max
            dirty = False
        remaining = max_iter - iterations
        adapting = auto_rho and rho_changes < MAX_RHO_CHANGES
        limit = min(SEGMENT, remaining) if adapting else remaining
        controls = dict(max_iter=limit, warm_start=state, fresh_test=fresh, keep_state=True)
        if exact:
            w, report = solvers.linearadmm(Z, y, Dt, M, lam, rho, mode, tol, **controls)
        else:
            w, report = solvers.lineariadmm(Z, y, Dt, mu, lam, rho, mode, tol, **controls)
        iterations += report.iterations
        state = report.final_state
        fresh = False
        status = report.status
        rule_held = report.converged
        if rule_held or iterations >= max_iter:
            u = state[P + 2 * n:P + 3 * n]
            objective, dual, gap_value = linear_objective(Dt, w, u, rho, C)
            gap_reached = gap == 0.0 or gap_value <= gap
            if not rule_held:
                limit_reached = True
                break
            if gap_reached or status == Status.UNCHANGED or tightenings >= MAX_TIGHTEN:
                break
            if iterations >= max_iter:
                limit_reached = True
                break
            tol = tol / 10.0
            tightenings += 1
            fresh = True
            continue
        a = report.r_norm if exact else report.r_norm / report.eps_pri
        b = report.s_norm if exact else report.s_norm / report.eps_dual
        new_rho = rho
        if a > BALANCE * b:
            new_rho = rho * RHO_FACTOR
        elif b > BALANCE * a:
            new_rho = rho / RHO_FACTOR
        if new_rho != rho:
            # The unscaled dual rho u stays; with a factor of 2 the rescaling is exact.
            state[P + 2 * n:P + 3 * n] *= rho / new_rho
            rho = new_rho
            rho_changes += 1
            dirty = True
            fresh = True
    return MachineResult(w, rho, iterations, rho_changes, status, limit_reached, gap_reached,
                         tol, objective, dual, gap_value, state)


def solve_kernel(shared: KernelShared, y: np.ndarray, *, C: float, tol: float, max_iter: int,
                 auto_rho: bool, rho: float,
                 warm: Optional[WarmStart] = None) -> MachineResult:
    """One kernel machine: K = diag(y) k diag(y), mu = 1.01 lmax(k), rho = mu / 10
    under auto, one call limited to max_iter passes."""
    n = shared.k.shape[0]
    K = np.asfortranarray((y[:, None] * y[None, :]) * shared.k)
    mu = _prepare.MU_MARGIN * shared.lambda_max
    if auto_rho:
        rho = KERNEL_RHO_OVER_MU * mu
    lam = 1.0 / C
    state = None
    if warm is not None and warm.state is not None:
        # x, xPrev, u of a previous solve; u rescaled to this rho, the test afresh.
        state = np.array(warm.state, dtype=np.float64)
        f = warm.state_rho / rho
        if f != 1.0:
            state[2 * n:] *= f
    x, report = solvers.kerneliadmm(K, mu, lam, rho, tol, max_iter=max_iter, warm_start=state,
                                    fresh_test=state is not None, keep_state=True)
    Kx = np.empty(n)
    _prepare._vecmat(x, K, Kx)  # column c of K against x, as the objective's loop
    objective = 0.5 * _ascending_sum(x * Kx) - _ascending_sum(x)
    return MachineResult(x, rho, report.iterations, 0, report.status,
                         report.status == Status.MAX_ITER, True, tol, objective,
                         float("nan"), float("nan"), report.final_state)
