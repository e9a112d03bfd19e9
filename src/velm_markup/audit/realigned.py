"""Rows the file's alignment cannot settle, re-aligned from `sequence` by the reads path.

With a germline set (`audit --germline`), a row without alignment rows, or whose rows are
unusable (a strand that contradicts `rev_comp`, rows that drop letters, ...), is aligned
again by the reads job, as `annotate READS --germline` would align its `sequence`. What the
file says is then compared with that answer, field by field, as an outcome of its own,
`realigned`, never as *agree* or *contradict*: the answer is another aligner's reading
against another germline set, not the row's own. Calls are compared tie-aware: the file's
call and this one agree when they name one allele in common (`IGHV3-23*01` and
`IGHV3-23*01,IGHV3-23D*01`), and at gene level when the file names no allele.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

from ..germline import Germline
from .fields import IDENTITY_TOLERANCE, read_bool

CALLS = ("v_call", "d_call", "j_call", "c_call")
# What a re-aligned row is compared on: the calls and strand, then the fields of FIELDS.
REALIGNED_EXTRA = ("rev_comp", *CALLS)
REALIGNED_FIELDS = frozenset(
    (
        *REALIGNED_EXTRA,
        "junction",
        "productive",
        "vj_in_frame",
        "stop_codon",
        "v_identity",
        "d_identity",
        "j_identity",
    )
)
# How a file's value compares with the re-aligned one.
AGREE = "agree"
GENE_AGREES = "gene agrees"  # the same gene, another allele
DIFFERS = "differs"
NOT_IN_SET = "not in germline set"  # the file calls genes the germline set lacks
NOT_FOUND = "not found"  # the re-alignment finds nothing where the file has a value
NO_FILE_VALUE = "no file value"  # the re-alignment has a value the file leaves empty
COMPARISONS = (AGREE, GENE_AGREES, DIFFERS, NOT_IN_SET, NOT_FOUND, NO_FILE_VALUE)
# Identities of two aligners differ by where each stops; within this they agree.
REALIGNED_IDENTITY_TOLERANCE = max(IDENTITY_TOLERANCE, 0.01)


def _gene(name: str) -> str:
    return name.split("*", 1)[0]


class Realigner:
    """The reads job over a chunk's sequences; picklable, aligned lazily in each process."""

    def __init__(self, germline: Germline) -> None:
        from ..reads import ReadsJob

        self.germline = germline
        self.job = ReadsJob(germline)
        self._genes = {_gene(n) for n in germline.by_name}
        self._fields = sorted(REALIGNED_FIELDS)

    def align(self, sequences: Sequence[str]) -> list[dict[str, str] | None]:
        """Each sequence's compared fields (column -> value), None for one the reads job
        rejects: one native call for the chunk, which renders no row."""
        return self.job.fields(list(sequences), self._fields)

    def compare(self, field: str, have: str, ours: str) -> str:
        """How the file's value of a field compares with the re-aligned one."""
        if not have:
            return AGREE if not ours else NO_FILE_VALUE
        if not ours:
            return NOT_FOUND
        if field in CALLS:
            return self._calls(have, ours)
        if field.endswith("_identity"):
            return _identities(have, ours)
        if field == "junction":
            return AGREE if have.upper() == ours.upper() else DIFFERS
        mine, theirs = read_bool(have), read_bool(ours)
        same = mine is not None and theirs is not None and mine[0] == theirs[0]
        return AGREE if same else DIFFERS

    def _calls(self, have: str, ours: str) -> str:
        """Tie-aware: any allele in common agrees; the file naming genes only (no `*`) is
        compared by gene; a file's gene the set lacks cannot be judged."""
        theirs = {n.strip() for n in have.split(",") if n.strip()}
        mine = set(ours.split(","))
        if theirs & mine:
            return AGREE
        genes = {_gene(n) for n in mine}
        if {_gene(n) for n in theirs} & genes:
            return AGREE if not any("*" in n for n in theirs) else GENE_AGREES
        if not {_gene(n) for n in theirs} & self._genes:
            return NOT_IN_SET
        return DIFFERS


def _identities(have: str, ours: str) -> str:
    try:
        mine, theirs = float(have), float(ours)
    except ValueError:
        return DIFFERS
    if mine > 1.0 + 1e-9:
        mine /= 100.0
    return AGREE if abs(mine - theirs) <= REALIGNED_IDENTITY_TOLERANCE else DIFFERS


def needs_realignment(get: Any, unusable: Sequence[tuple[str, str]]) -> bool:
    """Whether the file's rows cannot settle the row: none, or unusable."""
    if not get("sequence"):
        return False
    return bool(unusable) or not (get("sequence_alignment") and get("germline_alignment"))
