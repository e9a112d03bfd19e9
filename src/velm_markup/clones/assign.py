"""Clone numbers for every groupable row, bucket by bucket, kept in range files by row.

Clones are numbered from 1, bucket after bucket and, in a bucket, in order of their
first row there: the same input gives the same numbers.
"""

from __future__ import annotations

import os
from collections import Counter
from collections.abc import Callable, Iterator
from typing import Any

import numpy as np

from . import groups, linkage, threshold
from .groups import each_bucket


def _range_file(spool: str, r: int) -> str:
    return os.path.join(spool, f"range-{r}.bin")


# A bucket's arrays: (row numbers, groups, junction letters end to end, offsets).
Bucket = tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]
# Runs a per-bucket function over every bucket of a spool, giving the results in bucket
# order: here (`local`), or on a Dask cluster's workers (`clones.distributed`).
BucketMap = Callable[..., Iterator[Any]]


def local(fn: Callable[..., Any], spool: str, buckets: int, *args: Any) -> Iterator[Any]:
    for bucket in each_bucket(spool, buckets):
        yield fn(bucket, *args)


def bucket_nearest(bucket: Bucket) -> Counter[tuple[int, int]]:
    """(mismatches to the nearest other junction of its group, length): how many rows."""
    _rows, group, data, offsets = bucket
    tally: Counter[tuple[int, int]] = Counter()
    units = linkage.units_of(group, data, offsets)
    which, h, length = linkage.nearest(units)
    weight = np.bincount(units.of_row, minlength=len(units.group))[which]
    for key, w in zip(zip(h.tolist(), length.tolist(), strict=True), weight.tolist(), strict=True):
        tally[key] += w
    return tally


def nearest_distances(
    spool: str, buckets: int, each: BucketMap = local
) -> tuple[np.ndarray, np.ndarray]:
    """Every row's distance to the nearest other junction of its group (rows with one),
    as distinct values and their counts."""
    tally: Counter[tuple[int, int]] = Counter()
    for found in each(bucket_nearest, spool, buckets):
        tally.update(found)
    if not tally:
        return np.zeros(0), np.zeros(0)
    pairs = np.array(list(tally), dtype=np.float64)
    return pairs[:, 0] / pairs[:, 1], np.array(list(tally.values()), dtype=np.float64)


def auto_threshold(spool: str, buckets: int, each: BucketMap = local) -> threshold.Valley:
    values, weights = nearest_distances(spool, buckets, each)
    return threshold.valley(values, weights)


def bucket_clones(bucket: Bucket, cut: float) -> tuple[np.ndarray, np.ndarray, int]:
    """(row numbers, each row's clone in the bucket from 0 by first row, clones)."""
    rows, group, data, offsets = bucket
    if not len(rows):
        return rows, rows, 0
    limit = linkage.max_mismatches(cut, int(np.diff(offsets).max()))
    units = linkage.units_of(group, data, offsets)
    label, count = linkage.clusters(units, limit)
    return rows, label[units.of_row], count


def cluster(spool: str, buckets: int, cut: float, each: BucketMap = local) -> int:
    """Pass 3: each bucket's clusters; (row, clone) pairs to the range files; the clones."""
    made = 0
    for rows, label, count in each(bucket_clones, spool, buckets, cut):
        if count:
            write_ranges(spool, rows, made + 1 + label)
        made += count
    return made


def write_ranges(spool: str, rows: np.ndarray, clone: np.ndarray) -> None:
    r = rows // groups.RANGE_ROWS
    for part in np.unique(r).tolist():
        at = r == part
        with open(_range_file(spool, part), "ab") as fh:
            np.stack([rows[at], clone[at]], axis=1).astype(np.int64).tofile(fh)


class RangeIds:
    """Clone numbers by row, read a range file at a time (-1: no clone)."""

    def __init__(self, spool: str) -> None:
        self.spool = spool
        self._part = -1
        self._ids = np.zeros(0, np.int64)

    def _load(self, part: int) -> None:
        self._part = part
        self._ids = np.full(groups.RANGE_ROWS, -1, dtype=np.int64)
        path = _range_file(self.spool, part)
        if os.path.exists(path):
            pairs = np.fromfile(path, dtype=np.int64).reshape(-1, 2)
            self._ids[pairs[:, 0] - part * groups.RANGE_ROWS] = pairs[:, 1]
            os.unlink(path)

    def __call__(self, first: int, count: int) -> np.ndarray:
        out = np.empty(count, dtype=np.int64)
        done = 0
        while done < count:
            row = first + done
            part, at = divmod(row, groups.RANGE_ROWS)
            if part != self._part:
                self._load(part)
            take = min(count - done, groups.RANGE_ROWS - at)
            out[done : done + take] = self._ids[at : at + take]
            done += take
        return out
