"""marginfit.distributed on hard data with the fit's defaults: features unscaled,
their scales spread over orders of magnitude, or heavy-tailed. The shards' solver
barely moves on such data, so the rounds alone do not get near the optimum within the
round limit; the polish must certify it from an early checkpoint, at the objective of
the single machine (MarginLinearSVC, which solves the same unscaled problem)."""

import faulthandler
import logging
import re
import warnings

import distributed
import numpy as np
import pytest
from sklearn.exceptions import ConvergenceWarning

from hard_data import heavy_tailed, spread_scales
from marginfit import distributed as md
from marginfit.svm import MarginLinearSVC

WATCHDOG = 300  # seconds per test


@pytest.fixture(autouse=True)
def watchdog():
    faulthandler.dump_traceback_later(WATCHDOG, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address="127.0.0.1:0",
                                  silence_logs=logging.CRITICAL) as cluster, \
            distributed.Client(cluster, set_as_default=False) as connected:
        yield connected


def problem(name, breast_cancer, digits):
    if name == "breast cancer, raw":
        X, labels = breast_cancer
        return X, np.where(labels == "malignant", 1.0, -1.0)
    if name == "digits 0-4 vs 5-9, raw":
        X, labels = digits
        return X[:600], np.where(labels[:600].astype(int) >= 5, 1.0, -1.0)
    if name == "scales spread over 1e4":
        return spread_scales()
    return heavy_tailed()


def objective(X, y, w, C):
    margin = y * (X @ w[:-1] + w[-1])
    return 0.5 * w @ w + C * np.maximum(0.0, 1.0 - margin).sum()


@pytest.mark.parametrize("name", ["breast cancer, raw", "digits 0-4 vs 5-9, raw",
                                  "scales spread over 1e4", "heavy-tailed, standardised"])
@pytest.mark.parametrize("n_shards", [2, 4])
def test_hard_data_reach_the_certified_optimum_with_defaults(client, breast_cancer, digits,
                                                             name, n_shards):
    X, y = problem(name, breast_cancer, digits)
    with warnings.catch_warnings():
        warnings.simplefilter("error", ConvergenceWarning)
        fitted = md.fit(X, y, C=1.0, client=client, n_shards=n_shards)
    assert fitted.converged and fitted.polished and fitted.gap <= 1e-9
    assert fitted.n_rounds < 1000
    single = MarginLinearSVC(C=1.0).fit(X, y)
    assert single._model.machine(0).gap <= 1e-9
    assert abs(fitted.objective - single.objective_[0]) <= 1e-6 * single.objective_[0]
    w = np.append(fitted.coef, fitted.intercept)
    assert fitted.objective == pytest.approx(objective(X, y, w, 1.0), rel=1e-12)


def test_a_fit_at_the_round_limit_warns_with_its_residuals(client):
    X, y = spread_scales()
    with pytest.warns(ConvergenceWarning, match="met the round limit") as caught:
        fitted = md.fit(X, y, C=1.0, client=client, n_shards=2, polish=False, max_iter=5)
    assert not fitted.converged and fitted.n_rounds == 5
    last = fitted.history[-1]
    said = [str(w.message) for w in caught if "round limit" in str(w.message)]
    assert len(said) == 1
    for value in (last.r_norm, last.eps_pri, last.s_norm, last.eps_dual, fitted.gap):
        assert f"{value:.3e}" in said[0]
    assert re.search(r"after 5 rounds", said[0])
    # A fit whose polish certifies its weights has nothing to warn about, whatever
    # the rounds reached.
    with warnings.catch_warnings():
        warnings.simplefilter("error", ConvergenceWarning)
        polished = md.fit(X, y, C=1.0, client=client, n_shards=2, max_iter=25)
    assert polished.polished and polished.gap <= 1e-9
