"""Clonal partitions compared: Change-O's DefineClones.py as a subprocess, and the
adjusted Rand index (Hubert and Arabie, 1985) written from its definition.

ARI = (sum_ij C(n_ij, 2) - E) / (M - E), where n_ij counts items in cluster i of one
partition and j of the other, a_i and b_j are the row and column sums, E = (sum_i
C(a_i, 2) sum_j C(b_j, 2)) / C(n, 2) and M = (sum_i C(a_i, 2) + sum_j C(b_j, 2)) / 2.
Two partitions that are the same up to the names of their clusters score 1.0; one
where both are all singletons (or both one cluster) also scores 1.0 by convention.
"""

from __future__ import annotations

import csv
import os
import subprocess
import sys
from collections import Counter
from collections.abc import Mapping, Sequence
from pathlib import Path


def _pairs(n: int) -> int:
    return n * (n - 1) // 2


def adjusted_rand_index(a: Sequence[object], b: Sequence[object]) -> float:
    """The ARI of two labelings of the same items, in the same order."""
    if len(a) != len(b):
        raise ValueError("the labelings must cover the same items")
    n = len(a)
    together = sum(_pairs(c) for c in Counter(zip(a, b, strict=True)).values())
    rows = sum(_pairs(c) for c in Counter(a).values())
    cols = sum(_pairs(c) for c in Counter(b).values())
    total = _pairs(n)
    if total == 0:
        return 1.0
    expected = rows * cols / total
    best = (rows + cols) / 2
    if best == expected:
        return 1.0
    return (together - expected) / (best - expected)


def read_clones(path: Path | str) -> dict[str, str]:
    """sequence_id -> clone_id of a TSV's rows that have one."""
    with open(path, newline="") as fh:
        return {
            row["sequence_id"]: row["clone_id"]
            for row in csv.DictReader(fh, dialect="excel-tab")
            if row.get("clone_id")
        }


def define_clones(
    rows: Path | str, out_dir: Path | str, threshold: float, *extra: str
) -> dict[str, str]:
    """DefineClones.py's clone of each row it clones (ham, len-normalised, single linkage)."""
    out = Path(out_dir) / "define-clones.tsv"
    script = os.path.join(os.path.dirname(sys.executable), "DefineClones.py")
    command = [sys.executable, script] if os.path.exists(script) else ["DefineClones.py"]
    subprocess.run(
        [*command, *define_clones_args(rows, out, threshold, 1), *extra],
        check=True,
        capture_output=True,
    )
    return read_clones(out) if out.exists() else {}


def define_clones_args(
    rows: Path | str, out: Path | str, threshold: float, nproc: int
) -> list[str]:
    """DefineClones.py's arguments for the settings the clones command matches."""
    return [
        "-d",
        str(rows),
        "-o",
        str(out),
        "--dist",
        repr(threshold),
        "--nproc",
        str(nproc),
        "--model",
        "ham",
        "--norm",
        "len",
        "--link",
        "single",
    ]


def agreement(ours: Mapping[str, str], theirs: Mapping[str, str]) -> float:
    """The ARI over the rows both cloned; -1.0 when they do not clone the same rows."""
    if set(ours) != set(theirs):
        return -1.0
    ids = sorted(theirs)
    return adjusted_rand_index([ours[i] for i in ids], [theirs[i] for i in ids])
