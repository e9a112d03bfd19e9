"""Rows to clonal groups: each row's V and J names and junction length, as DefineClones
groups them, streamed through temporary files so that memory stays flat with the input.

Pass 1 reads the grouping columns and spools, per row, the numbers of its V and J
calls, its junction length and its junction (null when the row cannot be grouped),
collecting the distinct (V, J, length) keys. The keys are joined into groups
(`genes.components`). Pass 2 reads the spool and routes every groupable row to one of
several bucket files by its group, so that a bucket holds whole groups and about
`BUCKET_ROWS` rows. Each bucket is then clustered alone (`linkage`), and the clone
numbers go to range files by row number, from which the output pass reads them in
input order.
"""

from __future__ import annotations

import os
from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from .genes import CallTable, components
from .tables import Source, batches

BUCKET_ROWS = 200_000
RANGE_ROWS = 1 << 20
COLUMNS = ("v_call", "j_call", "junction")
# Why a row gets no clone, in the summary's words; 0 is a row that is grouped.
REASONS = ("", "no V gene in v_call", "no J gene in j_call", "no junction", "junction not ACGT")


@dataclass
class Scan:
    """What pass 1 found: rows, why some cannot be grouped, and the groups of the keys."""

    rows: int = 0
    excluded: dict[str, int] = field(default_factory=dict)
    keys: dict[tuple[int, int, int], int] = field(default_factory=dict)
    group_of_key: np.ndarray = field(default_factory=lambda: np.zeros(0, np.int64))
    groups: int = 0


def junction_arrays(column: Any) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(upper-case letters end to end, offsets, usable) of an Arrow junction column."""
    import pyarrow as pa
    import pyarrow.compute as pc

    text = pc.utf8_upper(column.fill_null(""))
    usable = pc.invert(pc.match_substring_regex(text, "[^ACGT]"))
    usable = pc.and_(usable, pc.greater(pc.binary_length(text), 0))
    binary = pc.cast(text, pa.large_binary())
    if isinstance(binary, pa.ChunkedArray):
        binary = binary.combine_chunks()
    offsets = np.frombuffer(binary.buffers()[1], np.int64)[
        binary.offset : binary.offset + len(binary) + 1
    ]
    data = np.frombuffer(binary.buffers()[2], np.uint8) if len(binary) else np.zeros(0, np.uint8)
    return data, offsets, usable.to_numpy(zero_copy_only=False)


class Grouper:
    """Numbers calls and keys as rows stream by."""

    def __init__(self, mode: str, action: str) -> None:
        self.v = CallTable(mode, action)
        self.j = CallTable(mode, action)
        self.keys: dict[tuple[int, int, int], int] = {}

    def reasons(
        self, v: np.ndarray, j: np.ndarray, usable: np.ndarray, length: np.ndarray
    ) -> np.ndarray:
        why = np.zeros(len(v), dtype=np.int8)
        why[~usable] = 4
        why[length == 0] = 3
        why[j < 0] = 2
        why[v < 0] = 1
        return why

    def add_keys(self, v: np.ndarray, j: np.ndarray, length: np.ndarray) -> None:
        if len(v):
            for key in map(tuple, np.unique(np.stack([v, j, length], axis=1), axis=0).tolist()):
                self.keys.setdefault(key, len(self.keys))

    def group_of_key(self) -> tuple[np.ndarray, int]:
        keys = list(self.keys)
        linked = components([((self.v.names[v], self.j.names[j]), (n,)) for v, j, n in keys])
        return np.asarray(linked, dtype=np.int64), (max(linked) + 1 if linked else 0)


class KeyIndex:
    """(V, J, length) rows to their group numbers, vectorised."""

    def __init__(self, keys: dict[tuple[int, int, int], int], group_of_key: np.ndarray) -> None:
        table = np.array(list(keys), dtype=np.int64).reshape(-1, 3)
        self.j_span = int(table[:, 1].max(initial=0)) + 1
        self.len_span = int(table[:, 2].max(initial=0)) + 1
        codes = self.code(table[:, 0], table[:, 1], table[:, 2])
        order = np.argsort(codes)
        self.codes = codes[order]
        self.groups = group_of_key[np.array(list(keys.values()), dtype=np.int64)][order]

    def code(self, v: np.ndarray, j: np.ndarray, length: np.ndarray) -> np.ndarray:
        return np.asarray((v.astype(np.int64) * self.j_span + j) * self.len_span + length)

    def groups_of(self, v: np.ndarray, j: np.ndarray, length: np.ndarray) -> np.ndarray:
        return self.groups[np.searchsorted(self.codes, self.code(v, j, length))]


def scan(source: Source, spool: str, grouper: Grouper) -> Scan:
    """Pass 1: the grouping columns to the spool file; the keys and the excluded counts."""
    import pyarrow as pa

    found = Scan()
    counts = np.zeros(len(REASONS), dtype=np.int64)
    schema = pa.schema(
        [
            ("v", pa.int64()),
            ("j", pa.int64()),
            ("length", pa.int64()),
            ("junction", pa.large_binary()),
        ]
    )
    with (
        pa.OSFile(os.path.join(spool, "rows.arrow"), "wb") as sink,
        pa.ipc.new_stream(sink, schema) as out,
    ):
        for batch in batches(source, COLUMNS):
            n = batch.num_rows
            v = grouper.v.ids(_column(batch, "v_call", n))
            j = grouper.j.ids(_column(batch, "j_call", n))
            data, offsets, usable = junction_arrays(_column(batch, "junction", n))
            length = np.diff(offsets)
            why = grouper.reasons(v, j, usable, length)
            counts += np.bincount(why, minlength=len(REASONS))
            ok = why == 0
            grouper.add_keys(v[ok], j[ok], length[ok])
            junction = pa.LargeBinaryArray.from_buffers(
                pa.large_binary(),
                n,
                [pa.array(ok).buffers()[1], pa.py_buffer(offsets.copy()), pa.py_buffer(data)],
            )
            out.write_batch(pa.record_batch([v, j, length, junction], schema=schema))
            found.rows += n
    found.excluded = {REASONS[i]: int(c) for i, c in enumerate(counts) if i and c}
    found.keys = grouper.keys
    found.group_of_key, found.groups = grouper.group_of_key()
    return found


def _column(batch: Any, name: str, n: int) -> Any:
    import pyarrow as pa

    names = batch.schema.names
    return batch.column(names.index(name)) if name in names else pa.nulls(n, pa.string())


def route(spool: str, found: Scan) -> int:
    """Pass 2: groupable rows (number, group, junction) to bucket files by group."""
    import pyarrow as pa

    buckets = max(1, -(-(found.rows - sum(found.excluded.values())) // BUCKET_ROWS))
    index = KeyIndex(found.keys, found.group_of_key)
    schema = pa.schema(
        [("row", pa.int64()), ("group", pa.int64()), ("junction", pa.large_binary())]
    )
    files = [pa.OSFile(bucket_path(spool, b), "wb") for b in range(buckets)]
    writers = [pa.ipc.new_stream(f, schema) for f in files]
    row = 0
    with pa.OSFile(os.path.join(spool, "rows.arrow"), "rb") as fh:
        for batch in pa.ipc.open_stream(fh):
            ok = batch.column(3).is_valid().to_numpy(zero_copy_only=False)
            picked = np.flatnonzero(ok)
            v, j, length = (batch.column(i).to_numpy()[picked] for i in range(3))
            group = index.groups_of(v, j, length)
            numbers = picked + row
            bucket = group % buckets
            junction = batch.column(3).take(pa.array(picked))
            for b in np.unique(bucket).tolist():
                at = np.flatnonzero(bucket == b)
                writers[b].write_batch(
                    pa.record_batch(
                        [numbers[at], group[at], junction.take(pa.array(at))], schema=schema
                    )
                )
            row += batch.num_rows
    for w, f in zip(writers, files, strict=True):
        w.close()
        f.close()
    os.unlink(os.path.join(spool, "rows.arrow"))
    return buckets


def bucket_path(spool: str, b: int) -> str:
    return os.path.join(spool, f"bucket-{b}.arrow")


def read_bucket(spool: str, b: int) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """(row numbers, groups, junction letters end to end, offsets) of one bucket."""
    import pyarrow as pa

    with pa.OSFile(bucket_path(spool, b), "rb") as fh:
        return bucket_of(pa.ipc.open_stream(fh).read_all())


def bucket_bytes(path: str) -> bytes:
    """One bucket's file as it is: what travels to a worker."""
    with open(path, "rb") as fh:
        return fh.read()


def bucket_of(table: Any) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """A bucket's arrays from its Arrow table, or from its file's bytes."""
    import pyarrow as pa

    if isinstance(table, bytes):
        table = pa.ipc.open_stream(pa.py_buffer(table)).read_all()
    rows = table.column(0).to_numpy()
    group = table.column(1).to_numpy()
    junction = table.column(2).combine_chunks()
    if not len(junction):
        empty = np.zeros(0, np.int64)
        return empty, empty, np.zeros(0, np.uint8), np.zeros(1, np.int64)
    offsets = np.frombuffer(junction.buffers()[1], np.int64)[
        junction.offset : junction.offset + len(junction) + 1
    ]
    data = np.frombuffer(junction.buffers()[2], np.uint8)[offsets[0] : offsets[-1]]
    return rows, group, data, offsets - offsets[0]


def each_bucket(
    spool: str, buckets: int
) -> Iterator[tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]]:
    for b in range(buckets):
        yield read_bucket(spool, b)
