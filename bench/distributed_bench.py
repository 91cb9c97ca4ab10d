#!/usr/bin/python3
"""Consensus ADMM on Dask against the single-machine solve.

The problem is the synthetic one of tests/python/test_distributed.py: 200 000 samples
of 50 features, two Gaussian classes with means 2 apart, C = 2.5 / n, split into 8
shards. The single-machine solve is the package's own (MarginLinearSVC's lineariadmm
with rho "auto"), on one core; the consensus fits run on LocalClusters of 1, 2 and 4
worker processes of one thread each (on loopback), with the same tol and gap target,
so both objectives are certified to the same relative duality gap. Wall times start
with the data on the driver and include sending the shards, the preparation and the
closing evaluation; starting the cluster is reported apart.

Bytes per round are measured, not estimated: every process's TCP comm counts the bytes
it writes (the client, scheduler and nannies share the driver process; each worker
counts its own), read after round K1 and after round K2 of one fit; the difference
divided by K2 - K1 is what one round sends over all links (worker heartbeats and the
one reading of the counters included). Counting between whole fits instead would mix
in the shards' transfer, which varies when Dask moves a queued preparation task and
its rows to another worker.

    PYTHONPATH=python MARGINFIT_LIBRARY=build/libmarginfit.so \\
        /usr/bin/python3 bench/distributed_bench.py [--n 200000] [--workers 1,2,4] [--gap 1e-6]

--hard: the hard problems instead, with the fit's defaults (rho "auto", polish, gap
1e-9, 1000 rounds) and beside them the adaptive penalty (rho "adaptive"), one shard per
worker on 2 and 4 workers, against the single machine's certified optimum
(MarginLinearSVC's defaults, which solve the same problem: no scaling, the intercept
the weight of a column of ones; C = 1 throughout): the bundled breast cancer and
digits (0-4 against 5-9) data unscaled; Debian's package list of this machine, the
short descriptions' words hashed into 2^10 counts (every 8th package, "libdevel"
against the rest); a synthetic problem whose feature scales spread over 1e4; and an
e-mail-like one (4601 x 57, heavy-tailed word frequencies, standardised).

--scale: the synthetic problem at --scale-n rows (10 000 000 by default; 50 features),
made chunk by chunk (--chunks, 16) by the workers from a generator of each chunk's own,
on --workers (4) single-threaded workers of --memory-limit (4GB) each, with spilling
off; wall time less the chunks' making (timed apart), peak RSS of every worker, and the
single machine (MarginLinearSVC, --single-jobs 1,4 as n_jobs; '' for none) on the same
data made in the driver, which needs about 3.5 times the data's size:

    taskset -c 0-11 bench/distributed_bench.py --scale --scale-n 5000000 --chunks 8
    taskset -c 0-11 bench/distributed_bench.py --scale --scale-n 12000000 --single-jobs ''
"""
import argparse
import logging
import os
import time
import warnings

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import distributed  # noqa: E402
import numpy as np  # noqa: E402

from marginfit import distributed as md  # noqa: E402
from marginfit.svm import MarginLinearSVC  # noqa: E402

SHARDS = 8
K1, K2 = 10, 30


def synthetic(n, p=50, seed=0):
    rng = np.random.default_rng(seed)
    y = np.where(rng.random(n) < 0.5, 1.0, -1.0)
    direction = rng.standard_normal(p)
    direction /= np.linalg.norm(direction)
    return rng.standard_normal((n, p)) + y[:, None] * direction, y


def spam_like(n=4601, p=57, seed=0):
    """Word frequencies: mostly zero, Pareto-tailed where present, a third of the words
    more frequent in the positive class; standardised."""
    rng = np.random.default_rng(seed)
    y = np.where(rng.random(n) < 0.4, 1.0, -1.0)
    present = rng.random((n, p)) < 0.25 + 0.1 * (y[:, None] > 0)
    X = present * rng.pareto(1.5, (n, p)) * \
        (1 + 0.5 * (y[:, None] > 0) * (np.arange(p) % 3 == 0))
    return (X - X.mean(0)) / X.std(0), y


def spread_scales(n=3000, p=20, seed=1):
    """Two shifted Gaussian classes, feature j scaled by 10^(-2 + 4 j / (p - 1))."""
    rng = np.random.default_rng(seed)
    y = np.where(rng.random(n) < 0.5, 1.0, -1.0)
    X = rng.standard_normal((n, p)) + 0.7 * y[:, None] * rng.standard_normal(p)
    return X * np.logspace(-2, 2, p), y


def bundled(name):
    path = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "data",
                        f"{name}.csv")
    raw = np.loadtxt(path, delimiter=",", skiprows=1, dtype=str)
    return raw[:, 1:].astype(np.float64), raw[:, 0]


DEBIAN_LISTS = "/var/lib/apt/lists"


def debian_descriptions(bits=10, every=8, section="libdevel"):
    """The short descriptions of the packages in this machine's apt lists (the
    bookworm main list, lz4-compressed, read through unlz4; /var/lib/dpkg/status when
    there is none), lower-cased words hashed (crc32) into 2^bits counts; every
    `every`-th package in list order; label: the package's section is `section`."""
    import glob
    import re
    import subprocess
    import zlib

    lists = sorted(glob.glob(os.path.join(DEBIAN_LISTS, "*_main_binary-*_Packages*")))
    lists = [f for f in lists if "security" not in f and "updates" not in f] or lists
    if lists:
        text = subprocess.run(["unlz4", "-c", lists[0]] if lists[0].endswith(".lz4")
                              else ["cat", lists[0]], check=True, capture_output=True).stdout
        text = text.decode("utf-8", "replace")
    else:
        with open("/var/lib/dpkg/status", encoding="utf-8", errors="replace") as f:
            text = f.read()
    rows, labels = [], []
    for number, stanza in enumerate(text.split("\n\n")):
        if number % every:
            continue
        fields = dict(re.findall(r"^([A-Za-z-]+): (.*)$", stanza, re.M))
        if "Description" not in fields or "Section" not in fields:
            continue
        counts = np.zeros(1 << bits)
        for word in re.findall(r"[a-z0-9]+", fields["Description"].lower()):
            counts[zlib.crc32(word.encode()) & ((1 << bits) - 1)] += 1
        rows.append(counts)
        labels.append(1.0 if fields["Section"].split("/")[-1] == section else -1.0)
    return np.array(rows), np.array(labels)


def hard_problems():
    X, labels = bundled("breast_cancer")
    yield "breast cancer, raw", X, np.where(labels == "malignant", 1.0, -1.0)
    X, labels = bundled("digits")
    yield "digits 0-4 vs 5-9, raw", X, np.where(labels.astype(int) >= 5, 1.0, -1.0)
    X, y = debian_descriptions()
    yield f"Debian descriptions {X.shape[0]} x {X.shape[1]}, hashed counts", X, y
    yield "scales spread over 1e4", *spread_scales()
    yield "e-mail-like 4601 x 57", *spam_like()


def hard(workers_list):
    C = 1.0
    rows = []
    for name, X, y in hard_problems():
        start = time.perf_counter()
        single = MarginLinearSVC(C=C).fit(X, y)
        seconds = single_seconds = time.perf_counter() - start
        machine = single._model.machine(0)
        print(f"{name}: single machine {seconds:.2f} s, objective {machine.objective:.10g}, "
              f"gap {machine.gap:.1e}", flush=True)
        for workers in workers_list:
            with distributed.LocalCluster(
                    n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                    dashboard_address="127.0.0.1:0", silence_logs=logging.CRITICAL) as cluster, \
                    distributed.Client(cluster, set_as_default=False) as client:
                for penalty, rho in (("auto (default)", "auto"), ("adaptive", "adaptive")):
                    start = time.perf_counter()
                    with warnings.catch_warnings():
                        warnings.simplefilter("ignore")
                        result = md.fit(X, y, C=C, client=client, n_shards=workers, rho=rho)
                    seconds = time.perf_counter() - start
                    relative = (result.objective - machine.objective) / machine.objective
                    rows.append((name, single_seconds, workers, penalty, result.n_rounds, seconds,
                                 result.gap, result.polished, relative))
                    if not result.gap <= 1e-9:
                        print(f"  NOT CERTIFIED: {name}, {workers} workers, {penalty}")
                    print(f"  {workers} workers, {penalty}: {result.n_rounds} rounds, "
                          f"{seconds:.1f} s, gap {result.gap:.1e}, objective {relative:+.1e} "
                          "relative to the single machine", flush=True)
    print()
    print("| problem | single machine s | workers | penalty | rounds | wall s | gap | polished "
          "| objective vs single (relative) |")
    print("|---|---|---|---|---|---|---|---|---|")
    for name, single_seconds, workers, penalty, rounds, seconds, gap, polished, relative in rows:
        print(f"| {name} | {single_seconds:.2f} | {workers} | {penalty} | {rounds} | {seconds:.1f} "
              f"| {gap:.1e} | {'yes' if polished else 'no'} | {relative:+.1e} |")


# ---- --scale: a problem larger than a worker's memory, made on the workers ------------

def scale_direction(p, seed=0):
    direction = np.random.default_rng(seed).standard_normal(p)
    return direction / np.linalg.norm(direction)


def scale_chunk(index, rows, p, seed=0):
    """Chunk `index` of the --scale problem: the synthetic problem's two Gaussian
    classes, from a generator of its own, so any process makes the same rows."""
    rng = np.random.default_rng([seed, index])
    y = np.where(rng.random(rows) < 0.5, 1.0, -1.0)
    X = rng.standard_normal((rows, p))
    for j, shift in enumerate(scale_direction(p, seed)):  # no temporary of the chunk's size
        X[:, j] += shift * y
    return X, y


def peak_rss():
    """This process's peak resident memory, bytes."""
    import resource

    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def scale(args, workers_list):
    import dask
    import dask.array as da

    n, p, chunks = args.scale_n, 50, args.chunks
    rows = n // chunks
    n = rows * chunks
    C = 2.5 / n
    size = n * p * 8
    print(f"--scale: {n} x {p} doubles ({size / 1e9:.1f} GB) in {chunks} chunks of {rows} rows "
          f"made on the workers, C = {C:.3g}, tol {args.tol:g}, gap {args.gap:g}; worker "
          f"memory limit {args.memory_limit}", flush=True)
    results = []
    for workers in workers_list:
        # The memory limit holds (a worker past 95% of it is restarted), but nothing is
        # spilled: every round reads every shard, and a spilled shard comes back as a
        # copy of its rows.
        with dask.config.set({"distributed.worker.memory.target": False,
                              "distributed.worker.memory.spill": False}), \
                distributed.LocalCluster(
                n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                dashboard_address="127.0.0.1:0", memory_limit=args.memory_limit,
                silence_logs=logging.CRITICAL) as cluster, \
                distributed.Client(cluster, set_as_default=False) as client:
            parts = [dask.delayed(scale_chunk, pure=True)(i, rows, p) for i in range(chunks)]
            X = da.concatenate([da.from_delayed(part[0], (rows, p), np.float64) for part in parts])
            y = da.concatenate([da.from_delayed(part[1], (rows,), np.float64) for part in parts])
            # Making the chunks alone, timed apart: the fit makes them again on its workers.
            start = time.perf_counter()
            client.compute(X[:, 0].sum()).result()
            making = time.perf_counter() - start
            start = time.perf_counter()
            result = md.fit(X, y, C=C, client=client, tol=args.tol, gap=args.gap,
                            inner_iter=args.inner_iter)
            seconds = time.perf_counter() - start
            rss = sorted(client.run(peak_rss).values())
            inner = sum(h.inner_iterations for h in result.history) / result.n_shards
            print(f"{workers} worker(s): {seconds:.1f} s with the chunks made ({making:.1f} s "
                  f"of it), {result.n_rounds} rounds, {inner:.0f} inner iterations per shard, "
                  f"objective {result.objective:.10g}, gap {result.gap:.1e}, polished "
                  f"{result.polished}; peak RSS per worker "
                  f"{', '.join(f'{r / 1e9:.2f}' for r in rss)} GB", flush=True)
            results.append((f"consensus, {workers} workers", seconds - making, result.n_rounds,
                            f"{inner:.0f}", result.objective, result.gap, max(rss)))
    singles = []
    if args.single_jobs:
        start = time.perf_counter()
        X = np.empty((n, p))
        y = np.empty(n)
        for i in range(chunks):
            X[i * rows:(i + 1) * rows], y[i * rows:(i + 1) * rows] = scale_chunk(i, rows, p)
        print(f"single machine: the data made in {time.perf_counter() - start:.1f} s",
              flush=True)
        for jobs in [int(j) for j in args.single_jobs.split(",")]:
            start = time.perf_counter()
            svm = MarginLinearSVC(C=C, tol=args.tol, gap=args.gap, max_iter=10**7,
                                  n_jobs=None if jobs == 1 else jobs).fit(X, y)
            seconds = time.perf_counter() - start
            machine = svm._model.machine(0)
            print(f"single machine, n_jobs={jobs}: {seconds:.1f} s, {machine.iterations} "
                  f"iterations, objective {machine.objective:.10g}, gap {machine.gap:.1e}; "
                  f"peak RSS {peak_rss() / 1e9:.2f} GB", flush=True)
            singles.append((jobs, seconds))
            results.insert(len(singles) - 1, (f"single machine, n_jobs={jobs}", seconds,
                                              machine.iterations, "-", machine.objective,
                                              machine.gap, peak_rss()))
    one = dict(singles).get(1)
    print()
    print("| solve | wall s | rounds / iterations | inner iterations per shard | objective "
          "| gap | peak RSS GB (per worker) | speed-up vs single, one thread |")
    print("|---|---|---|---|---|---|---|---|")
    for name, seconds, count, inner, objective, gap, rss in results:
        speedup = "-" if one is None else f"{one / seconds:.2f}"
        print(f"| {name} | {seconds:.1f} | {count} | {inner} | {objective:.10g} | {gap:.1e} "
              f"| {rss / 1e9:.2f} | {speedup} |")


def count_bytes():
    """Makes this process's TCP comms count the bytes they write (once)."""
    from distributed.comm import tcp

    if getattr(tcp.TCP, "_bench_counting", False):
        return
    write = tcp.TCP.write

    async def counted(self, msg, serializers=None, on_error="message"):
        sent = await write(self, msg, serializers=serializers, on_error=on_error)
        tcp.TCP._bench_bytes += sent
        return sent

    tcp.TCP.write = counted
    tcp.TCP._bench_bytes = 0
    tcp.TCP._bench_counting = True


def bytes_sent():
    from distributed.comm import tcp

    return tcp.TCP._bench_bytes


def total_bytes(client):
    return bytes_sent() + sum(client.run(bytes_sent).values())


def single_machine(X, y, C, tol, gap):
    """MarginLinearSVC's solve: (seconds, iterations, objective, gap)."""
    start = time.perf_counter()
    svm = MarginLinearSVC(C=C, tol=tol, gap=gap, max_iter=10**7).fit(X, y)
    seconds = time.perf_counter() - start
    machine = svm._model.machine(0)  # the core's record of the solve, with its gap
    return seconds, machine.iterations, machine.objective, machine.gap


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=200_000)
    ap.add_argument("--workers", default="1,2,4")
    ap.add_argument("--tol", type=float, default=1e-4)
    ap.add_argument("--gap", type=float, default=1e-6)
    ap.add_argument("--hard", action="store_true",
                    help="the hard problems with the defaults and the adaptive penalty "
                         "(--workers 2,4)")
    ap.add_argument("--scale", action="store_true",
                    help="a problem larger than a worker's memory, made on the workers "
                         "(--workers 4)")
    ap.add_argument("--scale-n", type=int, default=10_000_000)
    ap.add_argument("--chunks", type=int, default=16)
    ap.add_argument("--memory-limit", default="4GB")
    ap.add_argument("--single-jobs", default="1,4",
                    help="n_jobs of the single-machine fits of --scale ('' for none)")
    ap.add_argument("--inner-iter", type=lambda v: v if v == "auto" else int(v),
                    default=md.INNER_ITER)
    args = ap.parse_args()
    if args.scale:
        scale(args, [int(w) for w in (args.workers if args.workers != "1,2,4" else "4").split(",")])
        return
    if args.hard:
        hard([int(w) for w in (args.workers if args.workers != "1,2,4" else "2,4").split(",")])
        return
    X, y = synthetic(args.n)
    C = 2.5 / args.n
    print(f"problem: {args.n} x {X.shape[1]}, C = {C:.3g}, {SHARDS} shards, tol {args.tol:g}, "
          f"gap {args.gap:g}; {os.cpu_count()} cores")

    seconds, iterations, objective, gap = single_machine(X, y, C, args.tol, args.gap)
    print(f"single machine: {seconds:.1f} s, {iterations} iterations, objective "
          f"{objective:.10g}, gap {gap:.2e}", flush=True)
    rows = [("single machine", "-", seconds, iterations, "-", objective, gap)]

    count_bytes()
    timings = {}
    per_round = {}
    for workers in [int(w) for w in args.workers.split(",")]:
        start = time.perf_counter()
        cluster = distributed.LocalCluster(
            n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
            dashboard_address="127.0.0.1:0", silence_logs=logging.CRITICAL)
        client = distributed.Client(cluster, set_as_default=False)
        startup = time.perf_counter() - start
        try:
            client.run(count_bytes)
            start = time.perf_counter()
            result = md.fit(X, y, C=C, client=client, n_shards=SHARDS, tol=args.tol,
                            gap=args.gap)
            seconds = time.perf_counter() - start
            inner = sum(h.inner_iterations for h in result.history) / SHARDS
            print(f"{workers} worker(s): {seconds:.1f} s (cluster start {startup:.1f} s), "
                  f"{result.n_rounds} rounds, {inner:.0f} inner iterations per shard, "
                  f"objective {result.objective:.10g}, gap {result.gap:.2e}", flush=True)
            timings[workers] = seconds
            rows.append(("consensus", workers, seconds, result.n_rounds, f"{inner:.0f}",
                         result.objective, result.gap))
            marks = {}

            def mark(record):
                if record.round in (K1, K2):
                    marks[record.round] = total_bytes(client)

            # The rounds alone (no polish, a tolerance they cannot meet), so that they
            # reach K2 whenever the fit above ended; the round limit's warning is expected.
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                md.fit(X, y, C=C, client=client, n_shards=SHARDS, tol=1e-15, gap=0,
                       max_iter=K2, callback=mark)
            per_round[workers] = (marks[K2] - marks[K1]) / (K2 - K1)
        finally:
            client.close()
            cluster.close()

    single = rows[0][2]
    base = timings.get(1)
    print()
    print("| solve | workers | wall s | rounds / iterations | inner iterations per shard "
          "| objective | gap | speed-up vs single | efficiency vs 1 worker |")
    print("|---|---|---|---|---|---|---|---|---|")
    for name, workers, seconds, count, inner, objective, gap in rows:
        speedup = single / seconds
        efficiency = "-" if workers == "-" or base is None else \
            f"{base / (workers * seconds):.2f}"
        print(f"| {name} | {workers} | {seconds:.1f} | {count} | {inner} | {objective:.10g} "
              f"| {gap:.1e} | {speedup:.2f} | {efficiency} |")
    payload = SHARDS * 2 * 8 * (X.shape[1] + 1)
    print()
    for workers, sent in per_round.items():
        print(f"bytes per round, {workers} worker(s): {sent:,.0f} on all links "
              f"(payload {payload:,} B: a centre down and the weights up per shard)")


if __name__ == "__main__":
    main()
