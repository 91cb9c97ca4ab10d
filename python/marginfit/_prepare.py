"""Problem preparation, as the command-line trainer does it (tools/prepare.cpp; the
README's "Problem preparation"): bias column, Dt, the Gram matrix and updateMatrix, the
largest-eigenvalue estimates behind mu, default gamma and kernel matrices.

Every sum the trainer takes as a plain ascending loop is taken here in the same order
with the same roundings (through the library's own products, which sum that way, or
elementwise numpy steps along the summed index), so the numbers agree bit for bit; the
one exception is the inverse behind updateMatrix, a Cholesky factorisation here by
LAPACK and there by Eigen, which agree to rounding. Scaling is not done here: a
scikit-learn user puts a StandardScaler in the pipeline.
"""

from __future__ import annotations

import ctypes

import numpy as np
import scipy.linalg

from . import _lib

MU_MARGIN = 1.01         # safety factor on every eigenvalue estimate that becomes a mu
POWER_ITERATIONS = 100   # power iteration: fixed start, fixed count

_PD = ctypes.POINTER(ctypes.c_double)


def _vector(array: np.ndarray) -> _lib.Vector:
    assert array.flags.c_contiguous and array.dtype == np.float64
    return _lib.Vector(array.shape[0], array.ctypes.data_as(_PD))


def _matrix(array: np.ndarray) -> _lib.Matrix:
    assert array.flags.f_contiguous and array.dtype == np.float64
    return _lib.Matrix(array.shape[0], array.shape[1], array.ctypes.data_as(_PD))


# The library's products on well-formed, non-empty arguments send no message, so these
# call it directly (no reporter, no lock): out must not share storage with an input.

def _matvec(A: np.ndarray, v: np.ndarray, out: np.ndarray) -> None:
    """out[i] = sum over j ascending of A[i, j] * v[j]."""
    _lib.library().lbMatrixVectorMultiply(_matrix(A), _vector(v), ctypes.byref(_vector(out)))


def _vecmat(v: np.ndarray, A: np.ndarray, out: np.ndarray) -> None:
    """out[j] = sum over i ascending of v[i] * A[i, j]."""
    _lib.library().lbVectorMatrixMultiply(_vector(v), _matrix(A), ctypes.byref(_vector(out)))


def _norm(v: np.ndarray) -> float:
    return float(_lib.library().lbVectorNorm(_vector(v)))


def design_matrix(X: np.ndarray, bias: bool) -> np.ndarray:
    """Z: X (already scaled by the caller) with a column of ones appended for the bias;
    float64, column-major."""
    X = np.asarray(X, dtype=np.float64)
    if bias:
        X = np.hstack([X, np.ones((X.shape[0], 1))])
    return np.asfortranarray(X)


def label_scaled_transpose(Z: np.ndarray, y: np.ndarray) -> np.ndarray:
    """Dt, P x n column-major: Dt[j, i] = y_i z_ij."""
    D = np.ascontiguousarray(y[:, None] * Z)  # row-major D is column-major Dt
    return D.T


def gram_matrix(Z: np.ndarray) -> np.ndarray:
    """G = Z^T Z, G_jk the ascending sum over the samples of z_ij z_ik."""
    Zt = np.asfortranarray(Z.T)
    G = np.empty((Z.shape[1], Z.shape[1]), order="F")
    _lib.library().lbMatrixMultiply(_matrix(Zt), _matrix(Z), ctypes.byref(_matrix(G)))
    return G


def update_matrix(G: np.ndarray, c: float) -> np.ndarray:
    """(G + c I)^-1 by a Cholesky factorisation and a solve against the identity."""
    A = G.copy(order="F")
    A[np.diag_indices_from(A)] += c
    try:
        factor = scipy.linalg.cho_factor(A, lower=True, check_finite=False)
    except np.linalg.LinAlgError:
        raise ValueError("the linear solver's matrix Z^T Z + c I is not positive definite "
                         "(values too large?)") from None
    M = scipy.linalg.cho_solve(factor, np.eye(A.shape[0]), check_finite=False)
    if not np.isfinite(M).all():
        raise ValueError("the linear solver's update matrix is not finite (values too large?)")
    return np.asfortranarray(M)


def _normalise(t: np.ndarray, v: np.ndarray):
    lam = _norm(t)
    if not (lam > 0.0) or not np.isfinite(lam):
        return None
    np.divide(t, lam, out=v)
    return lam


def largest_eigenvalue_gram(Z: np.ndarray) -> float:
    """The largest eigenvalue of Z^T Z by power iteration, the product as Z^T (Z v)."""
    n, P = Z.shape
    v = np.full(P, 1.0 / np.sqrt(float(P)))
    s, t = np.empty(n), np.empty(P)
    lam = 1.0
    for _ in range(POWER_ITERATIONS):
        _matvec(Z, v, s)
        _vecmat(s, Z, t)
        lam = _normalise(t, v)
        if lam is None:
            return 1.0
    return lam


def largest_eigenvalue(A: np.ndarray) -> float:
    """The largest eigenvalue of the symmetric matrix A by power iteration."""
    n = A.shape[0]
    v = np.full(n, 1.0 / np.sqrt(float(n)))
    t = np.empty(n)
    lam = 1.0
    for _ in range(POWER_ITERATIONS):
        _vecmat(v, A, t)  # row r of a symmetric A is its column r
        lam = _normalise(t, v)
        if lam is None:
            return 1.0
    return lam


def default_gamma(Z: np.ndarray) -> float:
    """1 / (p var), var the population variance of every entry of Z (no bias column),
    the sums running down the columns in turn; 1 when var is 0."""
    n, p = Z.shape
    if n * p == 0:
        return 1.0
    flat = np.asarray(Z, dtype=np.float64).ravel(order="F")
    mean = np.cumsum(flat)[-1] / float(flat.size)   # a running sum is the ascending loop
    d = flat - mean
    var = np.cumsum(d * d)[-1] / float(flat.size)
    if not (var > 0.0) or not np.isfinite(var):
        return 1.0
    return 1.0 / (float(p) * var)


def kernel_matrix(kind: str, A: np.ndarray, B: np.ndarray, gamma: float, degree: int,
                  coef0: float, block: int = 64) -> np.ndarray:
    """k(a_i, b_j) for the rows a_i of A and b_j of B, Fortran order. Each value is the
    trainer's kernelValue: its sum over the features runs in ascending order (a numpy
    step per feature), rbf is exp(-(gamma s)), poly multiplies the base degree times."""
    A = np.asarray(A, dtype=np.float64)
    B = np.asarray(B, dtype=np.float64)
    out = np.empty((A.shape[0], B.shape[0]), order="F")
    Bt = np.ascontiguousarray(B.T)
    for start in range(0, A.shape[0], block):
        a = np.ascontiguousarray(A[start:start + block].T)  # features x rows of the block
        s = np.zeros((a.shape[1], Bt.shape[1]))
        term = np.empty_like(s)
        for l in range(a.shape[0]):
            if kind == "rbf":
                np.subtract(a[l][:, None], Bt[l][None, :], out=term)
                np.multiply(term, term, out=term)
            else:
                np.multiply(a[l][:, None], Bt[l][None, :], out=term)
            np.add(s, term, out=s)
        if kind == "rbf":
            np.multiply(s, gamma, out=s)
            np.negative(s, out=s)
            np.exp(s, out=s)
        elif kind == "poly":
            np.multiply(s, gamma, out=s)
            np.add(s, coef0, out=s)
            r = np.ones_like(s)
            for _ in range(degree):
                np.multiply(r, s, out=r)
            s = r
        out[start:start + a.shape[1]] = s
    return out
