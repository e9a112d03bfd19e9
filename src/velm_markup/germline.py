"""Germline sets: V, D, J and C alleles as IMGT and OGRDB publish them.

A file is FASTA, plain or gzip. A title is either IMGT's pipe-separated header
(`>ACC|IGHV1-18*01|Homo sapiens|F|V-REGION|...`, the allele name in the second
field) or a bare allele name. The segment and locus come from the name
(IGHV..., IGKJ..., TRBD...). V alleles may carry IMGT gaps (`.`); from those
the FWR and CDR boundaries are read. Alleles with identical sequences form one
group, so that a tie lists every name (IGHV3-23*01 and IGHV3-23D*01).
"""

from __future__ import annotations

import logging
import re
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field

from .inputs import InputError, display_name, read_fasta

log = logging.getLogger(__name__)

# IMGT's FWR/CDR boundaries in gapped V nucleotide positions (1-based, closed).
V_REGIONS = (
    ("fwr1", 1, 78),
    ("cdr1", 79, 114),
    ("fwr2", 115, 165),
    ("cdr2", 166, 195),
    ("fwr3", 196, 312),
)
CYS_GAPPED = 310  # first base of the V's conserved Cys codon (IMGT codon 104)

# The locus (IGH, TRB, ...) and segment letter; TRA and TRD share TRDV/TRAV names.
_NAME = re.compile(r"(IG[HKL]|TR[ABDG])(V|D|J|C)")
# Constant-gene names carry no C letter: IGHG1, IGHM, IGKC, TRBC1, ...
_C_NAME = re.compile(r"(IGH)[ADEGM]|(IG[KL])C|(TR[ABDG])C")
_DNA = re.compile(r"[ACGTN]+")
# Longer alleles are refused: a V, D or J is a few hundred bases, a constant gene a few
# thousand with its introns; past this an allele only adds to every read's alignment time.
MAX_ALLELE_LENGTH = 20_000
# The J's W/F-G-X-G motif: Trp or Phe, Gly, any, Gly.
_J_MOTIF = re.compile(r"(?=(TGG|TT[CT])GG[ACGTN][ACGTN]{3}GG[ACGTN])")


@dataclass
class Group:
    """Alleles of one segment with one sequence: a call lists them all."""

    names: list[str]
    locus: str
    segment: str
    sequence: str  # upper case, without gaps
    gapped: str | None = None  # V only: the IMGT-gapped sequence, when given
    cys: int | None = None  # V: 0-based start of the conserved Cys codon
    motif: int | None = None  # J: 0-based start of the W/F codon
    phase: int = 0  # V: codon position (0, 1, 2) of the first base, from IMGT's leading gaps
    regions: list[tuple[str, int, int]] = field(default_factory=list)  # V, 1-based ungapped

    @property
    def call(self) -> str:
        return ",".join(self.names)


def parse_name(title: str) -> str:
    """The allele name of a FASTA title: IMGT's second pipe field, else the first word."""
    fields = title.split("|")
    if len(fields) > 1:
        return fields[1].strip()
    words = title.split()
    return words[0] if words else ""


def locus_segment(name: str) -> tuple[str, str] | None:
    """(locus, segment) of an allele name; None when the name says neither."""
    m = _NAME.match(name)
    if m:
        return m.group(1), m.group(2)
    c = _C_NAME.match(name)
    if c:
        return next(g for g in c.groups() if g), "C"
    return None


def v_layout(gapped: str) -> tuple[list[tuple[str, int, int]], int | None]:
    """FWR1..FWR3 in 1-based ungapped positions, and the 0-based ungapped start of the Cys
    codon, from IMGT gaps; a region without a base is left out."""
    before = [0] * (len(gapped) + 1)  # residues before each gapped position
    n = 0
    for i, c in enumerate(gapped):
        before[i] = n
        if c != ".":
            n += 1
    before[len(gapped)] = n
    regions = []
    for name, a, b in V_REGIONS:
        if a > len(gapped):
            break
        start, end = before[a - 1] + 1, before[min(b, len(gapped))]
        if start <= end:
            regions.append((name, start, end))
    cys = None
    codon = gapped[CYS_GAPPED - 1 : CYS_GAPPED + 2]
    if len(codon) == 3 and "." not in codon:
        cys = before[CYS_GAPPED - 1]
    return regions, cys


def ungapped_cys(seq: str) -> int | None:
    """The conserved Cys of a V without IMGT gaps: the last TGT/TGC in the V's frame within
    its last 24 bases (the codon sits 6 to 12 bases before the end of a V-REGION)."""
    for p in range(len(seq) - 3 - (len(seq) % 3), max(len(seq) - 24, 0) - 1, -3):
        if seq[p : p + 3] in ("TGT", "TGC"):
            return p
    return None


def j_motif(seq: str) -> int | None:
    """0-based start of the W/F codon of the J's W/F-G-X-G motif (the first match)."""
    m = _J_MOTIF.search(seq)
    return m.start() if m else None


class Germline:
    """The loaded alleles, one group per distinct sequence of each segment."""

    def __init__(self, groups: Sequence[Group], sources: Sequence[str]) -> None:
        self.groups = list(groups)
        self.sources = list(sources)
        self.by_segment: dict[str, list[Group]] = {"V": [], "D": [], "J": [], "C": []}
        for g in self.groups:
            self.by_segment[g.segment].append(g)
        self.by_name = {n: g for g in self.groups for n in g.names}
        self.loci = sorted({g.locus for g in self.groups})

    @property
    def ungapped_v(self) -> int:
        """V groups without IMGT gaps: their regions other than the junction stay empty."""
        return sum(1 for g in self.by_segment["V"] if g.gapped is None)

    def describe(self) -> str:
        counts = ", ".join(
            f"{sum(len(g.names) for g in gs)} {s}" for s, gs in self.by_segment.items() if gs
        )
        text = f"germline set: {counts} alleles, loci {' '.join(self.loci)}"
        if self.ungapped_v:
            text += (
                f"; {self.ungapped_v} V sequence(s) without IMGT gaps: "
                "their FWR and CDR1/CDR2 regions are left empty"
            )
        return text


def load_germline(paths: Iterable[str]) -> Germline:
    """The alleles of every file, grouped by segment and sequence; an unreadable file, an
    unknown allele name or a sequence that is not DNA is an InputError."""
    groups: dict[tuple[str, str], Group] = {}
    seen: dict[str, str] = {}
    sources = []
    for path in paths:
        name_of_file = display_name(path)
        sources.append(name_of_file)
        for title, raw in read_fasta(path):
            name = parse_name(title)
            ls = locus_segment(name)
            if ls is None:
                raise InputError(
                    name_of_file,
                    None,
                    f"allele {name!r}: the name says no locus and segment (IGHV..., TRBJ...)",
                )
            locus, segment = ls
            if name in seen:
                if seen[name] != raw.upper():
                    log.warning(
                        "%s: allele %s is given twice; the first is kept", name_of_file, name
                    )
                continue
            seen[name] = raw.upper()
            gapped = raw.upper() if "." in raw and segment == "V" else None
            seq = raw.replace(".", "").upper()
            if not _DNA.fullmatch(seq):
                raise InputError(name_of_file, None, f"allele {name!r}: not a DNA sequence")
            if len(seq) > MAX_ALLELE_LENGTH:
                raise InputError(
                    name_of_file,
                    None,
                    f"allele {name!r}: {len(seq):,} bases, past the limit of "
                    f"{MAX_ALLELE_LENGTH:,} for an allele",
                )
            key = (segment, seq)
            group = groups.get(key)
            if group is not None:
                group.names.append(name)
                continue
            group = Group([name], locus, segment, seq, gapped)
            if segment == "V":
                if gapped is not None:
                    group.regions, group.cys = v_layout(gapped)
                    # a partial 5' allele starts inside a codon: gapped position 1 is a
                    # codon's first base
                    group.phase = (len(gapped) - len(gapped.lstrip("."))) % 3
                else:
                    group.cys = ungapped_cys(seq)
            elif segment == "J":
                group.motif = j_motif(seq)
            groups[key] = group
    if not groups:
        raise InputError(", ".join(sources) or "--germline", None, "no allele")
    return Germline(list(groups.values()), sources)
