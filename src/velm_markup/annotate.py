"""A record's annotation: one query aligned to a germline scaffold becomes one AIRR row.

Each query comes with its gapped alignment against a scaffold: one germline
sequence holding a V gene (positions 1..v_end), a D region that belongs to no
segment, a J gene (j_start..j_end) and the start of a constant gene (after
j_end). The scaffold's reading frame starts at its position 1. The row itself
(region transfer, V/J/C CIGARs and identities, the D call, the translation and
frame calls) is built by the compiled row in `velm_markup._rows`, which
annotates or rejects every line; this module loads the reference tables, binds
a table's header, and words the rejects.
"""

from __future__ import annotations

import logging
from collections.abc import Mapping
from dataclasses import dataclass
from importlib import resources
from typing import Any, Protocol

from . import _rows
from .columns import ROW_COLUMNS
from .inputs import Chunk, InputError, TableReader, read_fasta, read_table, require_columns
from .records import ChunkResult, airr_type, passthrough_checks

log = logging.getLogger(__name__)

# The computed columns, in output order (columns.py declares them; the row is built from
# that table, and a module built from another one is refused here rather than mislabel cells).
COLUMNS: tuple[str, ...] = ROW_COLUMNS
if tuple(_rows.COLUMNS) != COLUMNS:
    raise ImportError("velm_markup._rows was built from another column table: reinstall")
_COMPUTED = frozenset(COLUMNS)

# The query table's own columns; any other input column passes through.
QUERY_COLUMNS = (
    "sequence_id",
    "sequence",
    "rev_comp",
    "scaffold",
    "qstart",
    "tstart",
    "qaln",
    "taln",
)

# A D gene must score at least this much (+1 match, -1 mismatch) to be called. At 5
# about half of IGH reads with no D get one by chance, at 6 a quarter, while real D
# segments are mostly 6-8 bases long (docs/reads.md, bench/germline_forms.py d-short).
D_MIN_SCORE = 6

MAX_POSITION = 2**31 - 1


class RejectValues(Protocol):
    """A reason the row refuses a line, with its values (`_rows.Reject` is one)."""

    @property
    def reason(self) -> _rows.Reason: ...
    @property
    def text(self) -> str: ...
    @property
    def first(self) -> int: ...
    @property
    def second(self) -> int: ...


@dataclass(frozen=True)
class Region:
    name: str
    start: int  # 1-based closed scaffold positions
    end: int


@dataclass(frozen=True)
class Scaffold:
    name: str
    locus: str
    v_call: str
    j_call: str
    c_call: str
    v_end: int
    j_start: int
    j_end: int
    sequence: str
    regions: tuple[Region, ...]


@dataclass(frozen=True)
class Reference:
    scaffolds: Mapping[str, Scaffold]
    d_genes: tuple[tuple[str, str], ...]  # (name, sequence), in call order of preference


def shipped(name: str) -> str:
    """Path of a file of the sample data that ships inside the package."""
    return str(resources.files("velm_markup") / "data" / name)


def _int_field(path: str, row: Mapping[str, str], col: str) -> int:
    text = row[col]
    if not (text.isascii() and text.isdigit()) or int(text) > MAX_POSITION:
        raise InputError(
            path, None, f"{col} of {row.get('scaffold', '?')!r} is not a position: {text!r}"
        )
    return int(text)


SCAFFOLD_COLUMNS = (
    "scaffold",
    "locus",
    "v_call",
    "j_call",
    "c_call",
    "v_end",
    "j_start",
    "j_end",
    "sequence",
)
REGION_COLUMNS = ("scaffold", "region", "start", "end")


def _read_regions(path: str) -> dict[str, list[Region]]:
    """The region table, by scaffold name."""
    by_scaffold: dict[str, list[Region]] = {}
    for row in read_table(path, REGION_COLUMNS):
        start, end = _int_field(path, row, "start"), _int_field(path, row, "end")
        if not 1 <= start <= end:
            what = f"region {row['region']!r} of {row['scaffold']!r}"
            raise InputError(path, None, f"{what} has start {start} and end {end}")
        by_scaffold.setdefault(row["scaffold"], []).append(Region(row["region"], start, end))
    return by_scaffold


def _scaffold(path: str, row: Mapping[str, str], regions: tuple[Region, ...]) -> Scaffold:
    """One row of the scaffold table, checked: V ends before J starts, J ends within it."""
    name, seq = row["scaffold"], row["sequence"]
    v_end, j_start, j_end = (_int_field(path, row, c) for c in ("v_end", "j_start", "j_end"))
    if not (seq.isascii() and 0 < v_end < j_start <= j_end <= len(seq)):
        raise InputError(
            path,
            None,
            f"scaffold {name!r}: need ASCII and 0 < v_end < j_start <= j_end <= length, "
            f"have {v_end}, {j_start}, {j_end}, {len(seq)}",
        )
    calls = (row["v_call"], row["j_call"], row["c_call"])
    return Scaffold(name, row["locus"], *calls, v_end, j_start, j_end, seq, regions)


def load_reference(scaffolds: str, regions: str, d_genes: str) -> Reference:
    """The scaffold, region and D-gene tables, checked for consistency."""
    by_scaffold = _read_regions(regions)
    table: dict[str, Scaffold] = {}
    for row in read_table(scaffolds, SCAFFOLD_COLUMNS):
        name = row["scaffold"]
        if name in table:
            raise InputError(scaffolds, None, f"scaffold {name!r} is defined twice")
        table[name] = _scaffold(scaffolds, row, tuple(by_scaffold.pop(name, ())))
    if by_scaffold:
        unknown = ", ".join(sorted(by_scaffold))
        raise InputError(regions, None, f"regions name unknown scaffolds: {unknown}")
    return Reference(table, tuple(read_fasta(d_genes)))


def example_reference() -> Reference:
    return load_reference(
        shipped("scaffolds.tsv"), shipped("regions.tsv"), shipped("d_genes.fasta")
    )


def native_scaffold(scaf: Scaffold) -> _rows.Scaffold:
    """The compiled row's form of a scaffold, checked (ValueError when its positions do not
    fit its sequence). Build it once per scaffold and hand it to `AnnotateJob.process`."""
    layout = _rows.RegionLayout([_rows.Region(r.name, r.start, r.end) for r in scaf.regions])
    return _rows.Scaffold(
        scaf.name,
        scaf.locus,
        scaf.v_call,
        scaf.j_call,
        scaf.c_call,
        scaf.v_end,
        scaf.j_start,
        scaf.j_end,
        scaf.sequence,
        layout,
    )


def _position_text(text: str) -> str:
    # The number the digits spell, without leading zeros, however many digits.
    return text.lstrip("0") or "0"


class AnnotateJob:
    """Annotates a query table chunk by chunk; picklable, so worker processes can run it.

    Every line goes through the compiled row (`velm_markup._rows`), which returns
    its row or a reason to reject it; the reasons are worded here.
    """

    name = "annotate"
    source: str | None = None  # a table job reads the input it is given

    def __init__(
        self, ref: Reference, d_ties: bool = False, d_min_score: int = D_MIN_SCORE
    ) -> None:
        self.ref = ref
        self.d_ties = d_ties  # d_call lists every D gene with the best score
        self.d_min_score = d_min_score  # the least score of a called D
        self.columns: list[str] = list(COLUMNS)
        self._config: _rows.Config | None = None
        self._fields: dict[str, Any] = {}
        self._typed: dict[int, tuple[str, str]] = {}  # field index: (column, AIRR type)

    def reader(self, source: str) -> TableReader:
        return TableReader(source)

    def bind(self, source: str, header: list[str]) -> None:
        """Read the input header: where the query columns are, which columns pass through."""
        from .singlecell import refuse_contig_table

        refuse_contig_table(source, header)
        index = require_columns(source, header, QUERY_COLUMNS)
        through = [
            (i, c) for i, c in enumerate(header) if c not in QUERY_COLUMNS and c not in _COMPUTED
        ]
        shadowed = [c for c in header if c in _COMPUTED and c not in QUERY_COLUMNS]
        if shadowed:
            log.warning(
                "%s: input columns %s are computed here; their input values are replaced",
                source,
                ", ".join(shadowed),
            )
        self.columns = list(COLUMNS) + [c for _, c in through]
        checks = passthrough_checks(through)
        self._typed = {i: (c, kind) for i, c, kind in checks}
        self._fields = {
            **{c: index[c] for c in QUERY_COLUMNS},
            "count": len(header),
            "through": [i for i, _ in through],
            **{
                f"{kind}s": [i for i, _, k in checks if k == kind]
                for kind in ("integer", "number", "boolean")
            },
        }
        self._config = None

    def types(self) -> dict[str, str]:
        return {c: airr_type(c) for c in self.columns}

    def __getstate__(self) -> dict[str, Any]:
        # The compiled configuration does not pickle; each process builds its own.
        return {**self.__dict__, "_config": None}

    def config(self) -> _rows.Config:
        """The compiled row's configuration, built once per process after `bind`."""
        if self._config is None:
            if not self._fields:
                raise RuntimeError("AnnotateJob.bind must be called before the first chunk")
            self._config = _rows.Config(
                fields=_rows.Fields(**self._fields),
                scaffolds=[native_scaffold(s) for s in self.ref.scaffolds.values()],
                d_genes=list(self.ref.d_genes),
                d_min_score=self.d_min_score,
                d_ties=self.d_ties,
            )
        return self._config

    def process(
        self,
        chunk: Chunk,
        scaffold: Scaffold | _rows.Scaffold | None = None,
        scaffolds: list[_rows.Scaffold] | None = None,
    ) -> ChunkResult:
        """The chunk's rows, rendered, and its rejected lines; against `scaffold` when given,
        or each line against its own of `scaffolds` (whatever a line's scaffold field holds),
        else against the scaffold each line names."""
        if isinstance(scaffold, Scaffold):
            scaffold = native_scaffold(scaffold)
        done = self.config().rows(chunk.lines, scaffold, scaffolds=scaffolds)
        failures = [(chunk.first + r.line, r.sequence_id, self.reason(r)) for r in done.rejects]
        return ChunkResult([], failures, text=done.text)

    def reason(self, r: RejectValues) -> str:
        """The one wording of every reason a line is rejected."""
        R = _rows.Reason
        match r.reason:
            case R.FIELD_COUNT:
                return f"{r.first} fields, the header has {r.second}"
            case R.CARRIAGE_RETURN:
                return "a field holds a carriage return"
            case R.UNKNOWN_SCAFFOLD:
                return f"unknown scaffold {r.text!r}"
            case R.REV_COMP:
                return f"rev_comp must be T or F, not {r.text!r}"
            case R.QSTART_NOT_INTEGER:
                return f"qstart is not a positive integer: {r.text!r}"
            case R.TSTART_NOT_INTEGER:
                return f"tstart is not a positive integer: {r.text!r}"
            case R.QSTART_OUT_OF_RANGE:
                return f"qstart {_position_text(r.text)} is out of range"
            case R.TSTART_OUT_OF_RANGE:
                return f"tstart {_position_text(r.text)} is out of range"
            case R.NOT_ASCII:
                return "sequence or alignment is not ASCII"
            case R.ROW_LENGTHS:
                return f"alignment rows differ in length ({r.first} and {r.second})"
            case R.NO_RESIDUES:
                return "the alignment holds no query or no target residue"
            case R.QUERY_DEPARTS:
                return f"query row departs from its sequence at position {r.first}"
            case R.TARGET_DEPARTS:
                return f"target row departs from its sequence at position {r.first}"
            case R.TOO_LONG:
                return f"sequence or alignment is longer than {MAX_POSITION} letters"
            case R.PASSTHROUGH_TYPE:
                column, kind = self._typed[r.first]
                return f"{column} is not {'an' if kind == 'integer' else 'a'} {kind}: {r.text!r}"
            case R.NOT_TEXT:
                return "the line is not valid UTF-8 text"
        raise AssertionError(f"unworded reason {r.reason!r}")
