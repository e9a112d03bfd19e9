"""The best V and J alleles of a read by an exhaustive scan: the measure of the read
aligner's candidate search.

The rule: a read's V call is every V allele of the set whose local alignment with the
read (on the strand that scores best) has the best score, and none when that score is
below the least a V hit may score; its J call is every J allele of the call's locus
with the best score on the read past the called V's end, likewise; where no J scores
enough there, every J allele of the locus laid without gaps over at least 30 of those
bases that scores 0 or more over all of them, with the best such score. The scoring is the
read aligner's (+2 a match, -3 a mismatch, IUPAC letters as mismatches, a gap of n
costing 12 + 2 (n - 1)); every allele is aligned against the whole read, with
parasail's striped Smith-Waterman kernels (8-bit, and 16-bit where the 8-bit score
saturates, so every score is exact), with no screen at all.
"""

from __future__ import annotations

from collections.abc import Iterable, Mapping
from dataclasses import dataclass
from typing import Any

import numpy as np
import parasail

from testkit.germline_sets import Allele
from testkit.simulate import revcomp

MATCH, MISMATCH, GAP_OPEN, GAP_EXTEND = 2, -3, 12, 2
ALPHABET = "ACGTNRYKMSWBDHV"
V_MIN_SCORE = 60  # below this a V hit is chance
J_MIN_SCORE = 24
J_PLACED_OVERLAP, J_PLACED_MIN_SCORE = 30, 0  # a J laid without gaps
_MATRIX = parasail.matrix_create(ALPHABET, MATCH, MISMATCH)


@dataclass(frozen=True)
class Best:
    score: int
    names: frozenset[str]  # every allele with the best score; empty below the least score


def _best(query: str, refs: Iterable[tuple[str, str]], least: int) -> Best:
    """Best local score of `query` against each (name, sequence), and every name with it."""
    if not query:
        return Best(0, frozenset())
    p8 = parasail.profile_create_8(query, _MATRIX)
    p16: Any = None
    top, names = 0, set()
    for name, seq in refs:
        res = parasail.sw_striped_profile_8(p8, seq, GAP_OPEN, GAP_EXTEND)
        if res.saturated:
            p16 = p16 or parasail.profile_create_16(query, _MATRIX)
            res = parasail.sw_striped_profile_16(p16, seq, GAP_OPEN, GAP_EXTEND)
        if res.score > top:
            top, names = res.score, {name}
        elif res.score == top:
            names.add(name)
    return Best(top, frozenset(names) if top >= least else frozenset())


def _placed(query: str, refs: Iterable[tuple[str, str]]) -> Best:
    """Every ref with the best gapless score over all the bases it shares with the query
    at any shift where they share at least J_PLACED_OVERLAP; none below J_PLACED_MIN_SCORE."""
    q = np.frombuffer(query.encode(), np.uint8)
    base = np.isin(q, np.frombuffer(b"ACGT", np.uint8))
    top, names = J_PLACED_MIN_SCORE - 1, set()
    for name, seq in refs:
        g = np.frombuffer(seq.encode(), np.uint8)
        for shift in range(-len(g), len(q)):
            lo, hi = max(0, shift), min(len(q), shift + len(g))
            if hi - lo < J_PLACED_OVERLAP:
                continue
            same = int(np.count_nonzero((q[lo:hi] == g[lo - shift : hi - shift]) & base[lo:hi]))
            score = MATCH * same + MISMATCH * (hi - lo - same)
            if score > top:
                top, names = score, {name}
            elif score == top:
                names.add(name)
    return Best(max(top, 0), frozenset(names))


class Exhaustive:
    """Every V and J allele of a germline set, scanned read by read."""

    def __init__(self, entries: Iterable[tuple[str, str, str, str]]) -> None:
        """`entries`: (name, locus, segment, sequence) of each allele; other segments
        than V and J are left out."""
        self.v: list[tuple[str, str]] = []
        self.j: dict[str, list[tuple[str, str]]] = {}
        for name, locus, segment, seq in entries:
            if segment == "V":
                self.v.append((name, seq))
            elif segment == "J":
                self.j.setdefault(locus, []).append((name, seq))

    @classmethod
    def of_alleles(cls, alleles: Iterable[Allele]) -> Exhaustive:
        return cls((a.name, a.locus, a.segment, a.seq) for a in alleles)

    def best_v(self, read: str) -> tuple[Best, Best]:
        """The best V alleles of the read as given and of its reverse complement."""
        return _best(read, self.v, V_MIN_SCORE), _best(revcomp(read), self.v, V_MIN_SCORE)

    def best_j(self, oriented: str, v_end: int, locus: str) -> Best:
        """The best J alleles of `locus` on the oriented read past `v_end` (0-based)."""
        local = _best(oriented[v_end:], self.j.get(locus, []), J_MIN_SCORE)
        return local if local.names else _placed(oriented[v_end:], self.j.get(locus, []))


def _calls(cell: str | None) -> frozenset[str]:
    return frozenset(c.strip() for c in (cell or "").split(",") if c.strip())


def kind(call: frozenset[str], best: frozenset[str]) -> str:
    """How a call stands to the best-scoring set: "best" when it is exactly that set."""
    if call == best:
        return "best"
    if not best:
        return "called, though nothing scores enough"
    if not call:
        return "none called"
    if not call & best:
        return "below the best"
    return "ties left out" if call < best else "others added"


@dataclass(frozen=True)
class Verdict:
    v: str  # `kind` of the V call against the best V set of its strand
    j: str  # `kind` of the J call against the best J set past the called V
    v_strand: bool  # the call's strand scores at least as well as the other


def check(scan: Exhaustive, row: Mapping[str, str]) -> Verdict:
    """The verdict on one output row (AIRR columns `sequence`, `rev_comp`, `v_call`,
    `v_sequence_end`, `locus`, `j_call`); the V counts as best only on the better strand."""
    read = (row.get("sequence") or "").upper()
    fwd, rev = scan.best_v(read)
    rev_comp = (row.get("rev_comp") or "").upper() in ("T", "TRUE")
    mine, other = (rev, fwd) if rev_comp else (fwd, rev)
    v_call = _calls(row.get("v_call"))
    if not v_call:  # no V: the strand told is no choice, the better one is the measure
        mine = max(fwd, rev, key=lambda b: b.score)
    strand = mine.score >= max(fwd.score, rev.score)
    v = kind(v_call, mine.names) if strand else "other strand scores better"
    j_call = _calls(row.get("j_call"))
    v_end = row.get("v_sequence_end") or ""
    if v_call and v_end.isdigit():
        oriented = revcomp(read) if rev_comp else read
        j = kind(j_call, scan.best_j(oriented, int(v_end), row.get("locus") or "").names)
    else:
        j = "best" if not j_call else "called without a V"
    return Verdict(v, j, strand)
