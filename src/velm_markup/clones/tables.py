"""The clones command's files: AIRR TSV (plain or gzip) or Parquet in, the same out.

The input is read twice: once for the few columns clonal grouping needs, through
Arrow's multi-threaded readers in batches; once more at the end, when every row is
written again with its `clone_id`. A TSV row goes out as the same bytes it came in
with, its clone_id appended (or put in place of the file's own clone_id); a Parquet
row keeps its columns and types.
"""

from __future__ import annotations

import io
import os
import shutil
import sys
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from typing import IO, Any, cast

import numpy as np

from ..inputs import GZIP_MAGIC, InputError, display_name
from ..outputs import AtomicFile, OutputError, output_format
from ..records import FALSE_TEXT, TRUE_TEXT, airr_type

try:  # ISA-L's inflate and deflate where it has a build; zlib's elsewhere
    from isal import igzip as _gzip
except ImportError:  # pragma: no cover
    import gzip as _gzip  # type: ignore[no-redef]

PARQUET_MAGIC = b"PAR1"
# Arrow's CSV reader holds several blocks per thread; 1 MiB blocks read as fast as 16 MiB
# ones with a fifth of the memory (measured on 10M rows: 149 MiB against 797 MiB).
BATCH_BYTES = 1 << 20
LINES_HINT = 8 << 20
# A row's clone number, for `count` rows from a given row on: -1 is a row without a clone.
CloneIds = Callable[[int, int], np.ndarray]


@dataclass(frozen=True)
class Source:
    path: str  # a regular file (standard input is copied to one first)
    name: str  # as the user named it
    kind: str  # "tsv" or "parquet"
    gzip: bool
    columns: tuple[str, ...]


def _head(path: str, name: str) -> bytes:
    try:
        with open(path, "rb") as fh:
            return fh.read(4)
    except OSError as exc:
        raise InputError(name, None, f"cannot open: {exc.strerror or exc}") from None


def open_source(path: str, spool: str) -> Source:
    """The input, its format told by content; standard input is copied into `spool`."""
    name = display_name(path)
    if path == "-":
        copy = os.path.join(spool, "stdin")
        with open(copy, "wb") as out:
            shutil.copyfileobj(sys.stdin.buffer, out, 1 << 20)
        path = copy
    head = _head(path, name)
    if head == PARQUET_MAGIC:
        import pyarrow.parquet as pq

        try:
            columns = tuple(pq.ParquetFile(path).schema_arrow.names)
        except Exception as exc:
            raise InputError(name, None, f"not a readable Parquet file: {exc}") from None
        return Source(path, name, "parquet", False, columns)
    gz = head[:2] == GZIP_MAGIC
    with _open_text(path, gz) as fh:
        try:
            first = fh.readline()
        except (OSError, EOFError) as exc:
            raise InputError(name, 1, f"cannot read: {exc}") from None
    if not first.strip():
        raise InputError(name, None, "empty input: no header line")
    try:
        header = first.decode("utf-8-sig").rstrip("\r\n").split("\t")
    except UnicodeDecodeError:
        raise InputError(name, 1, "not UTF-8 text") from None
    return Source(path, name, "tsv", gz, tuple(h.strip('"') for h in header))


def _open_text(path: str, gz: bool) -> IO[bytes]:
    if gz:
        return cast(IO[bytes], _gzip.open(path, "rb"))  # type: ignore[no-untyped-call]
    return open(path, "rb")


def _arrow_stream(source: Source) -> Any:
    import pyarrow as pa

    raw = pa.OSFile(source.path, "rb")
    return pa.CompressedInputStream(raw, "gzip") if source.gzip else raw


def _csv_options(columns: Sequence[str], types: dict[str, Any]) -> dict[str, Any]:
    from pyarrow import csv

    return dict(
        read_options=csv.ReadOptions(block_size=BATCH_BYTES),
        parse_options=csv.ParseOptions(delimiter="\t", quote_char='"', double_quote=True),
        convert_options=csv.ConvertOptions(
            include_columns=list(columns),
            column_types=types,
            null_values=[""],
            true_values=sorted(TRUE_TEXT),
            false_values=sorted(FALSE_TEXT),
            strings_can_be_null=True,
        ),
    )


def batches(
    source: Source, columns: Sequence[str], types: dict[str, Any] | None = None
) -> Iterator[Any]:
    """The input's rows in record batches, of `columns` (as text unless `types` says)."""
    import pyarrow as pa

    wanted = [c for c in columns if c in source.columns]
    try:
        if source.kind == "parquet":
            import pyarrow.parquet as pq

            yield from pq.ParquetFile(source.path).iter_batches(1 << 16, columns=wanted)
            return
        from pyarrow import csv

        given = types or {c: pa.string() for c in wanted}
        reader = csv.open_csv(_arrow_stream(source), **_csv_options(wanted, given))
        yield from reader
    except (pa.ArrowInvalid, OSError, EOFError) as exc:
        raise InputError(source.name, None, f"cannot read: {exc}") from None


# --- writing ---------------------------------------------------------------------------------


def _ids_text(ids: np.ndarray) -> list[bytes]:
    return [b"" if c < 0 else b"%d" % c for c in ids.tolist()]


def _tsv_lines(
    source: Source, clone_ids: CloneIds, out: Callable[[bytes], None], extra: Sequence[str]
) -> int:
    """The TSV input's lines again with their clone ids (and the `extra` derived columns);
    the number of rows written."""
    at = source.columns.index("clone_id") if "clone_id" in source.columns else -1
    rows = 0
    with _open_text(source.path, source.gzip) as fh:
        header = fh.readline().rstrip(b"\r\n")
        added = ([] if at >= 0 else ["clone_id"]) + list(extra)
        out(b"\t".join([header, *(n.encode() for n in added)]) + b"\n")
        while lines := fh.readlines(LINES_HINT):
            lines = [line.rstrip(b"\r\n") for line in lines if line.strip(b"\r\n")]
            texts = _ids_text(clone_ids(rows, len(lines)))
            rows += len(lines)
            ends = _derived_text(source, lines, extra)
            if at < 0:
                out(
                    b"".join(
                        ln + b"\t" + t + e + b"\n"
                        for ln, t, e in zip(lines, texts, ends, strict=True)
                    )
                )
            else:
                out(
                    b"".join(
                        _replace(ln, at, t) + e + b"\n"
                        for ln, t, e in zip(lines, texts, ends, strict=True)
                    )
                )
    return rows


def _derived_text(source: Source, lines: list[bytes], extra: Sequence[str]) -> list[bytes]:
    """Each line's derived cells, each after a TAB; b'' per line without `extra`."""
    if not extra:
        return [b""] * len(lines)
    from ..derive.columns import derive

    out = []
    for line in lines:
        cells = [c.decode(errors="replace").strip('"') for c in line.split(b"\t")]
        values = derive(dict(zip(source.columns, cells, strict=False)))
        out.append(b"".join(b"\t" + values[n].encode() for n in extra))
    return out


def _replace(line: bytes, at: int, text: bytes) -> bytes:
    cells = line.split(b"\t")
    cells[at] = text
    return b"\t".join(cells)


def _typed_batches(source: Source) -> Iterator[Any]:
    import pyarrow as pa

    kinds = {"boolean": pa.bool_(), "integer": pa.int64(), "number": pa.float64()}
    types = {c: kinds.get(airr_type(c), pa.string()) for c in source.columns}
    return batches(source, source.columns, types)


def _with_clones(batch: Any, ids: np.ndarray) -> Any:
    import pyarrow as pa

    column = pa.array([t.decode() if t else None for t in _ids_text(ids)], pa.string())
    names = batch.schema.names
    if "clone_id" in names:
        return batch.set_column(names.index("clone_id"), "clone_id", column)
    return batch.append_column("clone_id", column)


def _arrow_rows(source: Source, clone_ids: CloneIds, extra: Sequence[str]) -> Iterator[Any]:
    rows = 0
    for batch in _typed_batches(source):
        with_clones = _with_clones(batch, clone_ids(rows, batch.num_rows))
        yield _with_derived(with_clones, extra) if extra else with_clones
        rows += batch.num_rows


def _as_text(value: Any) -> str:
    if value is None:
        return ""
    if isinstance(value, bool):
        return "T" if value else "F"
    return str(value)


def _with_derived(batch: Any, extra: Sequence[str]) -> Any:
    """The batch with the `extra` derived columns, in their table types."""
    import pyarrow as pa

    from ..derive.columns import derive

    values = [derive({k: _as_text(v) for k, v in r.items()}) for r in batch.to_pylist()]
    for name in extra:
        kind = airr_type(name)
        cells = [v[name] for v in values]
        if kind == "integer":
            column = pa.array([int(c) if c else None for c in cells], pa.int64())
        elif kind == "boolean":
            column = pa.array([c == "T" if c else None for c in cells], pa.bool_())
        else:
            column = pa.array([c or None for c in cells], pa.string())
        batch = batch.append_column(name, column)
    return batch


def _tsv_of_batch(batch: Any) -> bytes:
    import pyarrow as pa
    import pyarrow.compute as pc
    from pyarrow import csv

    columns = []
    for column in batch.columns:
        if pa.types.is_boolean(column.type):
            column = pc.if_else(column, "T", "F")
        columns.append(pc.cast(column, pa.string()))
    table = pa.Table.from_arrays(columns, names=batch.schema.names)
    sink = io.BytesIO()
    options = csv.WriteOptions(include_header=False, delimiter="\t", quoting_style="none")
    csv.write_csv(table, sink, options)
    return sink.getvalue()


def derived_columns(source: Source) -> tuple[str, ...]:
    """The derived columns the input lacks: those --columns adds."""
    from ..columns import DERIVE_COLUMNS

    return tuple(c for c in DERIVE_COLUMNS if c not in source.columns)


def write(source: Source, output: str, clone_ids: CloneIds, extra: Sequence[str] = ()) -> int:
    """Every input row with its clone_id (and the `extra` derived columns), to `output` (a
    file renamed into place once whole, or '-'); the number of rows written."""
    fmt = output_format(output)
    if fmt == "parquet":
        return _write_parquet(source, output, clone_ids, extra)
    target = AtomicFile(output) if output != "-" else None
    fh: IO[bytes] = target.fh if target is not None else sys.stdout.buffer
    level = 2 if fmt == "tsv.gz" else None

    def out(data: bytes) -> None:
        try:
            fh.write(_gzip.compress(data, level, mtime=0) if level is not None else data)
        except OSError as exc:
            raise OutputError(f"{output}: cannot write: {exc.strerror or exc}") from None

    try:
        if source.kind == "tsv":
            rows = _tsv_lines(source, clone_ids, out, extra)
        else:
            rows = 0
            out(("\t".join([*_output_columns(source), *extra]) + "\n").encode())
            for batch in _arrow_rows(source, clone_ids, extra):
                out(_tsv_of_batch(batch))
                rows += batch.num_rows
    except BaseException:
        if target is not None:
            target.abort()
        raise
    if target is not None:
        target.commit()
    else:
        fh.flush()
    return rows


def _output_columns(source: Source) -> list[str]:
    return list(source.columns) + ([] if "clone_id" in source.columns else ["clone_id"])


def _empty_schema(source: Source, extra: Sequence[str]) -> Any:
    import pyarrow as pa

    kinds = {"boolean": pa.bool_(), "integer": pa.int64(), "number": pa.float64()}
    names = [*_output_columns(source), *extra]
    return pa.schema([(c, kinds.get(airr_type(c), pa.string())) for c in names])


def _write_parquet(source: Source, output: str, clone_ids: CloneIds, extra: Sequence[str]) -> int:
    import pyarrow.parquet as pq

    if output == "-":
        raise OutputError("Parquet cannot be written to standard output; name a .parquet file")
    target = AtomicFile(output)
    writer = None
    rows = 0
    try:
        for batch in _arrow_rows(source, clone_ids, extra):
            if writer is None:
                writer = pq.ParquetWriter(target.fh, batch.schema, compression="zstd")
            writer.write_batch(batch)
            rows += batch.num_rows
        if writer is None:  # no rows: the columns alone, so that the file still reads
            writer = pq.ParquetWriter(target.fh, _empty_schema(source, extra), compression="zstd")
        writer.close()
    except BaseException:
        if writer is not None:
            writer.close()
        target.abort()
        raise
    target.commit()
    return rows
