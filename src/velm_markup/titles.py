"""What a read's title says: its `sequence_id`, and the AIRR columns its annotations fill.

Three kinds of title, told from the first title of each input (pRESTO's keys from the
titles of its first 64 KiB):

* pRESTO annotations, `ID|KEY=value|KEY=value...`: `sequence_id` is ID; each key
  becomes a column, as Change-O's MakeDb names them (the key upper-cased, then
  CONSCOUNT -> consensus_count, DUPCOUNT -> duplicate_count, UMICOUNT -> umi_count,
  CELL -> cell_id, CLONE -> clone_id, any other key lower-cased: UMI -> umi).
* Cell Ranger contigs, `BARCODE_contig_N`: `sequence_id` is the whole name and
  `cell_id` the barcode; with the contigs' annotation table (see `singlecell`),
  `umi_count`, `consensus_count`, `is_cell` and `high_confidence` too.
* anything else: `sequence_id` is the title's first word, as before.
"""

from __future__ import annotations

import re
import zlib
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from typing import BinaryIO, Protocol, TypeVar

from .inputs import GZIP_MAGIC, open_binary
from .records import FALSE_TEXT, TRUE_TEXT, RecordError, airr_type, check_passthrough

# Change-O's names of pRESTO's keys (its Receptor schemas); other keys are lower-cased.
PRESTO_COLUMNS = {
    "CONSCOUNT": "consensus_count",
    "DUPCOUNT": "duplicate_count",
    "UMICOUNT": "umi_count",
    "CELL": "cell_id",
    "CLONE": "clone_id",
}
# Columns that are not AIRR fields but are read as booleans (scirpy's names for Cell
# Ranger's flags): written T or F, booleans in Parquet.
BOOLEAN_COLUMNS = frozenset(("is_cell", "high_confidence"))
TENX_COLUMNS = ("cell_id", "umi_count", "consensus_count", "is_cell", "high_confidence")
# A key whose column the job writes itself is kept under this prefix.
CLASH_PREFIX = "title_"

_TENX = re.compile(r"([ACGTN]+(?:-[0-9A-Za-z]+)?)_contig_[0-9]+")
_KEY = re.compile(r"[A-Za-z][A-Za-z0-9_]*")
_HEAD_BYTES = 1 << 16  # the start of an input whose titles tell its kind


@dataclass(frozen=True)
class Titles:
    """How one input's titles become `sequence_id` and the values of `columns`."""

    kind: str = "plain"  # "plain", "presto" or "tenx"
    columns: tuple[str, ...] = ()
    keys: tuple[str, ...] = ()  # presto: each column's key, upper-cased
    # tenx: a contig's values of the columns after cell_id, by contig name
    contigs: Mapping[str, tuple[str, ...]] | None = None
    contigs_json: bool = False  # the reads are a Cell Ranger JSON's contigs
    annotations: str = ""  # tenx: the file the contigs' annotations come from
    _at: dict[str, int] = field(default_factory=dict, compare=False, repr=False)
    _kinds: list[str] = field(default_factory=list, init=False, compare=False, repr=False)

    def __post_init__(self) -> None:
        self._at.update({k: i for i, k in enumerate(self.keys)})
        # Each column's type, looked up once rather than for every title's value.
        self._kinds.extend(_kind(c) for c in self.columns)

    def describe(self) -> str:
        """What the titles give, for the command's first lines."""
        if self.contigs_json:
            return "contigs and their annotations from Cell Ranger's JSON: " + ", ".join(
                self.columns
            )
        if self.kind == "presto":
            pairs = ", ".join(f"{k} -> {c}" for k, c in zip(self.keys, self.columns, strict=True))
            return f"pRESTO annotations in the titles: {pairs}"
        if self.kind == "tenx":
            where = f"; annotations from {self.annotations}" if self.annotations else ""
            return f"Cell Ranger contigs: {', '.join(self.columns)}{where}"
        return "titles: the first word is the sequence_id"

    def type_of(self, column: str) -> str | None:
        """The output type of a column that is no AIRR field but is read as one."""
        return "boolean" if column in BOOLEAN_COLUMNS and column in self.columns else None

    def sequence_id(self, word: str) -> str:
        """The sequence_id of a title's first word (for a record refused before parsing)."""
        return word.split("|", 1)[0] if self.kind == "presto" else word

    def split(self, word: str) -> tuple[str, list[str]]:
        """(sequence_id, the columns' values) of a title's first word; RecordError for a
        title whose annotations do not fit the columns."""
        if self.kind == "presto":
            return self._presto(word)
        if self.kind == "tenx":
            return word, self._tenx(word)
        return word, []

    def _presto(self, word: str) -> tuple[str, list[str]]:
        sid, *parts = word.split("|")
        values = [""] * len(self.columns)
        for part in parts:
            key, eq, value = part.partition("=")
            at = self._at.get(key.upper())
            if at is None or not eq:
                what = f"key {key!r}" if eq else f"field {part!r} (not KEY=value)"
                raise RecordError(
                    f"title annotation {what} is not among this input's "
                    f"({', '.join(self.keys)}, from its first titles)"
                )
            values[at] = _checked(self.columns[at], self._kinds[at], value)
        return sid, values

    def _tenx(self, word: str) -> list[str]:
        match = _TENX.fullmatch(word)
        barcode = match.group(1) if match else ""
        if self.contigs is None:
            return [barcode]
        found = self.contigs.get(word)
        if found is None:
            return [barcode] + [""] * (len(self.columns) - 1)
        return [barcode or found[0], *found[1:]]


PLAIN = Titles()


class Titled(Protocol):
    line: int
    sid: str
    extra: list[str]


R = TypeVar("R", bound=Titled)
Failure = tuple[int, str, str]


def titled(
    titles: Titles, reads: list[R], failures: list[Failure]
) -> tuple[list[R], list[Failure]]:
    """A chunk's reads with their ids and columns from their titles, and its refused records
    (a read whose title does not fit among them) with their ids."""
    if titles.kind == "plain":
        return reads, failures
    failures = [(line, titles.sequence_id(sid), reason) for line, sid, reason in failures]
    kept = []
    for r in reads:
        try:
            r.sid, r.extra = titles.split(r.sid)
        except RecordError as exc:
            failures.append((r.line, titles.sequence_id(r.sid), str(exc)))
            continue
        kept.append(r)
    return kept, failures


def _kind(column: str) -> str:
    return "boolean" if column in BOOLEAN_COLUMNS else airr_type(column)


def _checked(column: str, kind: str, value: str) -> str:
    """A title's value, refused unless it reads as its column's type `kind` (every read's,
    with a V or not, so that no output format meets a value it cannot hold); a boolean
    written T or F."""
    if not value or kind == "string":
        return value
    if kind == "boolean":
        if value in TRUE_TEXT or value in FALSE_TEXT:
            return "T" if value in TRUE_TEXT else "F"
    else:
        check_passthrough([value], [(0, column, kind)])
        return value
    raise RecordError(f"{column} is not a boolean: {value!r}")


def presto_column(key: str, taken: Sequence[str]) -> str:
    """The column of a pRESTO key (Change-O's name), prefixed when the job writes it."""
    name = PRESTO_COLUMNS.get(key.upper(), key.lower())
    return CLASH_PREFIX + name if name in taken else name


def presto(keys: Sequence[str], taken: Sequence[str]) -> Titles:
    """The titles of pRESTO-annotated reads with these keys (upper-cased, in order)."""
    return Titles("presto", tuple(presto_column(k, taken) for k in keys), tuple(keys))


def tenx(contigs: Mapping[str, tuple[str, ...]] | None = None, source: str = "") -> Titles:
    """The titles of Cell Ranger contigs; with their annotations (from `source`), by contig
    name: (barcode, umi_count, consensus_count, is_cell, high_confidence)."""
    columns = TENX_COLUMNS if contigs is not None else TENX_COLUMNS[:1]
    return Titles("tenx", columns, contigs=contigs, annotations=source)


def recognise(words: Sequence[str], taken: Sequence[str]) -> Titles:
    """The kind of titles these first words of an input's first titles are, and its columns
    (`taken`: the columns the job writes itself)."""
    if not words:
        return PLAIN
    if _TENX.fullmatch(words[0]):  # a title that is not a contig's gets no cell
        return tenx()
    if "|" not in words[0]:
        return PLAIN
    keys: dict[str, None] = {}
    for w in words:
        for part in w.split("|")[1:]:
            key, eq, _ = part.partition("=")
            if not eq or not _KEY.fullmatch(key):
                return PLAIN
            keys[key.upper()] = None
    return presto(list(keys), taken)


def head_titles(path: str, fastq: bool, stream: BinaryIO | None = None) -> list[str]:
    """The first words of the titles at the start of an input (its first 64 KiB), read
    without consuming standard input or `stream` (the input already open, a pipe)."""
    head = _head(path, stream)
    lines = head.split(b"\n")[:-1]  # the last may be cut
    if fastq:
        lines = lines[: len(lines) - len(lines) % 4][::4]
    mark = b"@" if fastq else b">"
    words = []
    for line in lines:
        line = line.removeprefix(b"\xef\xbb\xbf")
        if line[:1] == mark:
            first = line[1:].split(maxsplit=1)
            words.append(first[0].decode("utf-8", "replace") if first else "")
    return words


def _head(path: str, stream: BinaryIO | None) -> bytes:
    import sys

    if stream is not None or path == "-":
        peek = getattr(stream if stream is not None else sys.stdin.buffer, "peek", None)
        head = peek(_HEAD_BYTES)[:_HEAD_BYTES] if peek is not None else b""
        if head[:2] == GZIP_MAGIC:
            try:
                head = zlib.decompressobj(31).decompress(head, _HEAD_BYTES)
            except zlib.error:
                return b""
        return bytes(head)
    stream, raw = open_binary(path)
    try:
        return bytes(stream.read(_HEAD_BYTES))
    except (OSError, EOFError, zlib.error):
        return b""
    finally:
        stream.close()
        raw.close()
