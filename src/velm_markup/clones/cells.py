"""Single-cell clones: a cell's heavy and light chain grouped together.

With a `cell_id` column the unit of clonal grouping is the cell, as scirpy's
clonotypes and Change-O's single-cell clones see it: two cells can be one clone only
when their heavy chains (IGH, TRB, TRD) share V gene, J gene and junction length and
their light chains (IGK, IGL, TRA, TRG) do too. Of several chains of one kind in a
cell, the one with the most UMIs (`umi_count`, else `duplicate_count`, else
`consensus_count`; the first on a tie) stands for the cell. The distance is the
Hamming distance of the two junctions end to end, over their joint length; a cell
with one kind of chain only is grouped with the cells that lack the same kind. Every
row of a cell, chosen or not, gets the cell's clone.

Single-cell files hold thousands to a few million contigs: this path works in memory.
"""

from __future__ import annotations

import re
from typing import Any

import numpy as np

from . import linkage
from .genes import CallTable, components
from .groups import REASONS, Grouper, junction_arrays
from .tables import CloneIds, Source, batches

HEAVY = frozenset({"IGH", "TRB", "TRD"})
LIGHT = frozenset({"IGK", "IGL", "TRA", "TRG"})
COUNTS = ("umi_count", "duplicate_count", "consensus_count")
_LOCUS = re.compile(r"(IG[HKL]|TR[ABDG])")
NONE = ("",)  # the name set of a chain a cell does not have


def _read(source: Source) -> Any:
    import pyarrow as pa

    wanted = ("cell_id", "locus", "v_call", "j_call", "junction", *COUNTS)
    table = pa.Table.from_batches(list(batches(source, wanted)))
    return table.combine_chunks()


def _text(table: Any, name: str) -> list[str]:
    if name not in table.schema.names:
        return [""] * table.num_rows
    return [t or "" for t in table.column(name).to_pylist()]


def _weight(table: Any) -> np.ndarray:
    import pyarrow as pa
    import pyarrow.compute as pc

    for name in COUNTS:
        if name in table.schema.names:
            values = pc.cast(table.column(name), pa.float64(), safe=False)
            return np.asarray(np.nan_to_num(values.to_numpy(zero_copy_only=False), nan=0.0))
    return np.zeros(table.num_rows)


def _kinds(table: Any) -> np.ndarray:
    """1 heavy, 2 light, 0 neither, by locus or else the V call's name."""
    out = np.zeros(table.num_rows, dtype=np.int64)
    for i, (locus, call) in enumerate(
        zip(_text(table, "locus"), _text(table, "v_call"), strict=True)
    ):
        m = _LOCUS.search(locus or call)
        name = m.group(1) if m else ""
        out[i] = 1 if name in HEAVY else 2 if name in LIGHT else 0
    return out


def _chosen(
    cell: np.ndarray, kind: np.ndarray, weight: np.ndarray, ok: np.ndarray
) -> dict[tuple[int, int], int]:
    """(cell, kind) -> the row that stands for it."""
    best: dict[tuple[int, int], int] = {}
    for row in np.flatnonzero(ok).tolist():
        key = (int(cell[row]), int(kind[row]))
        if key not in best or weight[row] > weight[best[key]]:
            best[key] = row
    return best


class _Cells:
    """Each cell's chosen chains as one unit: name sets, lengths and joint junction."""

    def __init__(
        self, grouper: Grouper, v: np.ndarray, j: np.ndarray, data: np.ndarray, offsets: np.ndarray
    ) -> None:
        self.grouper, self.v, self.j, self.data, self.offsets = grouper, v, j, data, offsets
        self.keys: dict[tuple[Any, Any], int] = {}
        self.key_of: list[int] = []
        self.parts: list[np.ndarray] = []

    def _names(self, table: CallTable, ids: np.ndarray, row: int) -> tuple[str, ...]:
        return NONE if row < 0 else table.names[int(ids[row])]

    def add(self, heavy: int, light: int) -> None:
        g = self.grouper
        sets = (
            self._names(g.v, self.v, heavy),
            self._names(g.j, self.j, heavy),
            self._names(g.v, self.v, light),
            self._names(g.j, self.j, light),
        )
        parts = [self.data[self.offsets[r] : self.offsets[r + 1]] for r in (heavy, light) if r >= 0]
        lengths = tuple(
            0 if r < 0 else int(self.offsets[r + 1] - self.offsets[r]) for r in (heavy, light)
        )
        self.key_of.append(self.keys.setdefault((sets, lengths), len(self.keys)))
        self.parts.append(np.concatenate(parts))

    def units(self) -> tuple[linkage.Units, int]:
        linked = np.asarray(components(list(self.keys)), dtype=np.int64)
        group = linked[np.asarray(self.key_of, dtype=np.int64)]
        start = np.append(0, np.cumsum([len(p) for p in self.parts])).astype(np.int64)
        data = np.concatenate(self.parts) if self.parts else np.zeros(0, np.uint8)
        return linkage.units_of(group, data, start), int(linked.max(initial=-1)) + 1


def _why(why: np.ndarray, cell: np.ndarray, kind: np.ndarray) -> dict[str, int]:
    out: dict[str, int] = {}
    for i in range(1, len(REASONS)):
        if c := int((why == i).sum()):
            out[REASONS[i]] = c
    for text, bad in (("no cell_id", cell < 0), ("locus neither heavy nor light", kind == 0)):
        if c := int((bad & (why == 0)).sum()):
            out[text] = c
    return out


def run(source: Source, args: Any, summary: Any) -> CloneIds:
    import pyarrow as pa

    table = _read(source)
    n = table.num_rows
    grouper = Grouper(args.mode, args.act)
    column = {
        c: table.column(c) if c in table.schema.names else pa.nulls(n, pa.string())
        for c in ("v_call", "j_call", "junction")
    }
    v, j = grouper.v.ids(column["v_call"]), grouper.j.ids(column["j_call"])
    data, offsets, usable = junction_arrays(column["junction"])
    why = grouper.reasons(v, j, usable, np.diff(offsets))
    numbers: dict[str, int] = {}
    cell = np.array(
        [numbers.setdefault(c, len(numbers)) if c else -1 for c in _text(table, "cell_id")],
        dtype=np.int64,
    )
    kind = _kinds(table)
    best = _chosen(cell, kind, _weight(table), (why == 0) & (cell >= 0) & (kind > 0))
    units = _Cells(grouper, v, j, data, offsets)
    unit_of_cell = np.full(len(numbers), -1, dtype=np.int64)
    for c in sorted({c for c, _ in best}):
        unit_of_cell[c] = len(units.key_of)
        units.add(best.get((c, 1), -1), best.get((c, 2), -1))
    made, groups = units.units()
    cut = summary.threshold = summary_cut(args, summary, made)
    longest = int(made.length.max(initial=0))
    label, count = linkage.clusters(made, linkage.max_mismatches(cut, longest))
    clone_of_unit = 1 + label[made.of_row]
    clone = np.full(n, -1, dtype=np.int64)
    has = cell >= 0
    unit = np.where(has, unit_of_cell[np.where(has, cell, 0)], -1)
    clone[unit >= 0] = clone_of_unit[unit[unit >= 0]]
    summary.rows, summary.cells, summary.groups, summary.clones = n, len(made.of_row), groups, count
    summary.clustered = int((clone >= 0).sum())
    summary.excluded = _why(why, cell, kind)
    return lambda first, count_: clone[first : first + count_]


def summary_cut(args: Any, summary: Any, made: linkage.Units) -> float:
    from . import threshold
    from .command import choose_threshold

    def find() -> threshold.Valley:
        which, h, length = linkage.nearest(made)
        weight = np.bincount(made.of_row, minlength=len(made.group))[which].astype(np.float64)
        return threshold.valley(h / np.maximum(length, 1), weight)

    return choose_threshold(args, summary, find)
