"""Seeded workloads of realistic size for the benchmark.

Every generator takes a `random.Random` so a run is reproducible, and a `scale`
that multiplies the work (columns, reads, records or length) for the scaling rows.
"""

from __future__ import annotations

import random
from dataclasses import dataclass

BASES = "ACGT"
STOPS = {"TAA", "TAG", "TGA"}

# Scaffold layout of one V(D)J germline at scale 1: V 1..296, J 300..350, C after.
V_END, J_START, VJ_END = 296, 300, 350
SCAFFOLD_LEN = 460  # about 470 alignment columns once the insertions are in


def random_seq(rng: random.Random, n: int) -> str:
    return "".join(rng.choices(BASES, k=n))


def mutate(rng: random.Random, base: str) -> str:
    return rng.choice([b for b in BASES if b != base])


def orf(rng: random.Random, n: int, frame: int) -> str:
    """n bases with no stop codon in `frame`: a productive query read in that frame."""
    codons = []
    while len(codons) * 3 < n:
        c = random_seq(rng, 3)
        if c not in STOPS:
            codons.append(c)
    body = "".join(codons)
    return (random_seq(rng, frame) + body)[:n]


@dataclass
class AlignmentPair:
    qaln: str
    taln: str
    qstart: int  # 1-based query position of the first query residue
    tstart: int  # 1-based scaffold position of the first target residue
    qlen: int
    t_vend: int
    t_jstart: int
    t_vjend: int

    @property
    def columns(self) -> int:
        return min(len(self.qaln), len(self.taln))


def gapped_rows(
    rng: random.Random, target: str, gap_rate: float = 0.02, mismatch_rate: float = 0.05
) -> tuple[str, str]:
    """Align a mutated copy of `target` against it: indel runs of 1 to 3 columns that
    make about `gap_rate` of the columns gaps in each row, and substitutions at
    `mismatch_rate` of the aligned columns."""
    run_start = gap_rate / 2.0  # mean run length 2
    q: list[str] = []
    t: list[str] = []
    i = 0
    n = len(target)
    while i < n:
        u = rng.random()
        if u < run_start:  # deletion in the query
            for _ in range(min(rng.randint(1, 3), n - i)):
                q.append("-")
                t.append(target[i])
                i += 1
        elif u < 2 * run_start:  # insertion in the query
            for _ in range(rng.randint(1, 3)):
                q.append(rng.choice(BASES))
                t.append("-")
        else:
            b = target[i]
            q.append(mutate(rng, b) if rng.random() < mismatch_rate else b)
            t.append(b)
            i += 1
    return "".join(q), "".join(t)


def alignment_pair(rng: random.Random, scale: int = 1) -> AlignmentPair:
    """Query against a V-J-C scaffold; scale multiplies the scaffold and its boundaries."""
    scaffold = random_seq(rng, SCAFFOLD_LEN * scale)
    qaln, taln = gapped_rows(rng, scaffold)
    qres = len(qaln) - qaln.count("-")
    lead, trail = 4, 6  # query bases outside the alignment: soft clips
    return AlignmentPair(
        qaln=qaln,
        taln=taln,
        qstart=lead + 1,
        tstart=1,
        qlen=lead + qres + trail,
        t_vend=V_END * scale,
        t_jstart=J_START * scale,
        t_vjend=VJ_END * scale,
    )


# FR1, CDR1, FR2, CDR2, FR3, CDR3 (reaching into J) and FR4 of a heavy chain, 1-based.
REGIONS_1 = [(1, 78), (79, 114), (115, 165), (166, 195), (196, 312), (313, 336), (337, 350)]


def regions(scale: int = 1) -> tuple[list[int], list[int]]:
    starts = [(s - 1) * scale + 1 for s, _ in REGIONS_1]
    ends = [e * scale for _, e in REGIONS_1]
    return starts, ends


def d_germlines(rng: random.Random) -> list[str]:
    """One D germline of every length from 17 to 31 nt."""
    return [random_seq(rng, n) for n in range(17, 32)]


def d_interior(rng: random.Random, d: str, scale: int = 1) -> str:
    """A 40-nt query interior holding a trimmed, mutated copy of `d`; at scale k, k such
    interiors in a row, so that the mix of matching and random letters stays the same."""
    parts = []
    for _ in range(scale):
        core = d[3:-2]
        core = "".join(mutate(rng, b) if rng.random() < 0.05 else b for b in core)
        left = (40 - len(core)) // 2
        parts.append(random_seq(rng, left) + core + random_seq(rng, 40 - left - len(core)))
    return "".join(parts)


@dataclass
class Reads:
    qalns: list[str]
    talns: list[str]
    qstarts: list[int]
    tstarts: list[int]
    offsets: list[int]
    contig: str

    def args(self) -> tuple:
        return (self.qalns, self.talns, self.qstarts, self.tstarts, self.offsets, self.contig)


def reads_over_scaffold(
    rng: random.Random, nreads: int = 20, read_cols: int = 150, scaffold_len: int = 500
) -> Reads:
    """Reads cut from one contig-to-scaffold alignment, spread evenly so that the first
    starts at the first column, the last ends at the last, and neighbours overlap."""
    scaffold = random_seq(rng, scaffold_len)
    qrow, trow = gapped_rows(rng, scaffold)
    contig = qrow.replace("-", "")
    ncols = len(qrow)
    # Letters of each row before every column.
    qbefore = [0] * (ncols + 1)
    tbefore = [0] * (ncols + 1)
    for k in range(ncols):
        qbefore[k + 1] = qbefore[k] + (qrow[k] != "-")
        tbefore[k + 1] = tbefore[k] + (trow[k] != "-")
    qalns, talns, qstarts, tstarts, offsets = [], [], [], [], []
    span = ncols - read_cols
    for i in range(nreads):
        a = round(i * span / max(nreads - 1, 1))
        b = a + read_cols
        q = qrow[a:b]
        # A sequencing error now and then: the stitched row reads the contig, not the read.
        q = "".join(mutate(rng, c) if c != "-" and rng.random() < 0.01 else c for c in q)
        qalns.append(q)
        talns.append(trow[a:b])
        qstarts.append(1)
        tstarts.append(tbefore[a] + 1)
        offsets.append(qbefore[a])
    return Reads(qalns, talns, qstarts, tstarts, offsets, contig)


# --------------------------------------------------------------------------
# AIRR-like records
# --------------------------------------------------------------------------

COLUMNS = [
    "sequence_id", "sequence", "rev_comp", "productive", "vj_in_frame", "stop_codon",
    "locus", "v_call", "d_call", "j_call", "sequence_alignment", "germline_alignment",
    "junction", "junction_aa", "v_cigar", "d_cigar", "j_cigar", "v_score", "v_identity",
    "v_support", "d_score", "j_score", "v_sequence_start", "v_sequence_end",
    "v_germline_start", "j_sequence_start", "junction_length", "duplicate_count",
    "cdr3", "complete_vdj",
]  # fmt: skip

_V_GENES = [f"IGHV{f}-{n}*0{a}" for f in (1, 3, 4) for n in (2, 18, 23, 33, 46) for a in (1, 2)]
_D_GENES = [f"IGHD{f}-{n}*01" for f in (1, 2, 3, 6) for n in (1, 7, 10, 13)]
_J_GENES = [f"IGHJ{n}*02" for n in range(1, 7)]


def airr_records(rng: random.Random, n: int = 10_000) -> list[dict]:
    """n records of the 30 columns above: str, int, float, bool, None and missing keys."""
    pool = random_seq(rng, 200_000)
    aa = "ACDEFGHIKLMNPQRSTVWY"

    def window(k: int) -> str:
        a = rng.randrange(len(pool) - k)
        return pool[a : a + k]  # a new str object every time, like parsed input

    records = []
    for i in range(n):
        slen = rng.randint(430, 470)
        jlen = 3 * rng.randint(10, 25)
        rec = {
            "sequence_id": f"read{i:07d}|sample=S{rng.randint(1, 24)}",
            "sequence": window(slen),
            "rev_comp": rng.random() < 0.5,
            "productive": rng.random() < 0.85,
            "vj_in_frame": rng.random() < 0.9,
            "stop_codon": rng.random() < 0.05,
            "locus": "IGH",
            "v_call": ",".join(rng.sample(_V_GENES, rng.randint(1, 2))),
            "d_call": rng.choice(_D_GENES) if rng.random() < 0.8 else None,
            "j_call": rng.choice(_J_GENES),
            "sequence_alignment": window(slen + rng.randint(0, 12)),
            "germline_alignment": window(slen + rng.randint(0, 12)),
            "junction": window(jlen),
            "junction_aa": "".join(rng.choices(aa, k=jlen // 3)),
            "v_cigar": f"{rng.randint(0, 30)}S{rng.randint(280, 296)}M{rng.randint(100, 160)}S",
            "d_cigar": f"{rng.randint(300, 330)}S{rng.randint(8, 25)}M{rng.randint(90, 120)}S",
            "j_cigar": f"{rng.randint(320, 350)}S{rng.randint(40, 50)}M",
            "v_score": round(rng.uniform(250, 480), 1),
            "v_identity": rng.uniform(0.8, 1.0),
            "v_support": 10.0 ** -rng.uniform(60, 140),
            "d_score": round(rng.uniform(10, 40), 2) if rng.random() < 0.8 else None,
            "j_score": round(rng.uniform(60, 100), 1),
            "v_sequence_start": rng.randint(1, 30),
            "v_sequence_end": rng.randint(280, 300),
            "v_germline_start": 1,
            "j_sequence_start": rng.randint(320, 350),
            "junction_length": jlen,
            "cdr3": window(jlen - 6),
        }
        if rng.random() < 0.7:  # missing in the rest
            rec["duplicate_count"] = rng.randint(1, 5000)
        if rng.random() < 0.5:
            rec["complete_vdj"] = rng.random() < 0.5
        records.append(rec)
    return records


def d_pair(rng: random.Random, d_len: int, interior_len: int) -> tuple[str, str]:
    """(interior, D germline): a random D of d_len nt and an interior_len-nt interior
    holding a trimmed, mutated copy of it (cut to fit) at a random place."""
    d = random_seq(rng, d_len)
    core = "".join(mutate(rng, b) if rng.random() < 0.05 else b for b in d[3:-2])[:interior_len]
    left = rng.randrange(interior_len - len(core) + 1)
    return random_seq(rng, left) + core + random_seq(rng, interior_len - left - len(core)), d


# Float columns of an annotation, by the kind of value each holds.
FLOAT_COLUMNS = {
    "v_score": "score",
    "d_score": "score",
    "j_score": "score",
    "v_identity": "fraction",
    "d_identity": "fraction",
    "j_identity": "fraction",
    "v_support": "evalue",
    "d_support": "evalue",
    "j_support": "evalue",
    "junction_length": "whole",
}


def float_records(rng: random.Random, n: int) -> list[dict]:
    """n records of float values only, as an annotation writes them: one-decimal
    scores, full-precision fractions, tiny e-values and whole numbers."""
    kinds = {
        "score": lambda: round(rng.uniform(10, 480), 1),
        "fraction": lambda: rng.uniform(0.7, 1.0),
        "evalue": lambda: 10.0 ** -rng.uniform(5, 140),
        "whole": lambda: float(rng.randint(0, 600)),
    }
    return [{c: kinds[k]() for c, k in FLOAT_COLUMNS.items()} for _ in range(n)]
