"""V(D)J recombination from a real germline set, with known truth: the reference
side of the read-annotation tests and of the accuracy benchmark.

Per read: a V, a D (for IGH, TRB, TRD) and a J allele; exonuclease trimming and
N additions at each junction; somatic hypermutation (substitutions) at a chosen
rate; now and then a codon indel in V; sequencing errors; either orientation; and
partial reads (starting inside V, or ending before CDR3).

Truth (one row per read):
- v_call/d_call/j_call: the allele used, followed by every allele of the same
  locus identical to it over the part the read holds (so any of them is right);
- junction: read nucleotides from the V's second Cys codon (IMGT gapped nt
  310-312) to the J's W/F codon of W/F-G-X-G, both included, as they are in the
  read (mutations included, forward strand); empty when the read ends before it;
- junction_aa: its translation by whole codons;
- productive: the junction is present and in frame, the read has no stop codon
  in the Cys-anchored frame, and no frameshift (a 1-nt error indel) in V or J.
  Conserved residues are not required (a mutated Cys still counts);
- rev_comp: the read is the reverse complement of the rearrangement.

Deterministic under a seed; plain Python: 10^4 reads take one to three seconds
(more with more mutations).
"""

from __future__ import annotations

import csv
import gzip
import math
import random
from collections.abc import Iterable, Iterator, Sequence
from dataclasses import dataclass, fields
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
    indel: str  # "", "ins3", "del3" (codon indel in V)
    frameshift: bool
    partial: str  # "", "5" (starts inside V), "3" (ends before CDR3)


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

    # --- one read -------------------------------------------------------------

    def read(
        self,
        rng: random.Random,
        read_id: str,
        *,
        mutation_rate: float = 0.0,
        indel_rate: float = 0.0,
        error_rate: float = 0.0,
        error_indel_rate: float = 0.0,
        reverse_fraction: float = 0.5,
        partial5_fraction: float = 0.0,
        partial3_fraction: float = 0.0,
        inframe_fraction: float = 0.8,
        selection: bool = True,
        flank5: int = 0,
        flank3: int = 0,
    ) -> TruthRead:
        locus = rng.choice(self.loci)
        v = rng.choice(self.v[locus])
        j = rng.choice(self.j[locus])
        va, ja = v.allele, j.allele

        v_end = len(va.seq) - _geometric(rng, 2.0, len(va.seq) - v.cys - 3)
        j_start = _geometric(rng, 3.0, j.w)
        n1 = _random_bases(rng, _geometric(rng, 4.0, 15))
        d_part, d_call, n2 = "", "", ""
        if locus in D_LOCI:
            da = rng.choice(self.d[locus])
            keep = min(len(da.seq), 8)
            d5 = _geometric(rng, 2.0, (len(da.seq) - keep) // 2)
            d3 = _geometric(rng, 2.0, len(da.seq) - keep - d5)
            d_part = da.seq[d5 : len(da.seq) - d3]
            d_call = ",".join([da.name, *self._d_equivalents(da, d5, len(da.seq) - d3)])
            n2 = _random_bases(rng, _geometric(rng, 4.0, 15))
        # Most real rearrangements are in frame: pad the last N region to make it so.
        jlen = (v_end - v.cys) + len(n1) + len(d_part) + len(n2) + (j.w + 3 - j_start)
        if rng.random() < inframe_fraction and jlen % 3:
            pad = _random_bases(rng, 3 - jlen % 3)
            n2, n1 = (n2 + pad, n1) if d_part else (n2, n1 + pad)

        # Flanks (up to flank5/flank3 random bases) stand for leader, primer or constant region.
        lead = _random_bases(rng, rng.randint(0, flank5)) if flank5 > 0 else ""
        tail = _random_bases(rng, rng.randint(0, flank3)) if flank3 > 0 else ""
        body = va.seq[:v_end] + n1 + d_part + n2 + ja.seq[j_start:]
        seq = list(lead + body + tail)
        cys = len(lead) + v.cys
        w_end = len(seq) - len(tail) - (len(ja.seq) - j.w - 3)
        mutations = _substitute(rng, seq, mutation_rate, cys % 3 if selection else None)

        indel = ""
        shifts: list[tuple[int, int]] = []  # (read position, +/- length) of each indel
        v0 = len(lead)  # where V starts in the read
        if rng.random() < indel_rate and cys - v0 > 60:
            at = rng.randrange(v0 + 30, cys - 20)
            if rng.random() < 0.5:
                seq[at:at] = list(_random_bases(rng, 3))
                indel, shift = "ins3", 3
            else:
                del seq[at : at + 3]
                indel, shift = "del3", -3
            shifts.append((at, shift))
            cys, w_end = cys + shift, w_end + shift

        _substitute(rng, seq, error_rate)
        frameshift = False
        if rng.random() < error_indel_rate:
            # A 1-nt error indel outside the junction, in V or J.
            spots = [(v0 + 20, cys - 5), (w_end + 3, len(seq) - len(tail) - 3)]
            lo, hi = rng.choice([s for s in spots if s[1] > s[0]] or [(0, 0)])
            if hi > lo:
                at = rng.randrange(lo, hi)
                if rng.random() < 0.5:
                    seq.insert(at, rng.choice(BASES))
                    shift = 1
                else:
                    del seq[at]
                    shift = -1
                frameshift = True
                shifts.append((at, shift))
                if at < cys:
                    cys, w_end = cys + shift, w_end + shift

        start, end, partial = 0, len(seq), ""
        r = rng.random()
        if r < partial3_fraction and cys - v0 > 150:
            end, partial = rng.randrange(v0 + 120, cys - 10), "3"
        elif r < partial3_fraction + partial5_fraction and cys - v0 > 130:
            start, partial = rng.randrange(v0 + 20, cys - 100), "5"
        read = "".join(seq[start:end])
        cys -= start
        w_end -= start

        # V used part, in germline coordinates (an indel shifts the read, not the allele).
        def germline(pos: int) -> int:
            return pos - v0 - sum(s for at, s in shifts if at < pos)

        v_lo = min(max(germline(start), 0), v_end - 1)
        v_hi = v_end if partial != "3" else min(v_end, germline(end))
        v_call = ",".join([va.name, *self._v_equivalents(v, v_lo, max(v_hi, v_lo + 1))])
        if partial == "3":
            j_call, d_call, junction = "", "", ""
        else:
            j_call = ",".join([ja.name, *self._j_equivalents(j, j_start)])
            junction = read[cys:w_end]
        in_frame = bool(junction) and len(junction) % 3 == 0
        # The coding part: from the first whole V codon in the read to the end of J.
        c_lo = max(v0 - start, 0)
        c_lo += (cys - c_lo) % 3
        coding = read[c_lo : min(end, len(seq) - len(tail)) - start]
        stop = any(coding[i : i + 3] in _STOPS for i in range(0, len(coding) - 2, 3))
        productive = in_frame and not stop and not frameshift

        rev = rng.random() < reverse_fraction
        return TruthRead(
            sequence_id=read_id,
            sequence=revcomp(read) if rev else read,
            locus=locus,
            v_call=v_call,
            d_call=d_call,
            j_call=j_call,
            junction=junction,
            junction_aa=translate(junction),
            productive=productive,
            rev_comp=rev,
            mutation_rate=mutation_rate,
            mutations=mutations,
            indel=indel,
            frameshift=frameshift,
            partial=partial,
        )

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
