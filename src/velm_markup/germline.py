"""Germline sets: V, D, J and C alleles as IMGT and OGRDB publish them.

The files (FASTA, the AIRR germline set JSON, IgBLAST's auxiliary J file) are read by
germline_files. The segment and locus come from the name (IGHV..., IGKJ..., TRBD...,
IGHG1, IGKC); IMGT names the IgD constant gene IGHD (IGHD*01), which is a C, not a D.
V alleles may carry IMGT gaps (`.`); from those the FWR and CDR boundaries are read.
Alleles with identical sequences form one group, so that a tie lists every name
(IGHV3-23*01 and IGHV3-23D*01).

Anchors: a V's Cys from its IMGT gaps, else from its JSON delineation, else by the rule
of `ungapped_cys`; a J's W/F codon from its W/F-G-X-G motif, else from the JSON or the
auxiliary file, else from its alignment with the locus's other J genes.

IUPAC letters other than N (R, Y, S, ...) stand for a base the allele's sources disagree
on: the aligner treats each as N (no base matches it better than another), so that one
such letter does not refuse a set.
"""

from __future__ import annotations

import logging
import re
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field

from .germline_files import Record, read_files
from .germline_files import parse_name as parse_name  # the name rule is part of this API
from .inputs import InputError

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
_IUPAC = re.compile(r"[ACGTNRYKMSWBDHV]+")
_AMBIGUOUS = re.compile(r"[RYKMSWBDHV]")
# IMGT's IgD constant gene: IGHD and an allele number, no D gene number (IGHD3-10*01 is a D).
_IGD = re.compile(r"IGHD(\*|$)")
_C_LENGTH = 200  # a D gene is some tens of bases; a constant gene's exons, about a kilobase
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
    functionality: list[str] = field(default_factory=list)  # per name: F, ORF, P or ""
    anchor_from: str = ""  # where cys or motif came from: gaps, delineation, rule, motif, ...
    ambiguous: bool = False  # IUPAC letters were read as N

    @property
    def call(self) -> str:
        return ",".join(self.names)


def locus_segment(name: str, constant: bool = False) -> tuple[str, str] | None:
    """(locus, segment) of an allele name; None when the name says neither. IGHD*NN is IgD,
    a C, when `constant` says so (in a file of constant genes, or kilobase long)."""
    if _IGD.match(name):
        return ("IGH", "C") if constant else ("IGH", "D")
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


_STOPS = ("TAA", "TAG", "TGA")
_CYS = ("TGT", "TGC")
# Bases that follow the Cys codon in a V-REGION: 0-14 in heavy-chain and TR V genes, 21-38
# in light-chain ones (measured on every human and mouse V with IMGT gaps), with slack for
# partial alleles.
_AFTER_CYS = {"IGH": (0, 20), "IGK": (2, 40), "IGL": (2, 40)}
_AFTER_CYS_OTHER = (0, 28)


def _codon_is(seq: str, p: int, amino: str) -> bool:
    """Whether the codon at p codes one of the amino acids (Y, F, H, C)."""
    codons = {"Y": ("TAT", "TAC"), "F": ("TTT", "TTC"), "H": ("CAT", "CAC"), "C": _CYS}
    return p >= 0 and any(seq[p : p + 3] in codons[a] for a in amino)


def ungapped_cys(seq: str, locus: str = "") -> int | None:
    """The conserved Cys of a V without IMGT gaps: of the TGT/TGC codons as far from the V's
    end as the locus puts it, the one with no stop codon in its frame in the 20 codons
    before it and the most of FWR3's last residues (Tyr/Phe/His, then Tyr/Phe) before it;
    on a tie, the last. In `...YCC`, the second Cys; in `...YYCC`, the first. On the human
    and mouse V alleles of IMGT's and OGRDB's gapped sets it finds the Cys of the gaps."""
    lo, hi = _AFTER_CYS.get(locus, _AFTER_CYS_OTHER)
    best: tuple[int, int] | None = None
    for p in range(len(seq) - 3 - lo, max(len(seq) - 3 - hi, 0) - 1, -1):
        if seq[p : p + 3] not in _CYS:
            continue
        near = sum(seq[i : i + 3] in _STOPS for i in range(max(p % 3, p - 60), p, 3))
        far = sum(seq[i : i + 3] in _STOPS for i in range(p % 3, max(p % 3, p - 60), 3))
        score = -4 * near - far + 2 * _codon_is(seq, p - 3, "YFH") + _codon_is(seq, p - 6, "YF")
        if _codon_is(seq, p - 3, "C") and _codon_is(seq, p - 6, "YF"):
            score += 3 * (not _codon_is(seq, p - 9, "YF"))
        if best is None or score > best[0]:
            best = (score, p)
    return best[1] if best else None


def regapped(gapped: str, locus: str) -> tuple[str, str]:
    """The gapped V, and where its Cys comes from: "gaps" when IMGT codon 104 is a Cys (or
    none is found near it); "re-anchored" when the codon is none but the Cys of
    `ungapped_cys` starts one or two bases from it, in which case the last run of gaps
    before the codon is shortened or lengthened by that many, so that codon 104 is that
    Cys (some published alleles carry an extra or a missing base in FWR2 or FWR3)."""
    codon = gapped[CYS_GAPPED - 1 : CYS_GAPPED + 2]
    if len(codon) != 3 or "." in codon or codon in _CYS:
        return gapped, "gaps"
    seq = gapped.replace(".", "")
    at = len(gapped[: CYS_GAPPED - 1].replace(".", ""))
    rule = ungapped_cys(seq, locus)
    last_gap = gapped.rfind(".", 0, CYS_GAPPED - 1)
    if rule is None or not 1 <= abs(rule - at) <= 2 or last_gap < 0:
        return gapped, "gaps"
    shift = rule - at  # bases too many before codon 104: that many gaps fewer
    run = len(gapped[: last_gap + 1]) - len(gapped[: last_gap + 1].rstrip("."))
    if shift > run:
        return gapped, "gaps"
    head = gapped[: last_gap + 1 - shift] if shift > 0 else gapped[: last_gap + 1] + "." * -shift
    return head + gapped[last_gap + 1 :], "re-anchored"


def j_by_alignment(seq: str, others: Sequence[Group]) -> int | None:
    """The W/F codon of a J without the motif, from the J of its locus (with the motif)
    whose FWR4 (from its W/F codon to its end) it matches best without a gap, their 3'
    ends (the splice site) at most 6 bases apart; None unless that match covers at least
    20 bases with at least half of them the same and puts the codon inside the J. (The CDR3 parts
    of J genes differ too much to count.)"""
    best: tuple[int, int] | None = None
    for o in others:
        if o.motif is None:
            continue
        ends = len(o.sequence) - len(seq)
        for shift in range(ends - 6, ends + 7):  # seq[i] against o.sequence[i + shift]
            lo, hi = max(0, o.motif - shift), min(len(seq), len(o.sequence) - shift)
            pairs = zip(seq[lo:hi], o.sequence[lo + shift : hi + shift], strict=True)
            same = sum(a == b for a, b in pairs)
            if hi - lo >= 20 and 2 * same >= hi - lo and (best is None or same > best[0]):
                best = (same, o.motif - shift)
    if best is None or not 0 <= best[1] <= len(seq) - 3:
        return None
    return best[1]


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

    def unanchored(self) -> list[str]:
        """V alleles without a Cys and J alleles without a W/F codon: no junction with them."""
        return [
            n
            for seg, anchor in (("V", "cys"), ("J", "motif"))
            for g in self.by_segment[seg]
            if getattr(g, anchor) is None
            for n in g.names
        ]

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
        ambiguous = [n for g in self.groups if g.ambiguous for n in g.names]
        if ambiguous:
            text += f"; IUPAC letters read as N in {_listed(ambiguous)}"
        moved = [n for g in self.by_segment["V"] if g.anchor_from == "re-anchored" for n in g.names]
        if moved:
            text += (
                f"; Cys taken a base or two from IMGT codon 104, where the gaps put no Cys, in "
                f"{_listed(moved)}"
            )
        unanchored = self.unanchored()
        if unanchored:
            text += f"; no junction anchor (V Cys, J W/F codon) in {_listed(unanchored)}"
        return text


def _listed(names: Sequence[str], most: int = 12) -> str:
    shown = ", ".join(names[:most])
    more = f" and {len(names) - most} more" if len(names) > most else ""
    return f"{len(names)} allele(s): {shown}{more}"


def _new_group(rec: Record, locus: str, segment: str, seq: str) -> Group:
    """A group of one allele, with its V layout and Cys or its J motif; IUPAC letters other
    than N become N."""
    ambiguous = bool(_AMBIGUOUS.search(seq))
    seq = _AMBIGUOUS.sub("N", seq)
    gapped = _AMBIGUOUS.sub("N", rec.raw) if "." in rec.raw and segment == "V" else None
    group = Group([rec.name], locus, segment, seq, gapped, functionality=[rec.functionality])
    group.ambiguous = ambiguous
    if segment == "V":
        if gapped is not None:
            group.gapped, group.anchor_from = regapped(gapped, locus)
            group.regions, group.cys = v_layout(group.gapped)
            # a partial 5' allele starts inside a codon: gapped position 1 is a codon's first
            # base
            group.phase = (len(gapped) - len(gapped.lstrip("."))) % 3
            if group.cys is None:
                group.anchor_from = ""
        elif rec.cys is not None and 0 <= rec.cys <= len(seq) - 3:
            group.cys, group.anchor_from = rec.cys, "delineation"
        else:
            group.cys = ungapped_cys(seq, locus)
            group.anchor_from = "rule" if group.cys is not None else ""
        if gapped is None and group.cys is not None:
            group.phase = -group.cys % 3  # the Cys codon starts a codon
    elif segment == "J":
        group.motif = j_motif(seq)
        group.anchor_from = "motif" if group.motif is not None else ""
        if group.motif is None and rec.motif is not None and 0 <= rec.motif <= len(seq) - 3:
            group.motif, group.anchor_from = rec.motif, "file"
    return group


def _segment_of(file_name: str, rec: Record, constant_file: bool) -> tuple[str, str]:
    ls = locus_segment(rec.name, constant_file or len(rec.raw) >= _C_LENGTH)
    if ls is None:
        raise InputError(
            file_name,
            None,
            f"allele {rec.name!r}: the name says no locus and segment (IGHV..., TRBJ...)",
        )
    return ls


def _j_anchors(groups: Sequence[Group], aux: dict[str, int]) -> None:
    """J alleles without the motif: the auxiliary file's anchor, else the alignment's."""
    for g in groups:
        if g.segment != "J" or g.motif is not None:
            continue
        given = next((aux[n] for n in g.names if n in aux), None)
        if given is not None and 0 <= given <= len(g.sequence) - 3:
            g.motif, g.anchor_from = given, "auxiliary file"
            continue
        # The locus's J genes with the motif; where it has none (mouse TRGJ), every locus's.
        refs = [o for o in groups if o.segment == "J" and o.anchor_from == "motif"]
        g.motif = j_by_alignment(g.sequence, [o for o in refs if o.locus == g.locus] or refs)
        g.anchor_from = "alignment" if g.motif is not None else ""


def load_germline(paths: Iterable[str]) -> Germline:
    """The alleles of every file, grouped by segment and sequence; an unreadable file, an
    unknown allele name or a sequence that is not DNA is an InputError."""
    groups: dict[tuple[str, str], Group] = {}
    seen: dict[str, str] = {}
    files, aux = read_files(paths)
    for file_name, records in files:
        constant_file = any(
            (locus_segment(r.name) or ("", ""))[1] == "C" or r.segment == "C" for r in records
        )
        for rec in records:
            locus, segment = _segment_of(file_name, rec, constant_file)
            if rec.name in seen:
                if seen[rec.name] != rec.raw:
                    log.warning(
                        "%s: allele %s is given twice; the first is kept", file_name, rec.name
                    )
                continue
            seen[rec.name] = rec.raw
            seq = rec.raw.replace(".", "")
            if not _IUPAC.fullmatch(seq):
                raise InputError(file_name, None, f"allele {rec.name!r}: not a DNA sequence")
            if len(seq) > MAX_ALLELE_LENGTH:
                raise InputError(
                    file_name,
                    None,
                    f"allele {rec.name!r}: {len(seq):,} bases, past the limit of "
                    f"{MAX_ALLELE_LENGTH:,} for an allele",
                )
            group = groups.get((segment, seq))
            if group is not None:
                group.names.append(rec.name)
                group.functionality.append(rec.functionality)
                continue
            groups[(segment, seq)] = _new_group(rec, locus, segment, seq)
    if not groups:
        raise InputError(", ".join(f for f, _ in files) or "--germline", None, "no allele")
    _j_anchors(list(groups.values()), aux)
    return Germline(list(groups.values()), [f for f, _ in files])
