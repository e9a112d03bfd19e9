"""Clone numbers for every groupable row, bucket by bucket, kept in range files by row.

Clones are numbered from 1, bucket after bucket and, in a bucket, in order of their
first row there: the same input gives the same numbers.
"""

from __future__ import annotations

import os
from collections import Counter

import numpy as np

from . import groups, linkage, threshold
from .groups import each_bucket


def _range_file(spool: str, r: int) -> str:
    return os.path.join(spool, f"range-{r}.bin")


def nearest_distances(spool: str, buckets: int) -> tuple[np.ndarray, np.ndarray]:
    """Every row's distance to the nearest other junction of its group (rows with one),
    as distinct values and their counts."""
    tally: Counter[tuple[int, int]] = Counter()
    for _rows, group, data, offsets in each_bucket(spool, buckets):
        units = linkage.units_of(group, data, offsets)
        which, h, length = linkage.nearest(units)
        weight = np.bincount(units.of_row, minlength=len(units.group))[which]
        for key, w in zip(
            zip(h.tolist(), length.tolist(), strict=True), weight.tolist(), strict=True
        ):
            tally[key] += w
    if not tally:
        return np.zeros(0), np.zeros(0)
    pairs = np.array(list(tally), dtype=np.float64)
    return pairs[:, 0] / pairs[:, 1], np.array(list(tally.values()), dtype=np.float64)


def auto_threshold(spool: str, buckets: int) -> threshold.Valley:
    values, weights = nearest_distances(spool, buckets)
    return threshold.valley(values, weights)


def cluster(spool: str, buckets: int, cut: float) -> int:
    """Pass 3: each bucket's clusters; (row, clone) pairs to the range files; the clones."""
    made = 0
    limits: dict[int, np.ndarray] = {}
    for rows, group, data, offsets in each_bucket(spool, buckets):
        if not len(rows):
            continue
        longest = int(np.diff(offsets).max())
        if longest not in limits:
            limits[longest] = linkage.max_mismatches(cut, longest)
        units = linkage.units_of(group, data, offsets)
        label, count = linkage.clusters(units, limits[longest])
        clone = made + 1 + label[units.of_row]
        made += count
        write_ranges(spool, rows, clone)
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
