"""Run the annotation of annotate.py over partitions of a larger input with Dask.

    python examples/scaleout.py [--copies N] [--workers N] [--blocksize BYTES] [--output PATH] [--check]

Without --queries, the script first writes a larger query table to
out/queries_large.tsv: --copies variants of every shipped query, each with a
few random substitutions (seeded, so every run writes the same table). Dask
then cuts that table into blocks of whole lines; every worker reads its own
blocks and renders their rows with annotate.render_lines, and the client joins
the rows in input order under one header. --check compares the result with
the single-process run and fails if a byte differs.

The workers are processes, not threads: every _markup call holds the
interpreter lock from argument conversion to result, so threads in one process
take turns and only separate processes add cores.
"""

from __future__ import annotations

import argparse
import random
import sys
import time
from collections.abc import Iterable, Iterator, Sequence
from dataclasses import replace
from pathlib import Path

import dask.bag as db
from distributed import Client, LocalCluster

import _markup
import annotate

DEFAULT_INPUT = annotate.DEFAULT_OUTPUT.parent / "queries_large.tsv"
DEFAULT_OUTPUT = annotate.DEFAULT_OUTPUT.parent / "rearrangements_scaleout.tsv"


def expand(queries: Iterable[annotate.Query], copies: int, seed: int = 0) -> Iterator[annotate.Query]:
    """`copies` variants of every query, each with up to four substitutions in aligned columns."""
    for q in queries:
        oriented = _markup.reverse_complement(q.sequence) if q.rev_comp else q.sequence
        aligned = [i for i, (a, b) in enumerate(zip(q.qaln, q.taln)) if a != "-" and b != "-"]
        for k in range(copies):
            rng = random.Random(f"{seed}:{q.sequence_id}:{k}")
            qaln, seq = list(q.qaln), list(oriented)
            for col in rng.sample(aligned, min(len(aligned), rng.randint(0, 4))):
                # Sequence index of the query residue in this column.
                at = q.qstart - 1 + col - q.qaln.count("-", 0, col)
                base = rng.choice([b for b in "ACGT" if b != qaln[col].upper()])
                qaln[col] = seq[at] = base
            text = "".join(seq)
            yield replace(q, sequence_id=f"{q.sequence_id}.{k}", qaln="".join(qaln),
                          sequence=_markup.reverse_complement(text) if q.rev_comp else text)


def write_queries(path: Path, queries: Iterable[annotate.Query]) -> int:
    path.parent.mkdir(parents=True, exist_ok=True)
    n = 0
    with open(path, "w", encoding="utf-8", newline="") as fh:
        fh.write("\t".join(annotate.QUERY_COLUMNS) + "\n")
        for q in queries:
            fh.write(annotate.query_line(q))
            n += 1
    return n


def local_cluster(n_workers: int) -> LocalCluster:
    """Worker processes with one thread each, on loopback only, no dashboard."""
    return LocalCluster(n_workers=n_workers, threads_per_worker=1, processes=True,
                        host="127.0.0.1", dashboard_address=None)


def annotate_partitioned(client: Client, queries: Path, ref: annotate.Reference,
                         blocksize: int | str) -> tuple[str, int]:
    """The AIRR TSV of a query table, rendered block by block on the cluster.

    Returns the text and the number of partitions it was cut into.
    """
    lines = db.read_text(str(queries), blocksize=blocksize)
    rows = lines.map_partitions(annotate.render_lines, ref)
    parts = client.compute(rows).result()
    return annotate.header() + "".join(parts), rows.npartitions


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", type=Path, default=annotate.DATA)
    parser.add_argument("--queries", type=Path,
                        help="query table to annotate (default: a generated one at %s)" % DEFAULT_INPUT)
    parser.add_argument("--copies", type=int, default=2000,
                        help="variants per shipped query in the generated table (default: %(default)s)")
    parser.add_argument("--workers", type=int, default=2, help="worker processes (default: %(default)s)")
    parser.add_argument("--blocksize", default="256kB", help="bytes per partition (default: %(default)s)")
    parser.add_argument("--output", "-o", type=Path, default=DEFAULT_OUTPUT)
    parser.add_argument("--check", action="store_true",
                        help="also run in this process and require identical output")
    args = parser.parse_args(argv)

    ref = annotate.load_reference(args.data)
    queries = args.queries
    if queries is None:
        queries = DEFAULT_INPUT
        shipped = annotate.load_queries(args.data / "queries.tsv")
        n = write_queries(queries, expand(shipped, args.copies))
        print(f"wrote {n} queries to {queries}")

    t0 = time.perf_counter()
    with local_cluster(args.workers) as cluster, Client(cluster) as client:
        text, nparts = annotate_partitioned(client, queries, ref, args.blocksize)
    elapsed = time.perf_counter() - t0
    args.output.parent.mkdir(parents=True, exist_ok=True)
    with open(args.output, "w", encoding="utf-8", newline="") as fh:
        fh.write(text)
    rows = text.count("\n") - 1
    print(f"wrote {rows} rearrangements from {nparts} partitions on {args.workers} workers "
          f"to {args.output} in {elapsed:.1f} s (cluster start-up included)")

    if args.check:
        single = annotate.header() + annotate.render(annotate.load_queries(queries), ref)
        if single != text:
            print("the partitioned run differs from the single-process run", file=sys.stderr)
            return 1
        print("identical to the single-process run")
    return 0


if __name__ == "__main__":
    sys.exit(main())
