"""Cell Ranger's contig files: the annotation table and JSON that come with the contigs.

`*contig.fasta` (titles `BARCODE_contig_N`) holds the contigs; beside it
`*contig_annotations.csv` (filtered or all) gives each contig's barcode, its
`umis` and `reads` and the `is_cell` and `high_confidence` flags, and
`all_contig_annotations.json` gives the same together with each contig's
sequence, so that it can be the reads by itself. Their columns and keys are those
Cell Ranger documents for its V(D)J outputs.
"""

from __future__ import annotations

import codecs
import csv
import io
import json
import os
import zlib
from collections.abc import Generator, Iterator, Mapping, Sequence
from typing import Any, BinaryIO

from .inputs import Block, InputError, TableReader, display_name, input_size, open_binary
from .titles import PLAIN, TENX_COLUMNS, Titles, head_titles, recognise, tenx

# The annotation table's columns that the output takes: barcode -> cell_id,
# umis -> umi_count, reads -> consensus_count, is_cell, high_confidence.
CSV_COLUMNS = ("barcode", "is_cell", "contig_id", "high_confidence", "reads", "umis")
_READ_BYTES = 1 << 20
_MAX_OBJECT_BYTES = 256 << 20  # one contig's JSON object larger than this is refused


def _flag(value: Any) -> str:
    if isinstance(value, bool):
        return "T" if value else "F"
    text = str(value).strip().lower()
    return {"true": "T", "false": "F"}.get(text, "")


def _count(value: Any) -> str:
    return str(value) if isinstance(value, int) and not isinstance(value, bool) else ""


def is_contig_table(header: list[str]) -> bool:
    """Whether a table's header (read as TAB-separated) is Cell Ranger's annotation CSV."""
    names = header[0].split(",") if len(header) == 1 else []
    return {"barcode", "contig_id"} <= set(names)


def refuse_contig_table(source: str, header: list[str]) -> None:
    """An annotation table given as the reads: say what to give instead."""
    if is_contig_table(header):
        raise InputError(
            source,
            1,
            "a Cell Ranger contig annotation table, not reads: give the contigs' FASTA "
            "(the *_contig.fasta beside it, whose annotations are then read from this table), "
            "or all_contig_annotations.json, as the reads, with --germline; or this table "
            "with --contig-annotations",
        )


def beside(path: str) -> str | None:
    """The annotation table (or JSON) Cell Ranger writes beside a contigs FASTA:
    NAME_contig.fasta -> NAME_contig_annotations.csv, else .json."""
    if path == "-":
        return None
    folder, name = os.path.split(path)
    for suffix in (".gz", ".fasta", ".fa", ".fastq", ".fq"):
        if name.lower().endswith(suffix):
            name = name[: -len(suffix)]
    if not name.endswith("contig"):
        return None
    for ext in (".csv", ".csv.gz", ".json", ".json.gz"):
        candidate = os.path.join(folder, f"{name}_annotations{ext}")
        if os.path.isfile(candidate):
            return candidate
    return None


def load_annotations(path: str) -> dict[str, tuple[str, ...]]:
    """Each contig's (barcode, umi_count, consensus_count, is_cell, high_confidence), by
    contig name, from an annotation CSV or JSON."""
    if is_json(path):
        return {
            str(c.get("contig_name")): _values(c, c.get("umi_count"), c.get("read_count"))
            for c, _ in contigs(path)
        }
    stream, raw = open_binary(path)
    name = display_name(path)
    with raw, stream, io.TextIOWrapper(stream, encoding="utf-8-sig", newline="") as text:
        try:
            rows = csv.DictReader(text)
            missing = [c for c in CSV_COLUMNS if c not in (rows.fieldnames or [])]
            if missing:
                raise InputError(name, 1, f"missing annotation columns {', '.join(missing)}")
            found: dict[str, tuple[str, ...]] = {}
            for row in rows:
                found[row["contig_id"]] = _values(row, _int(row["umis"]), _int(row["reads"]))
        except (UnicodeDecodeError, csv.Error, OSError, EOFError) as exc:
            raise InputError(name, None, f"cannot read the annotation table: {exc}") from None
    return found


def _int(text: str | None) -> int | None:
    try:
        return int(text or "")
    except ValueError:
        return None


def _values(record: Mapping[str, Any], umis: Any, reads: Any) -> tuple[str, ...]:
    return (
        str(record.get("barcode") or ""),
        _count(umis),
        _count(reads),
        _flag(record.get("is_cell")),
        _flag(record.get("high_confidence")),
    )


def is_json(path: str) -> bool:
    """Whether an input is a JSON list (Cell Ranger's all_contig_annotations.json)."""
    if path == "-" or input_size(path) is None:
        return False
    try:
        stream, raw = open_binary(path)
    except InputError:
        return False
    try:
        head = stream.read(64)
    except (OSError, EOFError):
        return False
    finally:
        stream.close()
        raw.close()
    return head.lstrip(b"\xef\xbb\xbf \t\r\n")[:1] == b"["


def contigs(path: str) -> Iterator[tuple[dict[str, Any], int]]:
    """The contig objects of a JSON list, streamed, with the line each starts on."""
    stream, raw = open_binary(path)
    with raw, stream:
        yield from _contigs(stream, display_name(path))


def _contigs(stream: Any, name: str) -> Generator[tuple[dict[str, Any], int], None, None]:
    decode = codecs.getincrementaldecoder("utf-8")().decode
    decoder = json.JSONDecoder()
    text, done = _read(stream, name, decode)
    at, line = _skip(text, 0, "\ufeff \t\r\n"), 1
    line += text.count("\n", 0, at)
    if text[at : at + 1] != "[":
        raise InputError(name, line, "not a JSON list of contigs")
    at += 1
    while True:
        skipped = _skip(text, at, " \t\r\n,")
        line, at = line + text.count("\n", at, skipped), skipped
        if text[at : at + 1] == "]":
            return
        try:
            record, end = decoder.raw_decode(text, at)
        except json.JSONDecodeError:
            if done or len(text) - at > _MAX_OBJECT_BYTES:
                raise InputError(name, line, "not a JSON contig object") from None
            more, done = _read(stream, name, decode)
            text, at = text[at:] + more, 0  # the object so far, and what follows
            continue
        # anything but a contig object becomes a record without a sequence, which is refused
        yield record if isinstance(record, dict) else {}, line
        line, at = line + text.count("\n", at, end), end


def _skip(text: str, at: int, chars: str) -> int:
    while at < len(text) and text[at] in chars:
        at += 1
    return at


def _read(stream: Any, name: str, decode: Any) -> tuple[str, bool]:
    """The next piece of the text, and whether the input has ended."""
    try:
        data: bytes = stream.read(_READ_BYTES)
        return decode(data, final=not data), not data
    except (OSError, EOFError, zlib.error) as exc:
        raise InputError(name, None, f"cannot read: {exc}") from None
    except UnicodeDecodeError as exc:
        raise InputError(name, None, f"not UTF-8 text: {exc.reason}") from None


# The annotations the JSON reader writes into its records' titles, read back as pRESTO's.
JSON_TITLES = Titles(
    "presto",
    TENX_COLUMNS,
    ("CELL", "UMICOUNT", "CONSCOUNT", "IS_CELL", "HIGH_CONFIDENCE"),
    contigs_json=True,
)


class ContigsReader(TableReader):
    """A Cell Ranger JSON's contigs as FASTA records whose titles carry their annotations
    (`NAME|CELL=...|UMICOUNT=...`); each record's title is numbered with the line its
    object starts on in the JSON, so that a failure names that line."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.name = display_name(path)
        self.size = input_size(path)
        self.header = ["sequence_id", "sequence"]
        self.line = 0
        self._stream, self._raw = open_binary(path)
        self._contigs = _contigs(self._stream, self.name)

    def position(self) -> int:
        try:
            return self._raw.tell()
        except (OSError, ValueError):
            return 0

    def blocks(self, size: int) -> Iterator[Block]:
        lines: list[bytes] = []
        first = records = 0
        for record, start in self._contigs:
            if not lines:
                first = max(start, self.line + 1)
            elif first + len(lines) < start:  # keep the numbering: blank lines between
                lines += [b"\n"] * (start - first - len(lines))
            sequence = record.get("sequence")
            sequence = sequence if isinstance(sequence, str) else ""
            lines += [_title(record), sequence.encode() + b"\n"]
            records += 1
            if records >= size:
                yield Block(self.name, first, len(lines), b"".join(lines))
                self.line, lines, records = first + len(lines) - 1, [], 0
        if lines:
            yield Block(self.name, first, len(lines), b"".join(lines))

    def close(self) -> None:
        self._contigs.close()
        self._stream.close()
        self._raw.close()


def _title(record: Mapping[str, Any]) -> bytes:
    values = _values(record, record.get("umi_count"), record.get("read_count"))
    fields = "".join(f"|{k}={v}" for k, v in zip(JSON_TITLES.keys, values, strict=True) if v)
    name = str(record.get("contig_name") or "").replace("|", "_").split()
    return f">{name[0] if name else ''}{fields}\n".encode()


def reads_input(
    source: str,
    kind: str,
    annotations: str | None,
    taken: Sequence[str],
    stream: BinaryIO | None = None,
) -> tuple[str, Titles]:
    """An input's kind of records ('fasta', 'fastq' or 'table', as told by its start) and
    what their titles hold: a Cell Ranger JSON is read as its contigs; contigs' titles take
    the annotation table given (`annotations`), or the one beside them. `taken` are the
    columns the job writes itself; `stream`, the input already open (a pipe)."""
    if kind == "table":
        return ("fasta", JSON_TITLES) if is_json(source) else (kind, PLAIN)
    found = recognise(head_titles(source, kind == "fastq", stream), taken)
    table = annotations or (beside(source) if found.kind == "tenx" else None)
    if table is None:
        return kind, found
    return kind, tenx(load_annotations(table), source=table)
