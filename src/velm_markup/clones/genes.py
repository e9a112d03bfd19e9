"""Gene and allele sets of V and J calls, read as Change-O's DefineClones reads them.

A call may name several equally good alleles (`IGHV3-23*01,IGHV3-23D*01`). Change-O
finds the names in it with a pattern, not by splitting on commas, so the same
patterns are used here: a gene is the locus, the segment letter and the gene's
number (`IGHV3-23`, `TRAV29/DV5`), an allele the gene and its `*01` suffix. With
`first` only the first name counts; with `set` every distinct name does.
"""

from __future__ import annotations

import re
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    import numpy as np

GENE = re.compile(r"((IG[HLK]|TR[ABGD])([VDJ][A-R0-9]+[-/\w]*))")
ALLELE = re.compile(r"((IG[HLK]|TR[ABGD])([VDJ][A-R0-9]+[-/\w]*[-\*][\.\w]+))")
MODES = ("gene", "allele")
ACTIONS = ("set", "first")


def call_names(call: str, mode: str, action: str) -> tuple[str, ...]:
    """The sorted names a call stands for (one with `first`); () when it names none."""
    found = [m.group(0) for m in (GENE if mode == "gene" else ALLELE).finditer(call)]
    if not found:
        return ()
    if action == "first":
        return (found[0],)
    return tuple(sorted(set(found)))


class CallTable:
    """Each distinct call text gets a number once; number -1 is a call that names nothing."""

    def __init__(self, mode: str, action: str) -> None:
        self.mode, self.action = mode, action
        self._ids: dict[str, int] = {}
        self._by_names: dict[tuple[str, ...], int] = {}
        self.names: list[tuple[str, ...]] = []

    def id_of(self, call: str) -> int:
        got = self._ids.get(call)
        if got is None:
            names = call_names(call, self.mode, self.action)
            if not names:
                got = -1
            else:
                got = self._by_names.setdefault(names, len(self.names))
                if got == len(self.names):
                    self.names.append(names)
            self._ids[call] = got
        return got

    def ids(self, column: Any) -> np.ndarray:
        """The numbers of an Arrow string column's calls (null: -1), through its dictionary."""
        import numpy as np
        import pyarrow as pa
        import pyarrow.compute as pc

        encoded = pc.dictionary_encode(column)
        if isinstance(encoded, pa.ChunkedArray):
            encoded = encoded.combine_chunks()
        lookup = np.array([self.id_of(c) for c in encoded.dictionary.to_pylist()] + [-1])
        indices = encoded.indices.fill_null(len(lookup) - 1)
        return np.asarray(lookup[indices.to_numpy(zero_copy_only=False)], dtype=np.int64)


def components(keys: Sequence[tuple[tuple[tuple[str, ...], ...], tuple[int, ...]]]) -> list[int]:
    """Groups of keys linked when their lengths are equal and every one of their name sets
    shares a name: the connected components, numbered from 0 in order of first key.

    A key is (name sets, lengths): for one chain (V names, J names), (junction length,);
    for a cell, the heavy and the light chain's. Two keys share a name in every set exactly
    when they share one combination of names, one from each set, which is what is indexed.
    """
    parent = list(range(len(keys)))

    def root(i: int) -> int:
        while parent[i] != i:
            parent[i] = parent[parent[i]]
            i = parent[i]
        return i

    first: dict[tuple[Any, ...], int] = {}
    for i, (sets, lengths) in enumerate(keys):
        for combo in _combinations(sets):
            j = first.setdefault((lengths, combo), i)
            a, b = root(i), root(j)
            if a != b:
                parent[max(a, b)] = min(a, b)
    numbers: dict[int, int] = {}
    return [numbers.setdefault(root(i), len(numbers)) for i in range(len(keys))]


def _combinations(sets: tuple[tuple[str, ...], ...]) -> list[tuple[str, ...]]:
    out: list[tuple[str, ...]] = [()]
    for names in sets:
        out = [(*c, n) for c in out for n in names]
    return out
