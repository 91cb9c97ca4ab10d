#!/usr/bin/python3
"""Sparse benchmark problems as LIBSVM files, built deterministically.

    bench/sparse_data.py [OUT] [--problems debian,zipf] [--hash-bits 18] [--force]

Each problem goes to OUT/NAME/ (OUT defaults to build-bench/sparse/) as train.svm,
test.svm and meta.json (n, p, nnz, classes, parameters, build time). Files are
`label idx:val ...` with 1-based strictly ascending indices. A problem whose meta.json
exists, was built with the same parameters and whose files still have the recorded sizes
is left alone; meta.json is written last, so an interrupted build is redone.

debian: the Debian package descriptions of this machine's apt lists. `apt-cache
dumpavail` gives Package, Section and the one-line summary; the long descriptions come
from the lists' Translation-en files, joined on Description-md5 (apt fetches them with
`apt-get update -o Acquire::Languages=en`; without them the problem is summary-only and
meta.json says so; --descriptions long insists on them). The label is the Section without
its area prefix (contrib/, non-free/...). One stanza per package name is kept (the first
that dumpavail prints), then one package per distinct text (summary + long description,
lower-cased, blanks collapsed): the first by name when the copies share a section, none
when they disagree. The most frequent sections (--classes, each with at least
--min-class packages) are kept, labelled 1..K from the most frequent; the rest are
dropped. Features: lower-cased word unigrams and bigrams of the summary and of the long
description (bigrams do not cross from one to the other), hashed by zlib.crc32 into
2^hash-bits columns, colliding terms summed; the value is the term count (or log(1+count)
with --tf log) and each row is scaled to unit L2 norm. Held out: a stratified 80/20 split
drawn with a fixed seed; rows of each file are in a seeded random order. The input's
sha256 is recorded: another machine's apt lists (or a later archive) give other data.

zipf: a synthetic bag of words, 100 000 training and 20 000 test rows over 10^6 columns.
A row is a document of 20 + Poisson(100) words drawn from a Zipf law (rank frequency
~ 1/r, ranks placed on columns by a fixed random permutation), about 100 distinct columns
a row; values are the counts, rows scaled to unit L2 norm. Labels come from a hidden
sparse linear model (normal weights on 5% of the columns, sign of w.x, a fair coin when
w.x = 0) with 5% of the labels flipped. Generated in chunks of rows from one seed, so
memory stays at a chunk's worth.
"""
import argparse
import hashlib
import json
import math
import os
import re
import subprocess
import sys
import time
import zlib

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FORMAT_VERSION = 1
LISTS = "/var/lib/apt/lists"
TOKEN = re.compile(r"[a-z0-9][a-z0-9+#]*(?:[._'-][a-z0-9+#]+)*")


# ---------------------------------------------------------------- writing and meta
def write_row(f, label, idx, val):
    """One LIBSVM line; idx 0-based, strictly ascending (written 1-based)."""
    pairs = " ".join("%d:%.8g" % (i + 1, v) for i, v in zip(idx.tolist(), val.tolist()))
    f.write(label + (" " + pairs if pairs else "") + "\n")


def file_facts(path):
    return {"file": os.path.basename(path), "bytes": os.path.getsize(path)}


def complete(directory, params):
    """True when DIRECTORY holds a finished build with these parameters."""
    try:
        with open(os.path.join(directory, "meta.json")) as f:
            meta = json.load(f)
    except (OSError, ValueError):
        return False
    if meta.get("parameters") != params:
        return False
    for part in ("train", "test"):
        facts = meta.get(part, {})
        path = os.path.join(directory, facts.get("file", part + ".svm"))
        if not os.path.exists(path) or os.path.getsize(path) != facts.get("bytes"):
            return False
    return True


def write_meta(directory, meta):
    tmp = os.path.join(directory, "meta.json.tmp")
    with open(tmp, "w") as f:
        json.dump(meta, f, indent=1, sort_keys=True)
        f.write("\n")
    os.replace(tmp, os.path.join(directory, "meta.json"))


class Counter:
    """n, nnz and the largest column of the rows written to one file."""

    def __init__(self):
        self.n = 0
        self.nnz = 0
        self.max_index = 0

    def add(self, idx):
        self.n += 1
        self.nnz += len(idx)
        if len(idx):
            self.max_index = max(self.max_index, int(idx[-1]) + 1)

    def facts(self, path):
        d = file_facts(path)
        d.update(n=self.n, nnz=self.nnz, max_index=self.max_index,
                 csr_bytes=8 * self.nnz + 4 * self.nnz + 8 * (self.n + 1))
        return d


# ---------------------------------------------------------------- debian descriptions
def stanzas(text):
    """Fields of each stanza of a Packages-like text (continuation lines joined)."""
    for block in text.split("\n\n"):
        fields = {}
        key = None
        for line in block.split("\n"):
            if not line:
                continue
            if line[0] in " \t":
                if key is not None:
                    fields[key] += "\n" + line
                continue
            key, _, value = line.partition(":")
            fields[key] = value.strip()
        if fields:
            yield fields


def long_body(description):
    """The long part of a description field: lines after the first, ' .' dropped."""
    lines = description.split("\n")[1:]
    return "\n".join("" if line.strip() == "." else line.strip() for line in lines)


def translation_files():
    try:
        names = sorted(os.listdir(LISTS))
    except OSError:
        return []
    return [os.path.join(LISTS, n) for n in names if re.search(r"_i18n_Translation-en(\.|$)", n)]


def read_list(path):
    """A list file's text, decompressed by apt's own helper."""
    return subprocess.run(["/usr/lib/apt/apt-helper", "cat-file", path], check=True,
                          capture_output=True).stdout.decode("utf-8", "replace")


def terms(text):
    words = TOKEN.findall(text.lower())
    return words + [a + " " + b for a, b in zip(words, words[1:])]


def debian(out, args):
    params = {"format_version": FORMAT_VERSION, "problem": "debian", "hash_bits": args.hash_bits,
              "tf": args.tf, "classes": args.classes, "min_class": args.min_class,
              "test_fraction": 0.2, "seed": args.seed, "descriptions": args.descriptions}
    if not args.force and complete(out, params):
        print("debian: up to date in %s" % out)
        return
    t0 = time.perf_counter()
    dump = subprocess.run(["apt-cache", "dumpavail"], check=True, capture_output=True).stdout
    digest = hashlib.sha256(dump)
    packages = {}
    for st in stanzas(dump.decode("utf-8", "replace")):
        name, section, desc = st.get("Package"), st.get("Section"), st.get("Description")
        if not name or not section or desc is None or name in packages:
            continue
        packages[name] = (section.rsplit("/", 1)[-1], desc.split("\n")[0].strip(),
                          long_body(desc), st.get("Description-md5"))
    if not packages:
        sys.exit("debian: apt-cache dumpavail listed no packages (run apt-get update)")

    longs = {}
    tfiles = translation_files() if args.descriptions != "short" else []
    for path in tfiles:
        text = read_list(path)
        digest.update(text.encode())
        for st in stanzas(text):
            md5 = st.get("Description-md5")
            desc = st.get("Description-en")
            if md5 and desc is not None and md5 not in longs:
                longs[md5] = long_body(desc)
    with_long = 0
    for name, (section, summary, body, md5) in packages.items():
        if not body and md5 in longs:
            body = longs[md5]
            packages[name] = (section, summary, body, md5)
        if body:
            with_long += 1
    if args.descriptions == "long" and with_long < len(packages) // 2:
        sys.exit("debian: long descriptions missing for most packages (%d of %d); fetch them "
                 "with: apt-get update -o Acquire::Languages=en" % (with_long, len(packages)))
    source = "long" if with_long >= len(packages) // 2 else "short"
    if source == "short":
        print("debian: no long descriptions in the apt lists, summaries only (apt-get update "
              "-o Acquire::Languages=en fetches them)", file=sys.stderr)

    # One package per distinct text; texts whose packages disagree on the section go.
    groups = {}
    for name in sorted(packages):
        section, summary, body, _ = packages[name]
        key = " ".join((summary + "\n" + body).lower().split())
        groups.setdefault(key, []).append(name)
    kept, conflicting = [], 0
    for names in groups.values():
        if len({packages[n][0] for n in names}) == 1:
            kept.append(names[0])
        else:
            conflicting += len(names)
    counts = {}
    for name in kept:
        counts[packages[name][0]] = counts.get(packages[name][0], 0) + 1
    ranked = sorted(counts.items(), key=lambda kv: (-kv[1], kv[0]))
    sections = [s for s, c in ranked if c >= args.min_class][: args.classes]
    label_of = {s: i + 1 for i, s in enumerate(sections)}
    rows = sorted(n for n in kept if packages[n][0] in label_of)

    # Stratified split with a fixed seed, then each file in a seeded random order.
    rng = np.random.default_rng(args.seed)
    train_names, test_names = [], []
    for s in sections:
        members = [n for n in rows if packages[n][0] == s]
        order = rng.permutation(len(members))
        n_test = int(round(0.2 * len(members)))
        test_names += [members[i] for i in order[:n_test]]
        train_names += [members[i] for i in order[n_test:]]
    train_names = [train_names[i] for i in rng.permutation(len(train_names))]
    test_names = [test_names[i] for i in rng.permutation(len(test_names))]

    mask = (1 << args.hash_bits) - 1
    cache = {}

    def features(name):
        _, summary, body, _ = packages[name]
        acc = {}
        for t in terms(summary) + terms(body):
            j = cache.get(t)
            if j is None:
                j = cache[t] = zlib.crc32(t.encode()) & mask
            acc[j] = acc.get(j, 0) + 1
        idx = np.array(sorted(acc), dtype=np.int64)
        val = np.array([acc[j] for j in idx.tolist()], dtype=np.float64)
        if args.tf == "log":
            val = np.log1p(val)
        norm = math.sqrt(float(val @ val)) if len(val) else 1.0
        return idx, val / norm

    os.makedirs(out, exist_ok=True)
    facts = {}
    per_class = {s: {"train": 0, "test": 0} for s in sections}
    for part, names in (("train", train_names), ("test", test_names)):
        path = os.path.join(out, part + ".svm")
        c = Counter()
        with open(path + ".tmp", "w") as f:
            for name in names:
                idx, val = features(name)
                write_row(f, str(label_of[packages[name][0]]), idx, val)
                c.add(idx)
                per_class[packages[name][0]][part] += 1
        os.replace(path + ".tmp", path)
        facts[part] = c.facts(path)
    seconds = time.perf_counter() - t0
    meta = {
        "problem": "debian", "parameters": params, "build_seconds": round(seconds, 2),
        "p": 1 << args.hash_bits, "train": facts["train"], "test": facts["test"],
        "classes": [{"label": label_of[s], "section": s, **per_class[s]} for s in sections],
        "source": {"descriptions": source, "packages": len(packages),
                   "with_long_description": with_long,
                   "translation_files": [os.path.basename(p) for p in tfiles],
                   "distinct_texts": len(groups), "dropped_conflicting_packages": conflicting,
                   "kept_texts": len(kept), "sha256": digest.hexdigest(),
                   "distinct_terms": len(cache)},
    }
    write_meta(out, meta)
    report(meta)


# ---------------------------------------------------------------- synthetic zipf
ZIPF = {"n_train": 100000, "n_test": 20000, "p": 1000000, "extra_words": 100, "min_words": 20,
        "support": 0.05, "noise": 0.05, "chunk": 5000}


def zipf(out, args):
    params = {"format_version": FORMAT_VERSION, "problem": "zipf", "seed": args.seed, **ZIPF}
    if not args.force and complete(out, params):
        print("zipf: up to date in %s" % out)
        return
    t0 = time.perf_counter()
    p, chunk = ZIPF["p"], ZIPF["chunk"]
    setup = np.random.default_rng([args.seed, 0])
    column_of_rank = setup.permutation(p)
    cdf = np.cumsum(1.0 / np.arange(1, p + 1))
    cdf /= cdf[-1]
    hidden = np.zeros(p)
    support = setup.choice(p, size=int(ZIPF["support"] * p), replace=False)
    hidden[support] = setup.standard_normal(len(support))

    os.makedirs(out, exist_ok=True)
    total = ZIPF["n_train"] + ZIPF["n_test"]
    files = {part: open(os.path.join(out, part + ".svm.tmp"), "w") for part in ("train", "test")}
    counters = {"train": Counter(), "test": Counter()}
    positives = {"train": 0, "test": 0}
    for k, start in enumerate(range(0, total, chunk)):
        rng = np.random.default_rng([args.seed, 1, k])
        m = min(chunk, total - start)
        lengths = ZIPF["min_words"] + rng.poisson(ZIPF["extra_words"], size=m)
        ranks = np.searchsorted(cdf, rng.random(int(lengths.sum())), side="right")
        cols = column_of_rank[np.minimum(ranks, p - 1)]
        rows = np.repeat(np.arange(m, dtype=np.int64), lengths)
        # Counts of each (row, column): sort the pair keys, run-length encode.
        keys = np.unique(rows * p + cols, return_counts=True)
        r, c, v = keys[0] // p, keys[0] % p, keys[1].astype(np.float64)
        starts = np.searchsorted(r, np.arange(m + 1))
        norms = np.sqrt(np.add.reduceat(v * v, starts[:-1]))
        v /= np.repeat(norms, np.diff(starts))
        score = np.add.reduceat(v * hidden[c], starts[:-1])
        coin = rng.random(m) < 0.5
        y = np.where(score > 0, 1, np.where(score < 0, -1, np.where(coin, 1, -1)))
        flip = rng.random(m) < ZIPF["noise"]
        y = np.where(flip, -y, y)
        for i in range(m):
            part = "train" if start + i < ZIPF["n_train"] else "test"
            a, b = starts[i], starts[i + 1]
            write_row(files[part], "+1" if y[i] > 0 else "-1", c[a:b], v[a:b])
            counters[part].add(c[a:b])
            positives[part] += int(y[i] > 0)
    facts = {}
    for part, f in files.items():
        f.close()
        path = os.path.join(out, part + ".svm")
        os.replace(path + ".tmp", path)
        facts[part] = counters[part].facts(path)
        facts[part]["positive"] = positives[part]
    seconds = time.perf_counter() - t0
    meta = {"problem": "zipf", "parameters": params, "build_seconds": round(seconds, 2), "p": p,
            "train": facts["train"], "test": facts["test"],
            "classes": [{"label": -1, "train": facts["train"]["n"] - positives["train"],
                         "test": facts["test"]["n"] - positives["test"]},
                        {"label": 1, "train": positives["train"], "test": positives["test"]}]}
    write_meta(out, meta)
    report(meta)


def report(meta):
    tr, te = meta["train"], meta["test"]
    print("%s: train %d x %d, nnz %d (%.1f a row, CSR %.1f MiB), test %d rows nnz %d, "
          "%d classes, built in %.1f s" % (
              meta["problem"], tr["n"], meta["p"], tr["nnz"], tr["nnz"] / tr["n"],
              tr["csr_bytes"] / 2 ** 20, te["n"], te["nnz"], len(meta["classes"]),
              meta["build_seconds"]))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("out", nargs="?", default=os.path.join(ROOT, "build-bench", "sparse"))
    ap.add_argument("--problems", default="debian,zipf")
    ap.add_argument("--hash-bits", type=int, default=18, help="debian: 2^bits columns (18 or 20)")
    ap.add_argument("--tf", choices=("raw", "log"), default="raw", help="debian: count or log(1+count)")
    ap.add_argument("--classes", type=int, default=20, help="debian: most frequent sections kept")
    ap.add_argument("--min-class", type=int, default=300, help="debian: packages a section needs")
    ap.add_argument("--descriptions", choices=("auto", "long", "short"), default="auto",
                    help="debian: long descriptions from Translation-en (auto: when present)")
    ap.add_argument("--seed", type=int, default=20240601)
    ap.add_argument("--force", action="store_true", help="rebuild even when up to date")
    args = ap.parse_args()
    for problem in args.problems.split(","):
        if problem == "debian":
            name = "debian" if args.hash_bits == 18 else "debian-h%d" % args.hash_bits
            debian(os.path.join(args.out, name), args)
        elif problem == "zipf":
            zipf(os.path.join(args.out, "zipf"), args)
        else:
            sys.exit("unknown problem %r (debian, zipf)" % problem)


if __name__ == "__main__":
    main()
