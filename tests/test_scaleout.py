"""Scale-out: the module's functions in worker processes, and the Dask run of the example."""

from __future__ import annotations

import multiprocessing
import os
import pickle
import sys
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import cloudpickle
import pytest
from distributed import Client

import _markup

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))
import annotate  # noqa: E402
import scaleout  # noqa: E402

PUBLIC = sorted(n for n in vars(_markup) if not n.startswith("_") and callable(getattr(_markup, n)))

# One call of every function; the worker's answer must equal this process's.
CALLS = {
    "format_rows": ([{"a": 1, "b": None}, {"a": "x\u00e9"}], ["a", "b"]),
    "common_prefix": ("ACGTT", "ACGA"),
    "common_suffix": ("TTACG", "AACG"),
    "project_region": ("AC-GTTA", "ACGG-TA", 100, 50, 101, 104),
    "transfer_regions": ("AC-GTTA", "ACGG-TA", 1, 1, [2, 3, 4], [5, 3, 6]),
    "translate": ("ATGGCCTAA", 1),
    "detect_coding_frame": ("TAAGTAA",),
    "reverse_complement": (b"ACGTN",),
    "back_translate": ("MXK", "---"),
    "segment_cigars": ("ATGgACGA-NCAG", "AC-GTGGACGTAC", 2, 3, 20, 6, 9, 12),
    "aln_identity": ("ac-gTTA", "ACGG-TA", 1, 1, 7),
    "d_local_align": ("ACAA", "AGAA"),
    "merge_alignment": (["AC-G"], ["A-TG"], [1], [1], [0], "ACG"),
}


def test_every_function_has_a_worker_call():
    assert sorted(CALLS) == PUBLIC


@pytest.mark.parametrize("name", PUBLIC)
@pytest.mark.parametrize("dumps, loads", [
    *[(lambda f, p=p: pickle.dumps(f, protocol=p), pickle.loads)
      for p in range(2, pickle.HIGHEST_PROTOCOL + 1)],
    (cloudpickle.dumps, cloudpickle.loads),  # what Dask ships tasks with
], ids=[*(f"pickle{p}" for p in range(2, pickle.HIGHEST_PROTOCOL + 1)), "cloudpickle"])
def test_functions_pickle_by_reference(name, dumps, loads):
    fn = getattr(_markup, name)
    assert loads(dumps(fn)) is fn


def test_functions_work_in_worker_processes():
    expected = {name: getattr(_markup, name)(*args) for name, args in CALLS.items()}
    # spawn: each worker imports _markup afresh instead of inheriting this process's copy.
    with ProcessPoolExecutor(max_workers=2, mp_context=multiprocessing.get_context("spawn")) as pool:
        futures = {name: pool.submit(getattr(_markup, name), *args) for name, args in CALLS.items()}
        got = {name: f.result(timeout=60) for name, f in futures.items()}
    assert got == expected


def test_expand_keeps_alignments_consistent():
    shipped = annotate.load_queries(annotate.DATA / "queries.tsv")
    variants = list(scaleout.expand(shipped, 3))
    assert len(variants) == 3 * len(shipped)
    assert variants == list(scaleout.expand(shipped, 3))  # seeded
    assert any(v.qaln != q.qaln for v, q in zip(variants, [q for q in shipped for _ in range(3)]))
    ref = annotate.load_reference()
    # annotate() refuses a query row that does not spell its sequence.
    assert len(annotate.render(variants, ref).splitlines()) == len(variants)


@pytest.mark.slow
def test_dask_run_equals_single_process_run(tmp_path):
    ref = annotate.load_reference()
    shipped = annotate.load_queries(annotate.DATA / "queries.tsv")
    path = tmp_path / "queries.tsv"
    n = scaleout.write_queries(path, scaleout.expand(shipped, 3))
    single = annotate.header() + annotate.render(annotate.load_queries(path), ref)

    with scaleout.local_cluster(2) as cluster, Client(cluster) as client:
        # Small blocks, so that several partitions meet at line boundaries.
        blocksize = path.stat().st_size // 5
        text, nparts = scaleout.annotate_partitioned(client, path, ref, blocksize)
        pids = set(client.run(os.getpid).values())
        assert len(pids) == 2 and os.getpid() not in pids  # two worker processes
    assert cluster.status.name == "closed"

    assert nparts >= 4
    assert text.count("\n") == n + 1
    assert text == single
