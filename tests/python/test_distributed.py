"""marginfit.distributed: consensus ADMM on local Dask clusters (worker processes on the
loopback interface).

The reference for accuracy is the whole problem solved on one machine by the library's
linearadmm, run in warm-started segments until its relative duality gap certifies the
objective to 1e-7. The consensus fits are certified the same way (gap=2e-7), so both
objectives lie within 2e-7 of the optimum and within 1e-6 of each other.

The 200 000 x 50 synthetic problem takes most of the time (its reference solve and
consensus fits, about 80 seconds in all); every test runs under a watchdog that ends
the session with a traceback instead of hanging.
"""

import dataclasses
import faulthandler
import logging
import os
import pickle
import signal
import threading
import warnings

import dask.array as da
import distributed
import numpy as np
import pytest
import scipy.sparse as sp
from sklearn.base import clone
from sklearn.datasets import load_iris
from sklearn.exceptions import ConvergenceWarning

from hard_data import heavy_tailed
from marginfit import distributed as md
from marginfit import solvers
from marginfit.svm import MarginLinearSVC

WATCHDOG = 600  # seconds per test
SHARDS = 8


@pytest.fixture(autouse=True)
def watchdog():
    faulthandler.dump_traceback_later(WATCHDOG, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def start_cluster(n_workers):
    cluster = distributed.LocalCluster(
        n_workers=n_workers, threads_per_worker=1, processes=True, host="127.0.0.1",
        dashboard_address="127.0.0.1:0", silence_logs=logging.CRITICAL)
    return cluster, distributed.Client(cluster, set_as_default=False)


@pytest.fixture(scope="module")
def clients():
    """Local clusters of 4 and 2 worker processes, closed at the end of the module."""
    started = {}
    try:
        for n in (4, 2):
            started[n] = start_cluster(n)
        yield {n: client for n, (_, client) in started.items()}
    finally:
        for cluster, client in started.values():
            client.close()
            cluster.close()


# ---- problems and the single-machine reference -----------------------------------------

def synthetic(n=200_000, p=50, seed=0):
    """Two Gaussian classes, unit covariance, means 2 apart along a random direction
    (about 84% separable by a plane)."""
    rng = np.random.default_rng(seed)
    y = np.where(rng.random(n) < 0.5, 1.0, -1.0)
    direction = rng.standard_normal(p)
    direction /= np.linalg.norm(direction)
    return rng.standard_normal((n, p)) + y[:, None] * direction, y


def certified(Dt, w, u, rho, C):
    """The objective at w and its relative duality gap against the dual estimate
    alpha = C min(max(-rho u, 0), 1) of the solver's scaled dual u."""
    primal = 0.5 * w @ w + C * np.maximum(0.0, 1.0 - w @ Dt).sum()
    alpha = C * np.clip(-rho * u, 0.0, 1.0)
    v = Dt @ alpha
    dual = alpha.sum() - 0.5 * v @ v
    return primal, (primal - dual) / dual


def single_machine(X, y, C, gap=1e-7, segment=100):
    """linearadmm on the whole data with the package's rho balance, in warm-started
    segments, until the relative duality gap is at most `gap`: (w with the bias last,
    objective)."""
    Z = np.asfortranarray(np.hstack([X, np.ones((X.shape[0], 1))]))
    n, P = Z.shape
    Dt = np.asfortranarray((y[:, None] * Z).T)
    G = Z.T @ Z
    rho, state = 1.0, None
    while True:
        M = np.asfortranarray(np.linalg.inv(G + np.eye(P) / (C * rho)))
        w, report = solvers.linearadmm(Z, y, Dt, M, 1.0 / (2.0 * C), rho, 1, 1e-300,
                                       max_iter=segment, warm_start=state, fresh_test=True,
                                       keep_state=True)
        state = report.final_state
        objective, gap_now = certified(Dt, w, state[P + 2 * n:P + 3 * n], rho, C)
        if gap_now <= gap:
            return w, objective
        if report.r_norm > 10.0 * report.s_norm:
            state[P + 2 * n:P + 3 * n] /= 2.0
            rho *= 2.0
        elif report.s_norm > 10.0 * report.r_norm:
            state[P + 2 * n:P + 3 * n] *= 2.0
            rho /= 2.0


def objective(X, y, w, C):
    margin = y * (X @ w[:-1] + w[-1])
    return 0.5 * w @ w + C * np.maximum(0.0, 1.0 - margin).sum()


class Problem:
    def __init__(self, name, X, y, C):
        self.name, self.X, self.y, self.C = name, X, y, C
        self.labels = np.where(y == np.unique(y)[1], 1.0, -1.0)
        self.w, self.objective = single_machine(X, self.labels, C)


@pytest.fixture(scope="module")
def cancer(breast_cancer):
    X, labels = breast_cancer
    X = (X - X.mean(axis=0)) / X.std(axis=0)
    return Problem("breast cancer", X, labels, 0.1)


@pytest.fixture(scope="module")
def large():
    X, y = synthetic()
    return Problem("synthetic 200000 x 50", X, y, 2.5 / X.shape[0])


def consensus(problem, client, **options):
    options = {"n_shards": SHARDS, "gap": 2e-7, **options}
    return md.fit(problem.X, problem.y, C=problem.C, client=client, **options)


@pytest.fixture(scope="module")
def cancer_fit(cancer, clients):
    return consensus(cancer, clients[4])


def weights(result):
    return np.append(result.coef, result.intercept)


def rounds(result):
    return [dataclasses.replace(record, elapsed=0.0) for record in result.history]


def same_bits(a, b):
    assert np.array_equal(weights(a), weights(b))
    assert rounds(a) == rounds(b)
    assert (a.n_rounds, a.objective, a.gap) == (b.n_rounds, b.objective, b.gap)


# ---- accuracy ---------------------------------------------------------------------------

def check_against_single_machine(problem, result):
    assert result.converged and result.gap <= 2e-7
    assert result.n_shards == SHARDS
    ours = objective(problem.X, problem.labels, weights(result), problem.C)
    assert result.objective == pytest.approx(ours, rel=1e-12)
    assert abs(ours - problem.objective) <= 1e-6 * problem.objective
    # The same predictions but on at most 0.01% of the samples (none of breast cancer's
    # 569; 4 of the synthetic 200 000, measured): two certified solutions still differ
    # in their weights by a few 1e-5, and samples that close to the boundary (decision
    # values up to about 1e-4) may fall either side.
    decision = problem.X @ problem.w[:-1] + problem.w[-1]
    flipped = np.sign(decision) != np.sign(problem.X @ result.coef + result.intercept)
    assert np.count_nonzero(flipped) <= 1e-4 * problem.X.shape[0]
    assert np.all(np.abs(decision[flipped]) <= 1e-3)


def test_breast_cancer_matches_single_machine(cancer, cancer_fit):
    check_against_single_machine(cancer, cancer_fit)
    assert list(cancer_fit.classes) == ["benign", "malignant"]


def test_synthetic_matches_single_machine_and_any_worker_count(large, clients):
    four = consensus(large, clients[4])
    check_against_single_machine(large, four)
    same_bits(consensus(large, clients[2]), four)


def test_breast_cancer_same_result_on_two_workers(cancer, cancer_fit, clients):
    same_bits(consensus(cancer, clients[2]), cancer_fit)


@pytest.mark.parametrize("C", [0.1, 10.0])
def test_default_fits_are_polished_to_the_certified_optimum(cancer, clients, C):
    # C = 10: the rounds alone had not met their gap in 1000 rounds; a polish
    # checkpoint certifies the optimum after a few dozen.
    polished = md.fit(cancer.X, cancer.y, C=C, client=clients[4], n_shards=SHARDS)
    assert polished.polished and polished.converged and polished.gap <= 1e-9
    assert polished.n_rounds <= 200
    single = MarginLinearSVC(C=C).fit(cancer.X, cancer.y)
    assert polished.objective == pytest.approx(single.objective_[0], rel=2e-9)
    assert polished.objective == pytest.approx(objective(cancer.X, cancer.labels, weights(polished), C),
                                               rel=1e-12)
    same_bits(md.fit(cancer.X, cancer.y, C=C, client=clients[2], n_shards=SHARDS), polished)
    plain = md.fit(cancer.X, cancer.y, C=C, client=clients[4], n_shards=SHARDS, polish=False,
                   max_iter=50)
    assert not plain.polished and plain.gap > 1e-9


def test_heavy_tailed_data_reach_the_certified_optimum_with_adaptive_penalties(clients, n_shards=2):
    # The adaptive penalties must end certified at the single machine's optimum, with
    # the same bits on any worker count (the fixed penalty's fit is in
    # test_distributed_hard.py).
    X, y = heavy_tailed()
    fitted = md.fit(X, y, C=1.0, client=clients[4], n_shards=n_shards, rho="adaptive")
    assert fitted.converged and fitted.polished and fitted.gap <= 1e-9
    single = MarginLinearSVC(C=1.0).fit(X, y)
    assert abs(fitted.objective - single.objective_[0]) <= 1e-6 * single.objective_[0]
    assert len({record.rho for record in fitted.history}) > 1, "the penalties never moved"
    same_bits(md.fit(X, y, C=1.0, client=clients[2], n_shards=n_shards, rho="adaptive"), fitted)


# ---- faults -----------------------------------------------------------------------------

def worker_pids(client):
    return set(client.run(os.getpid).values())


def computed_again(dask_scheduler):
    """Keys of shard tasks sent again with their lineage, after they found their
    shard's state lost, that then ran."""
    return [entry[0] for entry in dask_scheduler.transition_log
            if entry[1:3] == ("processing", "memory") and "-replay-" in str(entry[0])]


def test_killed_worker_gives_the_same_result(cancer, cancer_fit, clients):
    client = clients[4]
    before = worker_pids(client)
    victim = sorted(before)[0]
    killed = threading.Event()

    def kill_soon(record):
        if record.round == 10:
            # Lands while round 11 runs: its shards and their whole state are lost.
            threading.Timer(0.005, lambda: (os.kill(victim, signal.SIGKILL), killed.set())).start()

    result = consensus(cancer, client, callback=kill_soon)
    assert killed.is_set()
    same_bits(result, cancer_fit)
    assert client.run_on_scheduler(computed_again)  # the lost state was rebuilt
    client.wait_for_workers(4, timeout=60)
    after = worker_pids(client)
    assert victim not in after and len(after) == 4


@pytest.mark.parametrize("bad, message", [
    ((np.array([[1.0, np.nan]]), np.array([1])), "NaN"),
    ((sp.csr_matrix(np.array([[1.0, np.inf]])), np.array([1])), "infinity"),
    ((np.ones((2, 2)), np.array([1, -1, 1])), "y has shape"),
])
def test_worker_error_is_raised_with_its_shard(clients, bad, message):
    client = clients[4]
    good = [(np.array([[float(i), 1.0], [-1.0, float(i)]]), np.array([1, -1])) for i in range(4)]
    shards = client.scatter(good[:2] + [bad] + good[2:])
    with pytest.raises(ValueError, match=message) as caught:
        md.fit(shards, C=1.0, client=client)
    assert caught.value.shard_index == 2
    assert any("shard 2" in note for note in getattr(caught.value, "__notes__", []))


@pytest.mark.parametrize("train", [
    lambda X, y: md.fit(X, y, C=1.0, n_shards=4),
    lambda X, y: md.DistributedLinearSVC(n_shards=4).fit(X, y),
], ids=["fit", "estimator"])
def test_overflowing_data_is_named_with_its_shard(cancer, clients, train):
    # A finite 1e200 passes every check, and its shard's weights overflow in the first
    # round: NaN must not travel on as the next centres into NaN weights.
    X = cancer.X.copy()
    X[200, 0] = 1e200  # sample 200 lies in shard 1 of 4 (rows 143 to 284)
    with clients[4].as_current(), \
            pytest.raises(ValueError, match="^X: values too large: training overflowed on "
                                            "shard 1 in round 1") as caught:
        train(X, cancer.y)
    assert caught.value.shard_index == 1


def test_mixed_label_kinds_are_refused(clients):
    client = clients[4]
    X = np.array([[1.0, 0.0], [0.0, 1.0]])
    shards = client.scatter([(X, np.array([0, 1])), (X, np.array(["0", "1"]))])
    with pytest.raises(ValueError, match="numbers in some shards and text in others"):
        md.fit(shards, C=1.0, client=client)


def untidy(S):
    """S (CSR) with every stored value split into two halves, each row's columns in
    descending order: the same matrix, not in canonical form."""
    rows = np.repeat(np.arange(S.shape[0]), np.diff(S.indptr))
    order = np.lexsort((-S.indices, rows))
    return sp.csr_matrix((np.repeat(S.data[order] / 2, 2), np.repeat(S.indices[order], 2),
                          2 * S.indptr), shape=S.shape)


def test_a_shard_travels_as_its_rows_and_a_sparse_one_gives_the_dense_bits(cancer):
    """Dask pickles a shard to move it; the core's shard is rebuilt from its rows, a
    sparse one's from its CSR arrays. Rounds, evaluations and polish parts of all four
    shards agree to the bit."""
    X, y = np.where(np.abs(cancer.X[:100]) < 0.5, 0.0, cancer.X[:100]), cancer.y[:100]
    dense = md._shard_base((X, y), True)
    sparse = md._shard_base((untidy(sp.csr_matrix(X)), y), True)
    assert sparse.sparse and not dense.sparse
    shards = [dense, sparse] + [pickle.loads(pickle.dumps(s)) for s in (dense, sparse)]
    assert shards[3].sparse
    center = np.linspace(-1.0, 1.0, dense.P)
    runs = []
    for s in shards:
        first = s.round("malignant", 0.1, 8, 1.0, center, 10, 1e-6, None)
        second = s.round("malignant", 0.1, 8, 1.0, -center, 10, 1e-6, first[:3])
        start = s.polish_start("malignant", 0.1, second[0], second[1])
        # max_violators far above the shard's samples, as the driver asks (4 P).
        parts = s.polish_evaluate("malignant", 0.1, second[0], second[1], center,
                                  start.indices, start.alpha, 4 * s.P)
        runs.append([*first, *second, *s.evaluate("malignant", 0.1, center, *second[:2]),
                     *vars(start).values(), *vars(parts).values()])
    assert runs[0][-1].shape[0] > 0  # some violators, rows and all
    for run in runs[1:]:
        assert all(np.array_equal(x, y) for x, y in zip(run, runs[0]))


# ---- inputs, settings, progress ------------------------------------------------------

def shard_sizes(n):
    """The rows of each of the SHARDS shards a numpy X of n rows is cut into."""
    return [n // SHARDS + (i < n % SHARDS) for i in range(SHARDS)]


def test_dask_array_and_futures_give_the_numpy_result(cancer, clients):
    client = clients[4]
    n = cancer.X.shape[0]
    sizes = shard_sizes(n)
    bounds = np.cumsum([0] + sizes)
    from_numpy = consensus(cancer, client, max_iter=15)
    X = da.from_array(cancer.X, chunks=(tuple(sizes), 10))
    from_dask = md.fit(X, cancer.y, C=cancer.C, client=client, gap=2e-7, max_iter=15)
    shards = client.scatter([(cancer.X[a:b], cancer.y[a:b]) for a, b in zip(bounds, bounds[1:])])
    from_futures = md.fit(shards, C=cancer.C, client=client, gap=2e-7, max_iter=15)
    same_bits(from_dask, from_numpy)
    same_bits(from_futures, from_numpy)
    assert not from_numpy.converged and from_numpy.n_rounds == 15


@pytest.fixture(scope="module")
def sparse_cancer(cancer, clients):
    """The standardised breast cancer data with entries below 0.5 in size made 0, and
    its consensus fit from the dense array."""
    X = np.where(np.abs(cancer.X) < 0.5, 0.0, cancer.X)
    return X, md.fit(X, cancer.y, C=cancer.C, n_shards=SHARDS, max_iter=15, client=clients[4])


def sparse_shards(X, y, client, form):
    S = sp.csr_matrix(X)
    if form == "scipy":
        return untidy(S), y
    sizes = shard_sizes(X.shape[0])
    if form == "dask":  # columns in three chunks, which the fit joins
        return da.from_array(S, chunks=(tuple(sizes), 12), asarray=False), y
    bounds = np.cumsum([0] + sizes)
    return client.scatter([(sp.csc_matrix(X[a:b]), y[a:b])
                           for a, b in zip(bounds, bounds[1:])]), None


@pytest.mark.parametrize("form", ["scipy", "dask", "futures"])
def test_sparse_shards_stay_sparse_and_give_the_dense_fit(cancer, sparse_cancer, clients, form):
    client = clients[4]
    X, dense = sparse_cancer
    data, labels = sparse_shards(X, cancer.y, client, form)
    options = {"n_shards": SHARDS} if form == "scipy" else {}
    same_bits(md.fit(data, labels, C=cancer.C, client=client, max_iter=15, **options), dense)
    shards = md._Shards(client, data, labels, options.get("n_shards"), True)
    assert client.gather(client.map(lambda base: base.sparse, shards.bases)) == [True] * SHARDS


def test_a_wide_sparse_fit_leaves_unused_columns_at_zero(clients):
    """10^5 columns, 16 rows a shard: the polish exchanges rows of P values, and asks
    for up to 4 P violators a shard, which must not mean room for 4 P rows."""
    rng = np.random.default_rng(0)
    n, p = 64, 10**5
    used = rng.choice(p, 400, replace=False)
    y = np.where(np.arange(n) % 2 == 0, 1.0, -1.0)
    noise = sp.csr_matrix((rng.standard_normal(8 * n),
                           (np.repeat(np.arange(n), 8), rng.choice(used[1:], 8 * n))),
                          shape=(n, p))
    X = (noise + sp.csr_matrix((y, (np.arange(n), np.full(n, used[0]))), shape=(n, p))).tocsr()
    result = md.fit(X, y, C=1.0, n_shards=4, client=clients[4])
    assert result.converged and result.polished and result.gap <= 1e-9
    assert not result.coef[np.setdiff1d(np.arange(p), used)].any()
    assert np.array_equal(np.sign(X @ result.coef + result.intercept), y)
    single = MarginLinearSVC(C=1.0).fit(X, y)
    assert result.objective == pytest.approx(single.objective_[0], rel=2e-9)


@pytest.mark.parametrize("options, message", [
    ({"C": 0.0}, "C must be"),
    ({"tol": -1.0}, "tol must be"),
    ({"gap": float("nan")}, "gap must be"),
    ({"polish": 1}, "polish must be"),
    ({"max_iter": 0}, "max_iter must be"),
    ({"rho": "fast"}, "rho must be"),
    ({"inner_iter": 1.5}, "inner_iter must be"),
    ({"n_shards": 0}, "n_shards must be"),
    ({"n_shards": 600}, "more than the 569 samples"),
    ({"y": None}, "y is required"),
    ({"y": np.arange(569) % 3}, "needs 2 classes"),
])
def test_bad_settings_are_refused(cancer, clients, options, message):
    arguments = {"y": cancer.y, "C": 1.0, **options}
    with pytest.raises(ValueError, match=message):
        md.fit(cancer.X, client=clients[4], **arguments)


def no_current_client():
    try:
        distributed.Client.current(allow_global=True)
    except ValueError:
        return True
    return False


def test_without_a_client_a_local_cluster_runs_the_fit(cancer, clients):
    assert no_current_client()
    alone = md.fit(cancer.X, cancer.y, C=cancer.C, n_shards=SHARDS, max_iter=3)
    assert no_current_client()  # the cluster started for the fit is gone with it
    same_bits(alone, md.fit(cancer.X, cancer.y, C=cancer.C, n_shards=SHARDS, max_iter=3,
                            client=clients[4]))


def test_progress_is_logged_only_when_asked(cancer, clients, caplog, capfd):
    md.fit(cancer.X, cancer.y, client=clients[4], max_iter=3)
    assert "round" not in capfd.readouterr().err
    with caplog.at_level(logging.INFO, logger="marginfit.distributed"):
        result = md.fit(cancer.X, cancer.y, client=clients[4], max_iter=3)
    lines = [r.getMessage() for r in caplog.records if r.name == "marginfit.distributed"]
    # The rounds, then the polish of the last state, one line per polish round.
    heads = [line.split(":")[0] for line in lines]
    assert heads[:3] == ["round 1", "round 2", "round 3"] and set(heads[3:]) == {"polish"}
    last = result.history[-1]
    assert f"primal {last.r_norm:.3e} (eps {last.eps_pri:.3e})" in lines[2]


# ---- the estimator ----------------------------------------------------------------------

def test_estimator_verbose_logs_machines_then_rounds(clients, caplog, capfd):
    X, y = load_iris(return_X_y=True)
    X = (X - X.mean(axis=0)) / X.std(axis=0)
    lines = {}
    with clients[2].as_current():
        for verbose in (0, 1, 2):
            caplog.clear()
            with caplog.at_level(logging.INFO, logger="marginfit.distributed"):
                model = md.DistributedLinearSVC(C=0.1, n_shards=2, max_iter=4,
                                                verbose=verbose).fit(X, y)
            lines[verbose] = [r.getMessage() for r in caplog.records
                              if r.name == "marginfit.distributed"]
    assert "round" not in capfd.readouterr().err
    assert lines[0] == []
    assert len(lines[1]) == 3
    for index, line in enumerate(lines[1]):
        rounds = len(model.history_[index])
        assert line.startswith(f"DistributedLinearSVC: machine {index} (class {index!r} "
                               f"against the rest): {rounds} rounds, ")
        assert f"gap {model.gap_[index]:.3e}" in line
    assert lines[2][-3:] == lines[1]
    heads = {line.split(": ")[0 if line.startswith("polish") else 1]
             for line in lines[2][:-3]}
    assert {"round 1", "round 4"} <= heads


def test_estimator_one_versus_rest_matches_the_package(clients):
    X, y = load_iris(return_X_y=True)
    X = (X - X.mean(axis=0)) / X.std(axis=0)
    client = clients[4]
    with client.as_current():
        model = md.DistributedLinearSVC(C=0.1, n_shards=4, gap=1e-5).fit(X, y)
    local = MarginLinearSVC(C=0.1, gap=1e-6, tol=1e-6).fit(X, y)
    assert model.coef_.shape == (3, 4) and list(model.classes_) == [0, 1, 2]
    np.testing.assert_allclose(model.objective_, local.objective_, rtol=2e-5)
    assert np.mean(model.predict(X) == local.predict(X)) >= 0.99
    assert model.score(X, y) == pytest.approx(local.score(X, y), abs=0.01)
    assert model.n_iter_ == model.n_rounds_ == max(len(h) for h in model.history_)
    assert len(model.history_) == 3 and model.n_shards_ == 4
    assert all(isinstance(r, md.RoundRecord) for h in model.history_ for r in h)
    # A dask array is predicted lazily, with the same classes.
    lazy = model.predict(da.from_array(X, chunks=(50, 4)))
    assert isinstance(lazy, da.Array)
    np.testing.assert_array_equal(lazy.compute(), model.predict(X))


def test_estimator_takes_sparse_data(cancer, sparse_cancer, clients):
    X, _ = sparse_cancer
    S = sp.csr_matrix(X)
    with clients[4].as_current(), warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        dense = md.DistributedLinearSVC(C=0.1, n_shards=4, max_iter=5).fit(X, cancer.y)
        model = md.DistributedLinearSVC(C=0.1, n_shards=4, max_iter=5).fit(S, cancer.y)
    np.testing.assert_array_equal(model.coef_, dense.coef_)
    np.testing.assert_array_equal(model.intercept_, dense.intercept_)
    assert model.n_features_in_ == 30
    np.testing.assert_array_equal(model.predict(S), dense.predict(X))
    lazy = model.decision_function(da.from_array(S, chunks=(100, 30), asarray=False))
    np.testing.assert_allclose(lazy.compute(), dense.decision_function(X), rtol=1e-12,
                               atol=1e-12)


def test_estimator_api(cancer, clients):
    address = clients[4].scheduler.address
    model = md.DistributedLinearSVC(C=0.5, max_iter=2, n_shards=4, scheduler=address)
    assert clone(model).get_params() == model.get_params()
    with pytest.warns(ConvergenceWarning, match="max_iter=2"):
        model.fit(cancer.X, cancer.y)
    assert model.n_rounds_ == 2 and model.n_features_in_ == 30
    with pytest.raises(ValueError, match="30 features"):
        model.predict(cancer.X[:, :5])
    with pytest.raises(ValueError, match="NaN"):
        model.fit(np.full((4, 2), np.nan), [0, 1, 0, 1])


# ---- sample and class weights -------------------------------------------------------------

def cancer_weights(n):
    """1 to 4 in turn, every seventh sample 0 (left out)."""
    weights = 1.0 + (np.arange(n) % 4)
    weights[::7] = 0.0
    return weights


@pytest.mark.parametrize("sample_weight, class_weight", [
    (cancer_weights, "balanced"),
    (None, {"malignant": 3.0, "other": 2.0, "benign": 1.0}),  # a key of no class, dropped
])
def test_weighted_fit_is_the_weighted_single_machine_s(cancer, clients, sample_weight,
                                                       class_weight):
    X, y = cancer.X, cancer.y
    weights = None if sample_weight is None else sample_weight(len(y))
    with clients[4].as_current():
        model = md.DistributedLinearSVC(C=0.1, n_shards=4, class_weight=class_weight).fit(
            X, y, sample_weight=weights)
    local = MarginLinearSVC(C=0.1, class_weight=class_weight).fit(X, y, sample_weight=weights)
    np.testing.assert_array_equal(model.class_weight_, local.class_weight_)
    assert model.polished_.all() and model.gap_[0] <= 1e-9
    np.testing.assert_allclose(model.objective_, local.objective_, rtol=1e-9)
    np.testing.assert_allclose(model.coef_, local.coef_, rtol=0, atol=1e-7)
    # The weights matter: the unweighted optimum is another.
    plain = MarginLinearSVC(C=0.1).fit(X, y)
    assert np.abs(plain.coef_ - local.coef_).max() > 1e-2


def test_weights_of_one_are_none_and_a_dask_fit_is_the_numpy_fit(cancer, clients):
    X, y = cancer.X, cancer.y
    weights = cancer_weights(len(y))
    with clients[4].as_current(), warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)  # 30 rounds: the bits are the test
        options = dict(C=0.1, n_shards=4, max_iter=30)
        plain = md.DistributedLinearSVC(**options).fit(X, y)
        ones = md.DistributedLinearSVC(**options).fit(X, y, sample_weight=np.ones(len(y)))
        weighted = md.DistributedLinearSVC(**options).fit(X, y, sample_weight=weights)
        lazy = md.DistributedLinearSVC(**options).fit(
            da.from_array(X, chunks=(100, 30)), da.from_array(y, chunks=100),
            sample_weight=da.from_array(weights, chunks=100))
    for a, b in ((ones, plain), (lazy, weighted)):
        np.testing.assert_array_equal(a.coef_, b.coef_)
        np.testing.assert_array_equal(a.intercept_, b.intercept_)
        assert a.n_rounds_ == b.n_rounds_


def test_bad_weights_are_refused(cancer, clients):
    X, y = cancer.X, cancer.y
    client = clients[4]
    with client.as_current():
        with pytest.raises(ValueError, match="Negative values in data passed to `sample_weight`"):
            md.DistributedLinearSVC(n_shards=4).fit(X, y, sample_weight=-np.ones(len(y)))
        with pytest.raises(ValueError, match="not in class_weight"):
            md.DistributedLinearSVC(n_shards=4, class_weight={"benign": 2.0, "x": 1.0}).fit(X, y)
        with pytest.raises(ValueError, match="positive and finite"):
            md.DistributedLinearSVC(n_shards=4, class_weight={"benign": 0.0}).fit(X, y)
        # The first of four shards, all of weight 0: a core shard keeps every sample.
        first = np.where(np.arange(len(y)) < 143, 0.0, 1.0)
        with pytest.raises(ValueError, match="no sample of positive weight") as raised:
            md.DistributedLinearSVC(n_shards=4).fit(X, y, sample_weight=first)
        assert raised.value.shard_index == 0
        futures = client.scatter([(X[:300], y[:300]), (X[300:], y[300:])])
        with pytest.raises(ValueError, match="not futures of shards"):
            md.DistributedLinearSVC(class_weight="balanced").fit(futures)


# ---- data made on the workers -----------------------------------------------------------

def generated_chunk(index, rows, p):
    """Rows and labels of one chunk, made where the chunk is computed."""
    rng = np.random.default_rng(100 + index)
    y = np.where(rng.random(rows) < 0.3, 1.0, -1.0)
    return rng.standard_normal((rows, p)) + 0.7 * y[:, None], y


def generated(chunks, rows, p):
    import dask

    parts = [dask.delayed(generated_chunk, pure=True)(i, rows, p) for i in range(chunks)]
    X = da.concatenate([da.from_delayed(part[0], (rows, p), np.float64) for part in parts])
    y = da.concatenate([da.from_delayed(part[1], (rows,), np.float64) for part in parts])
    return X, y


class ResultSizes(distributed.diagnostics.plugin.SchedulerPlugin):
    """The size of every task result the workers report (Dask's sizeof, which the
    package tells a shard's real size)."""
    name = "marginfit-result-sizes"

    def start(self, scheduler):
        self.scheduler, self.sizes = scheduler, []

    def transition(self, key, start, finish, *args, **kwargs):
        if finish == "memory":
            self.sizes.append((str(key), self.scheduler.tasks[key].nbytes))


def result_sizes(dask_scheduler):
    plugin = dask_scheduler.plugins.pop(ResultSizes.name)
    return plugin.sizes


def test_a_dask_array_made_on_the_workers_is_never_gathered(clients):
    import tracemalloc

    client = clients[2]
    chunks, rows, p = 8, 40_000, 50
    X, y = generated(chunks, rows, p)
    chunk_bytes = rows * (p + 2) * 8           # its rows with the bias column, and labels
    client.register_scheduler_plugin(ResultSizes())
    tracemalloc.start()
    try:
        with client.as_current():
            # "balanced": the class counts are summed over the chunks on the workers.
            model = md.DistributedLinearSVC(C=0.01, class_weight="balanced").fit(X, y)
        _, driver_peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
        sizes = client.run_on_scheduler(result_sizes)
    assert model.n_shards_ == chunks and model.polished_.all() and model.gap_[0] <= 1e-9
    assert 2.0 < model.class_weight_[1] / model.class_weight_[0] < 2.6
    # No result larger than a shard (a shard with its states), the shards among them.
    largest = max(size for _, size in sizes)
    assert chunk_bytes < largest <= 1.2 * chunk_bytes, sorted(sizes, key=lambda s: -s[1])[:3]
    # The driver (client and scheduler) held less than one chunk at any time: P-vectors,
    # per-shard numbers, the polish's free rows (and, weighted, each sample's factor).
    assert driver_peak < chunk_bytes, (driver_peak, chunk_bytes)
