"""V(D)J recombination from a real germline set, with known truth: the reference
side of the read-annotation tests and of the accuracy benchmark.

Per read: a V, a D (for IGH, TRB, TRD) and a J allele; exonuclease trimming and
N additions at each junction; somatic hypermutation (substitutions) at a chosen
rate, or one drawn per read from a range (`HIGH_MUTATION` is 25-35 %); now and then
a codon indel in V; sequencing errors; either orientation; and partial reads
(starting inside V, or ending before CDR3).

Hypermutation is uniform over the read by default. With `hotspots=True` it follows
a small motif model of its own (`mutability`; no published 5-mer table ships with
any package the test kit may use): the rearranged V(D)J (not the flanks) takes a
binomial number of substitutions at the rate, placed without replacement with
weights by the base's context, on either strand:

| context (mutated base underlined in the name) | weight | why |
|---|---:|---|
| WR**C**Y, R**G**YW | 4 | AID's hot spot and its reverse complement |
| W**A**, **T**W | 2 | the error-prone polymerase's hot spot (A:T phase) |
| SY**C**, **G**RS | 0.25 | AID's cold spot and its reverse complement |
| any other | 1 | |

The new base is a transition twice as often as each transversion (about half of
somatic substitutions are transitions). With `shm_indel_rate` each substitution in
V may come with an indel (at most one a read): 3, 6 or 9 nt (70/20/10 %), in CDR1 or
CDR2 for 70 % of them, else in the frameworks, an insertion duplicating the bases
before it half the time. `SHM_INDEL_RATE` (0.0015 a substitution: indels in about 3 %
of reads at 6-7 % V mutation, in 10-15 % of the most mutated) is of the order the
literature gives for human IgV; 0 (the default) makes none, the truth for measuring
indels an aligner invents.

Truth (one row per read):
- v_call/d_call/j_call: the allele used, followed by every allele of the same
  locus identical to it over the part the read holds (so any of them is right);
- junction: read nucleotides from the V's second Cys codon (IMGT gapped nt
  310-312) to the J's W/F codon of W/F-G-X-G, both included, as they are in the
  read (mutations included, forward strand); empty when the read ends before it;
- junction_aa: its translation by whole codons;
- productive: the junction is present and in frame, the read has no stop codon
  in the Cys-anchored frame, no frameshift (a 1-nt error indel) in V or J, and
  the junction keeps its conserved residues: its first codon codes Cys, its last
  Trp or Phe (the J's own residue there, for a J whose motif has another);
- rev_comp: the read is the reverse complement of the rearrangement;
- mutation_rate: the rate asked for (drawn, for a range); v_mutation: the true
  fraction of the read's V germline bases that hypermutation changed (sequencing
  errors aside);
- indel: the codon indel made in V ("ins3", "del6", ...), empty for none.

Deterministic under a seed; plain Python: 10^4 reads take one to three seconds
(more with more mutations).
"""

from __future__ import annotations

import csv
import gzip
import math
import random
from collections.abc import Iterable, Iterator, Sequence
from dataclasses import dataclass, field, fields
from pathlib import Path
from typing import Any

from testkit.germline_sets import Allele

D_LOCI = frozenset({"IGH", "TRB", "TRD"})
BASES = "ACGT"
_COMP = str.maketrans("ACGTN", "TGCAN")
_STOPS = frozenset({"TAA", "TAG", "TGA"})
_CODE = {
    a + b + c: aa
    for (a, b, c), aa in zip(
        ((x, y, z) for x in "TCAG" for y in "TCAG" for z in "TCAG"),
        "FFLLSSSSYY**CC*WLLLLPPPPHHQQRRRRIIIMTTTTNNKKSSRRVVVVAAAADDEEGGGG",
        strict=True,
    )
}
CYS_GAPPED = 309  # 0-based start of the second Cys codon in the IMGT-gapped V
# CDR1 and CDR2 of the IMGT-gapped V, 0-based half-open.
CDR_GAPPED = ((78, 114), (165, 195))
HIGH_MUTATION = (0.25, 0.35)
SHM_INDEL_RATE = 0.0015  # indels a V substitution (see the module's text)
HOT, WARM, COLD = 4.0, 2.0, 0.25
_TRANSITION = {"A": "G", "G": "A", "C": "T", "T": "C"}
_SHM_INDEL_LENGTHS = ((3, 0.7), (6, 0.2), (9, 0.1))


def revcomp(seq: str) -> str:
    return seq.translate(_COMP)[::-1]


def translate(seq: str) -> str:
    """Whole codons only; X for a codon with anything but ACGT."""
    return "".join(_CODE.get(seq[i : i + 3], "X") for i in range(0, len(seq) - 2, 3))


@dataclass(frozen=True)
class _V:
    allele: Allele
    cys: int  # ungapped start of the Cys codon
    to_gapped: tuple[int, ...]  # ungapped index -> gapped index


@dataclass(frozen=True)
class _J:
    allele: Allele
    w: int  # start of the W/F codon of the W/F-G-X-G motif


def _conserved(junction: str, v: _V, j: _J) -> bool:
    """Whether the junction's first codon codes the V's Cys and its last the J's Trp/Phe
    (either of them for a J of W or F; the J's own amino acid for another)."""
    cys, w = translate(junction[:3]), translate(junction[-3:])
    j_aa = translate(j.allele.seq[j.w : j.w + 3])
    want = {"W", "F"} if j_aa in ("W", "F") else {j_aa}
    return cys == translate(v.allele.seq[v.cys : v.cys + 3]) and w in want


@dataclass
class TruthRead:
    sequence_id: str
    sequence: str
    locus: str
    v_call: str
    d_call: str
    j_call: str
    junction: str
    junction_aa: str
    productive: bool
    rev_comp: bool
    mutation_rate: float
    mutations: int
    indel: str  # "", "ins3", "del3", ... (codon indel in V)
    frameshift: bool
    partial: str  # "", "5" (starts inside V), "3" (ends before CDR3)
    v_mutation: float = 0.0  # hypermutated fraction of the read's V germline bases


TRUTH_COLUMNS = [f.name for f in fields(TruthRead) if f.name != "sequence"]


def _j_motif(a: Allele) -> int | None:
    aa = translate(a.seq[a.frame :])
    for k in range(len(aa) - 3):
        if aa[k] in "WF" and aa[k + 1] == "G" and aa[k + 3] == "G":
            return a.frame + 3 * k
    return None


def _usable_v(a: Allele) -> _V | None:
    g = a.gapped
    if g is None or len(g) < CYS_GAPPED + 3 or "." in g[CYS_GAPPED : CYS_GAPPED + 3]:
        return None
    if _CODE.get(g[CYS_GAPPED : CYS_GAPPED + 3]) != "C" or not a.functional:
        return None
    to_gapped = tuple(i for i, ch in enumerate(g) if ch != ".")
    cys = to_gapped.index(CYS_GAPPED)
    if len(a.seq) - cys < 3 or cys % 3 != a.frame % 3:
        return None
    return _V(a, cys, to_gapped)


def _geometric(rng: random.Random, mean: float, cap: int) -> int:
    """0, 1, 2, ... with the given mean, at most `cap`."""
    if mean <= 0 or cap <= 0:
        return 0
    p = 1.0 / (1.0 + mean)
    return min(cap, int(math.log(1.0 - rng.random()) / math.log(1.0 - p)))


def _random_bases(rng: random.Random, n: int) -> str:
    return "".join(rng.choices(BASES, k=n))


def _substitute(rng: random.Random, seq: list[str], rate: float, frame: int | None = None) -> int:
    """Substitute each position of `seq` with probability `rate`; count them.

    With a `frame`, a substitution that would make a stop codon in that frame is
    redrawn (or dropped): selection keeps hypermutated receptors open.
    """
    if rate <= 0:
        return 0
    n = 0
    log_q = math.log(1.0 - rate) if rate < 1 else -math.inf
    i = -1
    while True:
        # Geometric skip to the next mutated position: O(mutations), not O(length).
        i += 1 + (int(math.log(1.0 - rng.random()) / log_q) if log_q != -math.inf else 0)
        if i >= len(seq):
            return n
        choices = [b for b in BASES if b != seq[i]]
        if frame is not None:
            c0 = i - (i - frame) % 3
            if c0 >= 0 and c0 + 3 <= len(seq):
                codon = seq[c0 : c0 + 3]
                choices = [
                    b
                    for b in choices
                    if "".join(codon[: i - c0] + [b] + codon[i - c0 + 1 :]) not in _STOPS
                ]
            if not choices:
                continue
        seq[i] = rng.choice(choices)
        n += 1


def mutability(seq: Sequence[str], i: int) -> float:
    """The motif model's weight of base `i` of `seq` (see the module's text)."""

    def at(k: int) -> str:
        return seq[k] if 0 <= k < len(seq) else "N"

    b, p1, p2, n1, n2 = seq[i], at(i - 1), at(i - 2), at(i + 1), at(i + 2)
    if b == "C":
        if p2 in "AT" and p1 in "AG" and n1 in "CT":
            return HOT
        return COLD if p2 in "CG" and p1 in "CT" else 1.0
    if b == "G":
        if p1 in "AG" and n1 in "CT" and n2 in "AT":
            return HOT
        return COLD if n1 in "AG" and n2 in "CG" else 1.0
    if (b == "A" and p1 in "AT") or (b == "T" and n1 in "AT"):
        return WARM
    return 1.0


def _no_stop(seq: list[str], i: int, base: str, frame: int | None) -> bool:
    if frame is None:
        return True
    c0 = i - (i - frame) % 3
    if c0 < 0 or c0 + 3 > len(seq):
        return True
    return "".join(seq[c0 : c0 + 3][: i - c0] + [base] + seq[i + 1 : c0 + 3]) not in _STOPS


def _hypermutate(
    rng: random.Random, seq: list[str], lo: int, hi: int, rate: float, frame: int | None
) -> list[int]:
    """Motif-model substitutions in seq[lo:hi]; the positions changed.

    A binomial count at `rate`, placed without replacement by weight (the largest
    u ** (1 / weight) keys win); a substitution that would make a stop in `frame` takes
    another base, or none when every base would.
    """
    if rate <= 0 or hi <= lo:
        return []
    m = sum(rng.random() < rate for _ in range(hi - lo))
    keys = sorted(
        ((rng.random() ** (1.0 / mutability(seq, i)), i) for i in range(lo, hi)), reverse=True
    )
    done = []
    for _, i in keys[:m]:
        old = seq[i]
        if old not in _TRANSITION:
            continue
        others = [b for b in BASES if b != old]
        weights = [2.0 if b == _TRANSITION[old] else 1.0 for b in others]
        choices = [
            (b, w) for b, w in zip(others, weights, strict=True) if _no_stop(seq, i, b, frame)
        ]
        if choices:
            seq[i] = rng.choices([b for b, _ in choices], [w for _, w in choices])[0]
            done.append(i)
    return done


def _indel_length(rng: random.Random) -> int:
    r = rng.random()
    for n, p in _SHM_INDEL_LENGTHS:
        if r < p:
            return n
        r -= p
    return _SHM_INDEL_LENGTHS[-1][0]


@dataclass
class _Draft:
    """A rearrangement being made into a read; positions are in `seq` and move with its
    indels."""

    seq: list[str]
    shm: list[bool]  # the bases hypermutation changed
    v0: int  # where V starts (after the 5' flank)
    tail: int  # length of the 3' flank
    cys: int  # start of the V's Cys codon
    w_end: int  # end of the J's W/F codon
    v_stop: int  # where V ends
    v_end: int  # the V's length kept, in germline bases
    j_start: int  # the J's first germline base kept
    d_call: str
    shifts: list[tuple[int, int]] = field(default_factory=list)  # (position, +/- length)

    def shift(self, at: int, by: int) -> None:
        """An indel at `at` before the Cys codon: what lies past it moves."""
        self.shifts.append((at, by))
        self.cys, self.w_end, self.v_stop = self.cys + by, self.w_end + by, self.v_stop + by


class Simulator:
    """Recombines reads from `alleles` (one or several loci)."""

    def __init__(self, alleles: Iterable[Allele]) -> None:
        alleles_list = list(alleles)
        self.v: dict[str, list[_V]] = {}
        self.d: dict[str, list[Allele]] = {}
        self.j: dict[str, list[_J]] = {}
        for a in alleles_list:
            if a.segment == "V" and (v := _usable_v(a)) is not None:
                self.v.setdefault(a.locus, []).append(v)
            elif a.segment == "D":
                self.d.setdefault(a.locus, []).append(a)
            elif a.segment == "J" and (w := _j_motif(a)) is not None:
                self.j.setdefault(a.locus, []).append(_J(a, w))
        self.loci = sorted(
            loc for loc in self.v if loc in self.j and (loc not in D_LOCI or self.d.get(loc))
        )
        if not self.loci:
            raise ValueError("no locus with usable V and J alleles")
        # Equivalents are looked for among every allele, usable or not.
        self._all_v: dict[str, list[Allele]] = {}
        for a in alleles_list:
            if a.segment == "V" and a.gapped is not None:
                self._all_v.setdefault(a.locus, []).append(a)

    # --- equivalence over the used part -------------------------------------

    def _v_equivalents(self, v: _V, lo: int, hi: int) -> list[str]:
        glo, ghi = v.to_gapped[lo], v.to_gapped[hi - 1] + 1
        ref = v.allele.gapped
        assert ref is not None
        part = ref[glo:ghi]
        return [
            o.name
            for o in self._all_v[v.allele.locus]
            if o is not v.allele and o.gapped is not None and o.gapped[glo:ghi] == part
        ]

    def _d_equivalents(self, d: Allele, lo: int, hi: int) -> list[str]:
        part = d.seq[lo:hi]
        return [o.name for o in self.d[d.locus] if o is not d and o.seq[lo:hi] == part]

    def _j_equivalents(self, j: _J, lo: int) -> list[str]:
        part = j.allele.seq[lo:]
        back = j.w - lo
        out = []
        for o in self.j[j.allele.locus]:
            start = o.w - back
            if o is not j and start >= 0 and o.allele.seq[start : start + len(part)] == part:
                out.append(o.allele.name)
        return out

    def _d_part(self, rng: random.Random, locus: str, length: int | None) -> tuple[str, str]:
        """The D's bases and its call: at least 8 bases kept by default, exactly `length`
        (0: no D, the call empty) where given."""
        da = rng.choice(self.d[locus])
        if length is None:
            keep = min(len(da.seq), 8)
            d5 = _geometric(rng, 2.0, (len(da.seq) - keep) // 2)
            d3 = _geometric(rng, 2.0, len(da.seq) - keep - d5)
        else:
            keep = min(len(da.seq), length)
            d5 = rng.randint(0, len(da.seq) - keep)
            d3 = len(da.seq) - keep - d5
        if keep == 0:
            return "", ""
        hi = len(da.seq) - d3
        return da.seq[d5:hi], ",".join([da.name, *self._d_equivalents(da, d5, hi)])

    # --- indels in V ------------------------------------------------------------

    def _codon_indel(
        self,
        rng: random.Random,
        v: _V,
        seq: list[str],
        shm: list[bool],
        v0: int,
        cys: int,
        indel_rate: float,
        shm_indels: float,
    ) -> tuple[str, int, int]:
        """(kind, read position, length change) of the codon indel made in V, if any.

        `indel_rate` is a read's chance of a plain one (3 nt, anywhere past V's first 30 nt);
        `shm_indels` the expected number of hypermutation indels (see the module's text).
        """
        if rng.random() < indel_rate and cys - v0 > 60:
            at = rng.randrange(v0 + 30, cys - 20)
            if rng.random() < 0.5:
                seq[at:at] = list(_random_bases(rng, 3))
                shm[at:at] = [False] * 3
                return "ins3", at, 3
            del seq[at : at + 3]
            del shm[at : at + 3]
            return "del3", at, -3
        if shm_indels <= 0 or cys - v0 <= 60 or rng.random() >= 1.0 - math.exp(-shm_indels):
            return "", 0, 0
        n = _indel_length(rng)
        span = range(30, cys - v0 - 20 - n)
        cdr = [u for u in span if any(a <= v.to_gapped[u] < b for a, b in CDR_GAPPED)]
        at = v0 + (rng.choice(cdr) if cdr and rng.random() < 0.7 else rng.choice(span))
        if rng.random() < 0.5:
            dup = seq[at - n : at] if rng.random() < 0.5 else list(_random_bases(rng, n))
            seq[at:at] = dup
            shm[at:at] = [False] * n
            return f"ins{n}", at, n
        del seq[at : at + n]
        del shm[at : at + n]
        return f"del{n}", at, -n

    # --- one read -------------------------------------------------------------

    def read(
        self,
        rng: random.Random,
        read_id: str,
        *,
        mutation_rate: float | tuple[float, float] = 0.0,
        indel_rate: float = 0.0,
        hotspots: bool = False,
        shm_indel_rate: float = 0.0,
        error_rate: float = 0.0,
        error_indel_rate: float = 0.0,
        reverse_fraction: float = 0.5,
        partial5_fraction: float = 0.0,
        partial3_fraction: float = 0.0,
        inframe_fraction: float = 0.8,
        selection: bool = True,
        flank5: int = 0,
        flank3: int = 0,
        d_length: int | None = None,
    ) -> TruthRead:
        locus = rng.choice(self.loci)
        v = rng.choice(self.v[locus])
        j = rng.choice(self.j[locus])
        d = self._recombine(rng, v, j, inframe_fraction, flank5, flank3, d_length)
        seq, v0 = d.seq, d.v0
        rate = rng.uniform(*mutation_rate) if isinstance(mutation_rate, tuple) else mutation_rate
        mutations = self._mutate(rng, d, rate, hotspots, selection)

        shm_indels = shm_indel_rate * sum(d.shm[v0 : v0 + d.v_end])
        indel, at, shift = self._codon_indel(rng, v, seq, d.shm, v0, d.cys, indel_rate, shm_indels)
        if indel:
            d.shift(at, shift)
        _substitute(rng, seq, error_rate)
        frameshift = rng.random() < error_indel_rate and self._error_indel(rng, d)

        start, end, partial = self._cut(rng, d, partial3_fraction, partial5_fraction)
        truth = self._truth(d, v, j, start, end, partial, frameshift)
        read = "".join(seq[start:end])
        rev = rng.random() < reverse_fraction
        return TruthRead(
            sequence_id=read_id,
            sequence=revcomp(read) if rev else read,
            locus=locus,
            v_call=truth["v_call"],
            d_call=truth["d_call"],
            j_call=truth["j_call"],
            junction=truth["junction"],
            junction_aa=translate(truth["junction"]),
            productive=truth["productive"] == "T",
            rev_comp=rev,
            mutation_rate=round(rate, 4),
            mutations=mutations,
            indel=indel,
            frameshift=frameshift,
            partial=partial,
            v_mutation=float(truth["v_mutation"]),
        )

    def _recombine(
        self,
        rng: random.Random,
        v: _V,
        j: _J,
        inframe_fraction: float,
        flank5: int,
        flank3: int,
        d_length: int | None = None,
    ) -> _Draft:
        """The rearrangement: V trimmed, N additions and a trimmed D (`d_length` bases where
        given), J trimmed, flanks."""
        va, ja = v.allele, j.allele
        v_end = len(va.seq) - _geometric(rng, 2.0, len(va.seq) - v.cys - 3)
        j_start = _geometric(rng, 3.0, j.w)
        n1 = _random_bases(rng, _geometric(rng, 4.0, 15))
        d_part, d_call, n2 = "", "", ""
        if va.locus in D_LOCI:
            d_part, d_call = self._d_part(rng, va.locus, d_length)
            n2 = _random_bases(rng, _geometric(rng, 4.0, 15))
        # Most real rearrangements are in frame: pad the last N region to make it so.
        jlen = (v_end - v.cys) + len(n1) + len(d_part) + len(n2) + (j.w + 3 - j_start)
        if rng.random() < inframe_fraction and jlen % 3:
            pad = _random_bases(rng, 3 - jlen % 3)
            n2, n1 = (n2 + pad, n1) if d_part else (n2, n1 + pad)

        # Flanks (up to flank5/flank3 random bases) stand for leader, primer or constant region.
        lead = _random_bases(rng, rng.randint(0, flank5)) if flank5 > 0 else ""
        tail = _random_bases(rng, rng.randint(0, flank3)) if flank3 > 0 else ""
        seq = list(lead + va.seq[:v_end] + n1 + d_part + n2 + ja.seq[j_start:] + tail)
        w_end = len(seq) - len(tail) - (len(ja.seq) - j.w - 3)
        return _Draft(
            seq, [], len(lead), len(tail), len(lead) + v.cys, w_end, len(lead) + v_end, v_end,
            j_start, d_call,
        )  # fmt: skip

    @staticmethod
    def _mutate(rng: random.Random, d: _Draft, rate: float, hotspots: bool, sel: bool) -> int:
        """Hypermutation (selected against stop codons in the V's frame with `sel`)."""
        before = list(d.seq)
        frame = d.cys % 3 if sel else None
        if hotspots:
            n = len(_hypermutate(rng, d.seq, d.v0, len(d.seq) - d.tail, rate, frame))
        else:
            n = _substitute(rng, d.seq, rate, frame)
        d.shm = [a != b for a, b in zip(before, d.seq, strict=True)]
        return n

    @staticmethod
    def _cut(rng: random.Random, d: _Draft, p3: float, p5: float) -> tuple[int, int, str]:
        """(start, end, partial) of the read in seq: whole, or ending before CDR3 ("3"),
        or starting inside V ("5")."""
        r = rng.random()
        if r < p3 and d.cys - d.v0 > 150:
            return 0, rng.randrange(d.v0 + 120, d.cys - 10), "3"
        if r < p3 + p5 and d.cys - d.v0 > 130:
            return rng.randrange(d.v0 + 20, d.cys - 100), len(d.seq), "5"
        return 0, len(d.seq), ""

    @staticmethod
    def _error_indel(rng: random.Random, d: _Draft) -> bool:
        """A 1-nt error indel outside the junction, in V or J; whether one was made."""
        spots = [(d.v0 + 20, d.cys - 5), (d.w_end + 3, len(d.seq) - d.tail - 3)]
        lo, hi = rng.choice([s for s in spots if s[1] > s[0]] or [(0, 0)])
        if hi <= lo:
            return False
        at = rng.randrange(lo, hi)
        if rng.random() < 0.5:
            d.seq.insert(at, rng.choice(BASES))
            d.shm.insert(at, False)
            shift = 1
        else:
            del d.seq[at]
            del d.shm[at]
            shift = -1
        d.shifts.append((at, shift))
        if at < d.cys:
            d.cys, d.w_end, d.v_stop = d.cys + shift, d.w_end + shift, d.v_stop + shift
        return True

    def _truth(
        self, d: _Draft, v: _V, j: _J, start: int, end: int, partial: str, frameshift: bool
    ) -> dict[str, str]:
        """Calls, junction, productive and V mutation of the read seq[start:end]."""
        read = "".join(d.seq[start:end])
        cys, w_end = d.cys - start, d.w_end - start

        # V used part, in germline coordinates (an indel shifts the read, not the allele).
        def germline(pos: int) -> int:
            return pos - d.v0 - sum(s for at, s in d.shifts if at < pos)

        v_lo = min(max(germline(start), 0), d.v_end - 1)
        v_hi = d.v_end if partial != "3" else min(d.v_end, germline(end))
        out = {
            "v_call": ",".join([v.allele.name, *self._v_equivalents(v, v_lo, max(v_hi, v_lo + 1))])
        }
        mutated = sum(d.shm[max(d.v0, start) : min(d.v_stop, end)])
        out["v_mutation"] = f"{mutated / max(v_hi - v_lo, 1):.4f}"
        if partial == "3":
            out |= {"j_call": "", "d_call": "", "junction": ""}
        else:
            out["j_call"] = ",".join([j.allele.name, *self._j_equivalents(j, d.j_start)])
            out |= {"d_call": d.d_call, "junction": read[cys:w_end]}
        junction = out["junction"]
        in_frame = bool(junction) and len(junction) % 3 == 0
        # The coding part: from the first whole V codon in the read to the end of J.
        c_lo = max(d.v0 - start, 0)
        c_lo += (cys - c_lo) % 3
        coding = read[c_lo : min(end, len(d.seq) - d.tail) - start]
        stop = any(coding[i : i + 3] in _STOPS for i in range(0, len(coding) - 2, 3))
        kept = in_frame and _conserved(junction, v, j)
        out["productive"] = "T" if kept and not stop and not frameshift else "F"
        return out

    def reads(self, n: int, seed: int, prefix: str = "sim", **kwargs: Any) -> list[TruthRead]:
        rng = random.Random(seed)
        width = max(6, len(str(n)))
        return [self.read(rng, f"{prefix}{i:0{width}d}", **kwargs) for i in range(n)]


def write_reads(reads: Sequence[TruthRead], fasta: Path | str, truth: Path | str) -> None:
    """Reads as FASTA (gzip when the name ends in .gz) and their truth as TSV."""
    fasta, truth = Path(fasta), Path(truth)
    opener = gzip.open if fasta.suffix == ".gz" else open
    with opener(fasta, "wt") as fh:
        fh.writelines(f">{r.sequence_id}\n{r.sequence}\n" for r in reads)
    with truth.open("w", newline="") as fh:
        w = csv.writer(fh, delimiter="\t", lineterminator="\n")
        w.writerow(TRUTH_COLUMNS)
        for r in reads:
            row = [getattr(r, c) for c in TRUTH_COLUMNS]
            w.writerow(["T" if x is True else "F" if x is False else x for x in row])


def read_truth(path: Path | str) -> dict[str, dict[str, str]]:
    with Path(path).open(newline="") as fh:
        return {row["sequence_id"]: row for row in csv.DictReader(fh, delimiter="\t")}


# --- clonal lineages: a naive rearrangement, then mutated descendants ---------------------

LINEAGE_COLUMNS = (
    "sequence_id",
    "v_call",
    "d_call",
    "j_call",
    "junction",
    "junction_aa",
    "lineage",
)


def _mutate_junction(rng: random.Random, junction: str, rate: float) -> str:
    """Each base substituted with probability `rate` (gaps between hits drawn geometrically)."""
    if rate <= 0:
        return junction
    out = list(junction)
    at = -1
    log_keep = math.log(1.0 - rate)
    while True:
        at += 1 + int(math.log(1.0 - rng.random()) / log_keep)
        if at >= len(out):
            return "".join(out)
        out[at] = rng.choice([b for b in BASES if b != out[at]])


def lineages(
    sim: Simulator,
    families: int,
    seed: int,
    *,
    mean_size: float = 4.0,
    mutation_rate: float = 0.03,
    prefix: str = "lin",
) -> Iterator[dict[str, str]]:
    """Clonal families as AIRR rows (`LINEAGE_COLUMNS`; `lineage` is the family's truth),
    family after family.

    Each family starts from one naive rearrangement (no mutation, forward strand, whole,
    with a junction); each further member copies a random earlier one and substitutes
    its junction's bases at `mutation_rate`, so members stay a few mutations apart and
    the family is a tree. Sizes are geometric with mean `mean_size`.
    """
    rng = random.Random(seed)
    for f in range(families):
        naive = sim.read(rng, f"{prefix}{f}", reverse_fraction=0.0, inframe_fraction=1.0)
        while not naive.junction:
            naive = sim.read(rng, f"{prefix}{f}", reverse_fraction=0.0, inframe_fraction=1.0)
        members = [naive.junction]
        while rng.random() > 1.0 / mean_size:
            members.append(_mutate_junction(rng, rng.choice(members), mutation_rate))
        for k, junction in enumerate(members):
            yield {
                "sequence_id": f"{prefix}{f}_{k}",
                "v_call": naive.v_call,
                "d_call": naive.d_call,
                "j_call": naive.j_call,
                "junction": junction,
                "junction_aa": translate(junction),
                "lineage": f"{prefix}{f}",
            }


def lineage_rows(sim: Simulator, families: int, seed: int, **kwargs: Any) -> list[dict[str, str]]:
    """`lineages` in a shuffled list: the members of a family far apart in the file."""
    rows = list(lineages(sim, families, seed, **kwargs))
    random.Random(seed).shuffle(rows)
    return rows


def write_rows(rows: Iterable[dict[str, str]], path: Path | str, columns: Sequence[str]) -> None:
    """Rows as a TSV (gzip when the name ends in .gz)."""
    path = Path(path)
    opener = gzip.open if path.suffix == ".gz" else open
    with opener(path, "wt", newline="") as fh:
        w = csv.writer(fh, delimiter="\t", lineterminator="\n")
        w.writerow(columns)
        w.writerows([row.get(c, "") for c in columns] for row in rows)
