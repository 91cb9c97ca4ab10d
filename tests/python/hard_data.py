"""Data sets on which the shards' solver barely moves: features whose scales spread
over orders of magnitude, or heavy-tailed ones."""

import numpy as np


def spread_scales(n=600, p=10, seed=1):
    """Two shifted Gaussian classes, feature j scaled by 10^(-2 + 4 j / (p - 1))."""
    rng = np.random.default_rng(seed)
    y = np.where(rng.random(n) < 0.5, 1.0, -1.0)
    X = rng.standard_normal((n, p)) + 0.7 * y[:, None] * rng.standard_normal(p)
    return X * np.logspace(-2, 2, p), y


def heavy_tailed(n=1200, p=12, seed=3):
    """Word-frequency-like features: mostly zero, Pareto-tailed, standardised."""
    rng = np.random.default_rng(seed)
    y = np.where(rng.random(n) < 0.4, 1.0, -1.0)
    present = rng.random((n, p)) < 0.25 + 0.1 * (y[:, None] > 0)
    X = present * rng.pareto(1.5, (n, p)) * (1 + 0.5 * (y[:, None] > 0) * (np.arange(p) % 3 == 0))
    return (X - X.mean(axis=0)) / X.std(axis=0), y
