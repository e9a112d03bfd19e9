"""Run statistics: counters and histograms of AIRR rows, gathered where the rows are made.

Per locus: rows in, with a V, a J, a junction, productive; V and J gene usage; the
junction's amino-acid length; the V mutation level (1 - v_identity) in 1 % bins. For
rows with a `cell_id`, each cell's productive chains per locus, from which the chain
pairing is told as scirpy's chain QC tells it. The rejected records are counted by
their reason. Nothing here holds a row: a chunk's statistics are a few counters, merged
across chunks, worker processes and cluster partitions, and the cells are a small
integer per cell_id (bounded by the cells, not by the rows).
"""

from __future__ import annotations

import functools
import operator
import re
from collections import Counter
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

UNASSIGNED = "unassigned"  # rows with no locus
OTHER = "other"  # past MAX_KEYS distinct names, and loci outside the AIRR set
AIRR_LOCI = ("IGH", "IGI", "IGK", "IGL", "TRA", "TRB", "TRD", "TRG")
VJ_LOCI = ("TRA", "TRG", "IGK", "IGL")
VDJ_LOCI = ("TRB", "TRD", "IGH")
CHAIN_LOCI = VJ_LOCI + VDJ_LOCI  # a cell's count of each, 2 bits apiece
MAX_KEYS = 2000  # distinct genes or reasons kept per counter; more are counted as OTHER
MUTATION_BINS = 31  # bins of 1 %: 0-1 %, ..., 29-30 %, then 30 % or more
FUNNEL = ("reads", "with_v", "with_j", "with_junction", "productive")
_DV = re.compile("TRAV.*/DV")
_KNOWN = frozenset((*AIRR_LOCI, UNASSIGNED))
TRUE = frozenset(("T", "TRUE", "True", "true"))
# The fields the statistics read, by their AIRR names.
FIELDS = (
    "locus",
    "v_call",
    "d_call",
    "j_call",
    "c_call",
    "junction",
    "junction_aa",
    "productive",
    "v_identity",
    "cell_id",
)


def _bounded(counter: Counter[Any], key: Any, n: int = 1) -> None:
    """Count `key`, or OTHER once the counter holds MAX_KEYS keys."""
    if key in counter or len(counter) < MAX_KEYS:
        counter[key] += n
    else:
        counter[OTHER] += n


@functools.lru_cache(maxsize=4096)
def gene(call: str) -> str:
    """The gene of a call's first allele: IGHV3-23*01,IGHV3-23D*01 -> IGHV3-23."""
    return call.split(",", 1)[0].split("*", 1)[0].strip()


def mutation_bin(identity: str) -> int | None:
    """The 1 % bin of 1 - v_identity; an identity above 1 is read as a percentage (as some
    tools write it). None for an empty or unreadable field."""
    try:
        value = float(identity)
    except ValueError:
        return None
    if not 0.0 <= value <= 100.0:  # NaN too
        return None
    if value > 1.0:
        value /= 100.0
    return min(int((1.0 - value) * 100.0 + 1e-6), MUTATION_BINS - 1)


def infer_locus(calls: Sequence[str]) -> str:
    """A row's locus from its V, D, J and C calls when the file has no locus column, as
    scirpy infers it: the first locus whose name every call holds (a TRAV.../DV V names
    the delta locus, so it is left out); UNASSIGNED when no call is given or none fits."""
    names = [c.lower() for i, c in enumerate(calls) if c and not (i == 0 and _DV.search(c))]
    if names:
        for locus in ("tra", "trb", "trd", "trg", "igh", "igk", "igl"):
            if all(locus in n for n in names):
                return locus.upper()
    return UNASSIGNED


def reason_class(reason: str) -> str:
    """A rejection reason without the record's own details (its letters, names, counts)."""
    text = reason.split(": ", 1)[0].split(" '", 1)[0]
    return re.sub(r"\d+", "N", text).strip() or "unknown"


@dataclass
class LocusStats:
    """One locus's counts and histograms."""

    reads: int = 0
    with_v: int = 0
    with_j: int = 0
    with_junction: int = 0
    productive: int = 0
    annotated: int = 0  # with a V, a J and a junction
    v_genes: Counter[str] = field(default_factory=Counter)
    j_genes: Counter[str] = field(default_factory=Counter)
    junction_aa_length: Counter[int] = field(default_factory=Counter)
    v_mutation: list[int] = field(default_factory=lambda: [0] * MUTATION_BINS)

    def merge(self, other: LocusStats) -> None:
        for name in (*FUNNEL, "annotated"):
            setattr(self, name, getattr(self, name) + getattr(other, name))
        for mine, theirs in (
            (self.v_genes, other.v_genes),
            (self.j_genes, other.j_genes),
            (self.junction_aa_length, other.junction_aa_length),
        ):
            for key, n in theirs.items():
                _bounded(mine, key, n)
        self.v_mutation = [a + b for a, b in zip(self.v_mutation, other.v_mutation, strict=True)]

    def to_json(self) -> dict[str, Any]:
        return {
            **{name: getattr(self, name) for name in (*FUNNEL, "annotated")},
            "v_genes": dict(self.v_genes.most_common()),
            "j_genes": dict(self.j_genes.most_common()),
            "junction_aa_length": {str(k): n for k, n in sorted(self.junction_aa_length.items())},
            "v_mutation_percent": list(self.v_mutation),
        }

    @classmethod
    def from_json(cls, data: Mapping[str, Any]) -> LocusStats:
        s = cls()
        for name in (*FUNNEL, "annotated"):
            setattr(s, name, int(data[name]))
        s.v_genes.update(data["v_genes"])
        s.j_genes.update(data["j_genes"])
        s.junction_aa_length.update({int(k): n for k, n in data["junction_aa_length"].items()})
        s.v_mutation = [int(n) for n in data["v_mutation_percent"]]
        return s


class Layout:
    """Where the fields the statistics read sit in a table's rows."""

    def __init__(self, columns: Sequence[str]) -> None:
        at = {c: i for i, c in enumerate(columns)}
        self.has_locus = "locus" in at
        found = [at[f] for f in FIELDS if f in at]
        # A row is split only as far as its last needed field: the long ones come after.
        self.maxsplit = max(found, default=0) + 1
        # A field the table lacks reads the empty string appended to each row's fields.
        self.get = operator.itemgetter(*(at.get(f, -1) for f in FIELDS))


@dataclass
class RunStats:
    """A run's statistics: what `add_*` saw, merged with `merge`, as JSON with `to_json`."""

    loci: dict[str, LocusStats] = field(default_factory=dict)
    rejected: Counter[str] = field(default_factory=Counter)
    # cell_id -> its productive chains with a junction, 2 bits per locus of CHAIN_LOCI
    cells: dict[str, int] | None = None

    def locus(self, name: str) -> LocusStats:
        s = self.loci.get(name)
        if s is None:
            s = self.loci[name] = LocusStats()
        return s

    @property
    def rows(self) -> int:
        return sum(s.reads for s in self.loci.values())

    @property
    def records(self) -> int:
        """Records in: the rows and the rejected records."""
        return self.rows + sum(self.rejected.values())

    def total(self, name: str) -> int:
        return sum(int(getattr(s, name)) for s in self.loci.values())

    def add_failures(self, failures: Iterable[tuple[Any, ...]]) -> None:
        """Count rejected records, (line, sequence_id, reason, ...) each, by reason."""
        for failure in failures:
            _bounded(self.rejected, reason_class(failure[2]))

    def add_lines(self, layout: Layout, lines: Iterable[str], quoted: bool = False) -> None:
        """Count TAB-separated rows (blank lines are skipped)."""
        need, get, has_locus = layout.maxsplit, layout.get, layout.has_locus
        for line in lines:
            if not line or line.isspace():
                continue
            fields = line.split("\t", need)
            if quoted:
                fields = [unquote(f) for f in fields]
            if len(fields) < need:
                fields += [""] * (need - len(fields))
            fields.append("")
            self._count(get(fields), has_locus)

    def add_row(self, row: Mapping[str, str]) -> None:
        """Count one row given by its fields' names."""
        self._count(tuple(row.get(f, "") for f in FIELDS), "locus" in row)

    def _count(self, row: tuple[str, ...], has_locus: bool) -> None:
        locus, v, d, j, c, junction, junction_aa, productive, identity, cell = row
        if has_locus:
            name = locus or UNASSIGNED
            if name not in _KNOWN:
                name = OTHER
        else:
            name = infer_locus((v, d, j, c))
        s = self.loci.get(name) or self.locus(name)
        s.reads += 1
        if v:
            s.with_v += 1
            _bounded(s.v_genes, gene(v))
            b = mutation_bin(identity) if identity else None
            if b is not None:
                s.v_mutation[b] += 1
        if j:
            s.with_j += 1
            _bounded(s.j_genes, gene(j))
        if junction or junction_aa:
            s.with_junction += 1
            _bounded(s.junction_aa_length, len(junction_aa) if junction_aa else len(junction) // 3)
            s.annotated += bool(v and j and junction)
        is_productive = productive in TRUE
        s.productive += is_productive
        if cell:
            self._add_chain(cell, name if is_productive and junction_aa else "")

    def _add_chain(self, cell: str, locus: str) -> None:
        """A cell's chain: counted when it passes scirpy's default filter (productive, with a
        junction_aa, of a receptor locus); a cell whose chains all fail it is kept as no IR."""
        if self.cells is None:
            self.cells = {}
        packed = self.cells.get(cell, 0)
        if locus in _CHAIN_SHIFT:
            packed = _add_packed(packed, 1 << _CHAIN_SHIFT[locus])
        self.cells[cell] = packed

    def merge(self, other: RunStats) -> None:
        for name, s in other.loci.items():
            self.locus(name).merge(s)
        for key, n in other.rejected.items():
            _bounded(self.rejected, key, n)
        if other.cells is not None:
            if self.cells is None:
                self.cells = {}
            for cell, packed in other.cells.items():
                self.cells[cell] = _add_packed(self.cells.get(cell, 0), packed)

    def to_json(self, cells: bool = False) -> dict[str, Any]:
        """The counts as JSON; with `cells`, each cell's packed chains too (to merge later),
        otherwise the cells' chain QC categories."""
        loci = sorted(self.loci, key=_locus_order)
        data: dict[str, Any] = {
            "records": self.records,
            "rows": self.rows,
            "rejected": sum(self.rejected.values()),
            "rejected_reasons": dict(self.rejected.most_common()),
            "totals": {name: self.total(name) for name in (*FUNNEL, "annotated")},
            "loci": {name: self.loci[name].to_json() for name in loci},
        }
        if cells and self.cells is not None:
            data["cell_chains"] = dict(self.cells)
        data["cells"] = chain_qc(self.cells) if self.cells is not None else None
        return data

    @classmethod
    def from_json(cls, data: Mapping[str, Any]) -> RunStats:
        s = cls()
        s.loci = {name: LocusStats.from_json(d) for name, d in data["loci"].items()}
        s.rejected.update(data["rejected_reasons"])
        if "cell_chains" in data:
            s.cells = {c: int(p) for c, p in data["cell_chains"].items()}
        return s


_CHAIN_SHIFT = {locus: 2 * i for i, locus in enumerate(CHAIN_LOCI)}


def _add_packed(a: int, b: int) -> int:
    """Two cells' packed chain counts added, each locus's count held at 3 (more than two
    chains of a kind make a multichain cell, however many)."""
    out = 0
    for shift in _CHAIN_SHIFT.values():
        n = min(((a >> shift) & 3) + ((b >> shift) & 3), 3)
        out |= n << shift
    return out


def unquote(text: str) -> str:
    if len(text) >= 2 and text[0] == '"' and text[-1] == '"':
        return text[1:-1].replace('""', '"')
    return text


def _locus_order(name: str) -> tuple[int, str]:
    order = (*AIRR_LOCI, OTHER, UNASSIGNED)
    return (order.index(name) if name in order else len(order), name)


def chain_counts(packed: int) -> dict[str, int]:
    return {locus: (packed >> shift) & 3 for locus, shift in _CHAIN_SHIFT.items()}


def classify_cell(packed: int) -> tuple[str, str, str]:
    """(receptor_type, receptor_subtype, chain_pairing) of a cell, by scirpy's chain QC rules
    on its productive chains with a junction_aa."""
    n = chain_counts(packed)
    vj, vdj = sum(n[x] for x in VJ_LOCI), sum(n[x] for x in VDJ_LOCI)
    if vj + vdj == 0:
        return "no IR", "no IR", "no IR"
    if vj > 2 or vdj > 2:
        return "multichain", "multichain", "multichain"
    has = {x for x, k in n.items() if k}
    tr, ig = bool(has & {"TRA", "TRB", "TRG", "TRD"}), bool(has & {"IGH", "IGK", "IGL"})
    kind = "TCR" if tr and not ig else "BCR" if ig and not tr else "ambiguous"
    subtype = "ambiguous"
    if has <= {"TRA", "TRB"}:
        subtype = "TRA+TRB"
    elif has <= {"TRG", "TRD"}:
        subtype = "TRG+TRD"
    elif has == {"IGH"}:
        subtype = "IGH"
    elif "IGL" in has and not tr and "IGK" not in has:
        subtype = "IGH+IGL"
    elif "IGK" in has and not tr and "IGL" not in has:
        subtype = "IGH+IGK"
    elif {"IGK", "IGL", "IGH"} <= has and not tr:
        subtype = "IGH+IGK/L"
    if subtype == "ambiguous":
        return kind, subtype, "ambiguous"
    pairing = "orphan VJ" if vj else "no IR"
    if vdj:
        pairing = "orphan VDJ"
    if vj and vdj:
        pairing = "single pair"
        if vj == 2 and vdj == 2:
            pairing = "two full chains"
        elif vdj == 2:
            pairing = "extra VDJ"
        elif vj == 2:
            pairing = "extra VJ"
    return kind, subtype, pairing


def chain_qc(cells: Mapping[str, int]) -> dict[str, Any]:
    """The cells' counts by receptor type, subtype and chain pairing."""
    kinds: Counter[str] = Counter()
    subtypes: Counter[str] = Counter()
    pairings: Counter[str] = Counter()
    for packed in cells.values():
        kind, subtype, pairing = classify_cell(packed)
        kinds[kind] += 1
        subtypes[subtype] += 1
        pairings[pairing] += 1
    return {
        "cells": len(cells),
        "receptor_type": dict(kinds.most_common()),
        "receptor_subtype": dict(subtypes.most_common()),
        "chain_pairing": dict(pairings.most_common()),
    }
