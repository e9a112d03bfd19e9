"""Single linkage of junctions within their groups, by Hamming distance over the length.

Two junctions of a group (equal length L by construction) are joined when their
Hamming distance divided by L is at most the threshold, as Change-O's DefineClones
joins them with `--model ham --norm len --link single`: its hierarchical single
linkage cut at the threshold gives the connected components of those pairs. The
threshold becomes a whole number of mismatches per length, computed with the same
floating-point division, so ties at the threshold fall the same way.

Identical junctions are one unit; units of a group are compared all against all with
matrix products of one-hot codes (matches = A . B^T), in square tiles that bound the
memory to a few tens of MiB whatever the group's size; only the tiles on and above the
diagonal are needed for the links.
"""

from __future__ import annotations

import math
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any

import numpy as np

# A tile's matches, and the indices of the pairs that link, stay within a few times this
# (3M rows: 2 MiB tiles as fast as 8 MiB ones, a peak 22 MiB lower).
BLOCK_BYTES = 2 << 20
_BASES = np.arange(4, dtype=np.uint8)
_CODE = np.full(256, 255, dtype=np.uint8)
for _i, _b in enumerate(b"ACGT"):
    _CODE[_b] = _i


def max_mismatches(threshold: float, longest: int) -> np.ndarray:
    """For each length L up to `longest`, the most mismatches h with h / L <= threshold."""
    out = np.zeros(longest + 1, dtype=np.int64)
    for length in range(1, longest + 1):
        h = np.arange(length + 1, dtype=np.float64)
        out[length] = int(np.flatnonzero(h / float(length) <= threshold)[-1])
    return out


@dataclass
class Units:
    """The distinct (group, junction) pairs of some rows; `of_row` maps rows to them."""

    group: np.ndarray  # (U,) group of each unit
    length: np.ndarray  # (U,) junction length
    data: np.ndarray  # uint8, the units' junctions end to end
    start: np.ndarray  # (U + 1,) offsets into data
    of_row: np.ndarray  # (n,) unit of each row

    def junctions(self, units: np.ndarray) -> np.ndarray:
        """(len(units), L) letters of units of one length."""
        import pyarrow as pa

        column = pa.LargeBinaryArray.from_buffers(
            pa.large_binary(),
            len(self.length),
            [None, pa.py_buffer(self.start), pa.py_buffer(self.data)],
        )
        letters, _ = _letters(column.take(pa.array(units)))
        return letters.reshape(len(units), int(self.length[units[0]]))


def units_of(group: np.ndarray, data: np.ndarray, start: np.ndarray) -> Units:
    """Rows' (group, junction) pairs made distinct; junction i is data[start[i]:start[i+1]].

    The keys are joined and the units' letters gathered by Arrow's kernels: an index per
    letter (eight bytes for each of a bucket's millions of letters) would be the largest
    thing the command holds."""
    import pyarrow as pa
    import pyarrow.compute as pc

    n = len(group)
    prefix = pa.FixedSizeBinaryArray.from_buffers(
        pa.binary(8), n, [None, pa.py_buffer(group.astype(">i8").tobytes())]
    ).cast(pa.large_binary())
    junction = pa.LargeBinaryArray.from_buffers(
        pa.large_binary(), n, [None, pa.py_buffer(start.astype(np.int64)), pa.py_buffer(data)]
    )
    keyed = pc.binary_join_element_wise(prefix, junction, pa.scalar(b"", pa.large_binary()))
    encoded = pc.dictionary_encode(keyed)
    del prefix, keyed
    of_row = encoded.indices.to_numpy().astype(np.int64)
    first = np.zeros(len(encoded.dictionary), dtype=np.int64)
    first[of_row[::-1]] = np.arange(n - 1, -1, -1)
    del encoded
    letters, ustart = _letters(junction.take(pa.array(first)))
    return Units(group[first], np.diff(start)[first], letters, ustart, of_row)


def _letters(column: Any) -> tuple[np.ndarray, np.ndarray]:
    """(letters end to end, offsets from 0) of an Arrow large_binary array."""
    offsets = np.frombuffer(column.buffers()[1], np.int64)[
        column.offset : column.offset + len(column) + 1
    ]
    if not len(column) or offsets[-1] == offsets[0]:
        return np.zeros(0, np.uint8), offsets - offsets[0]
    data = np.frombuffer(column.buffers()[2], np.uint8)[offsets[0] : offsets[-1]]
    return data, offsets - offsets[0]


def _onehot(letters: np.ndarray) -> np.ndarray:
    m, length = letters.shape
    hot = _CODE[letters][:, :, None] == _BASES
    return np.asarray(hot.reshape(m, length * 4), dtype=np.float32)


def _tiles(letters: np.ndarray, upper: bool) -> Iterator[tuple[int, int, np.ndarray]]:
    """(first row, first column, matching letters of those rows against those columns),
    tile by tile; with `upper`, only the tiles on and above the diagonal. Tiles are
    square, of BLOCK_BYTES at most, so a group's size costs time, not memory: its letters
    are held once, and a tile's one-hot codes as they are needed."""
    m = len(letters)
    step = max(1, math.isqrt(BLOCK_BYTES // 4))
    for lo in range(0, m, step):
        rows = _onehot(letters[lo : lo + step])
        for co in range(lo if upper else 0, m, step):
            yield lo, co, rows @ _onehot(letters[co : co + step]).T


def _group_labels(letters: np.ndarray, k: int) -> np.ndarray:
    """Single-linkage components of one group's units (labels from 0), the links of each
    tile folded in at once: memory stays that of a tile however many pairs link."""
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components

    m, length = letters.shape
    label = np.arange(m)
    need = length - k - 0.5  # matches of at least L - k: mismatches of at most k
    for lo, co, match in _tiles(letters, upper=True):
        i, j = np.nonzero(match > need)
        i += lo
        j += co
        keep = j > i
        if not keep.any():
            continue
        pairs = np.unique(label[i[keep]] * m + label[j[keep]])
        ones = np.ones(len(pairs), dtype=np.int8)
        graph = coo_matrix((ones, (pairs // m, pairs % m)), shape=(m, m))
        label = connected_components(graph, directed=False)[1][label]
    return label


def _multi_groups(units: Units, limit: np.ndarray) -> Iterator[np.ndarray]:
    """The units of each group with two units or more that can join (a nonzero limit)."""
    order = np.argsort(units.group, kind="stable")
    bounds = np.flatnonzero(np.diff(units.group[order])) + 1
    lo = np.append(0, bounds)
    hi = np.append(bounds, len(order))
    for a, b in zip(lo[hi - lo > 1], hi[hi - lo > 1], strict=True):
        members = order[a:b]
        if limit[units.length[members[0]]] > 0:
            yield members


def clusters(units: Units, limit: np.ndarray) -> tuple[np.ndarray, int]:
    """Each unit's cluster (numbered from 0 in unit order) and the number of clusters."""
    n = len(units.group)
    root = np.arange(n)
    for members in _multi_groups(units, limit):
        label = _group_labels(units.junctions(members), int(limit[units.length[members[0]]]))
        _, first, back = np.unique(label, return_index=True, return_inverse=True)
        root[members] = members[first][back]
    _, first, back = np.unique(root, return_index=True, return_inverse=True)
    rank = np.empty(len(first), dtype=np.int64)
    rank[np.argsort(first)] = np.arange(len(first))
    return rank[back], len(first)


def nearest(units: Units) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(units, mismatches to the nearest other unit of their group, L), for the units of
    groups with another unit."""
    found: list[tuple[np.ndarray, np.ndarray, np.ndarray]] = []
    every = np.ones(int(units.length.max(initial=0)) + 1, np.int64)
    for members in _multi_groups(units, every):
        length = int(units.length[members[0]])
        best = np.full(len(members), length + 1, np.int64)
        for lo, co, match in _tiles(units.junctions(members), upper=False):
            mism = length - match.astype(np.int64)
            own = np.arange(max(lo, co), min(lo + len(mism), co + mism.shape[1]))
            mism[own - lo, own - co] = length + 1
            rows = best[lo : lo + len(mism)]
            np.minimum(rows, mism.min(axis=1), out=rows)
        found.append((members, best, np.full(len(members), length, np.int64)))
    if not found:
        empty = np.zeros(0, np.int64)
        return empty, empty, empty
    a, b, c = zip(*found, strict=True)
    return np.concatenate(a), np.concatenate(b), np.concatenate(c)
