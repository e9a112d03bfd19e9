"""The reads path: aligner traps, calls and ties, strands, partial and mixed-locus reads,
and the command end to end (read back by the airr library with validation)."""

from __future__ import annotations

import csv
import dataclasses
import gzip
import random
import re
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Any

import pytest
from airr.io import RearrangementReader

import _markup
from testkit import readalign as reference
from testkit import rules
from testkit import scaffolds as reference_scaffolds
from testkit.germline_queries import Built, Completer, name_parts
from testkit.germline_sets import alleles, write_all_human, write_germline
from testkit.hits import native_hits
from testkit.kernels import on_both_kernel_sets, processor_kernels
from testkit.native_aligner import ReadAligner
from testkit.queryrow import query_fields
from testkit.simulate import Simulator
from velm_markup import _reads, _rows
from velm_markup.annotate import shipped
from velm_markup.audit import AuditJob
from velm_markup.germline import Germline, Group, load_germline
from velm_markup.inputs import Chunk
from velm_markup.readalign import library_path, query_rows
from velm_markup.reads import (
    ALIGN_COLUMNS,
    EXTRA_COLUMNS,
    READS_COLUMNS,
    GermlineQueriesJob,
    ReadsJob,
    _reason,
)

LOCI = ("IGH", "IGL", "TRB")


@pytest.fixture(scope="module")
def sets(tmp_path_factory: pytest.TempPathFactory) -> list[str]:
    paths = write_germline(tmp_path_factory.mktemp("g"), "human", LOCI)
    return [str(p) for p in paths.values()]


@pytest.fixture(scope="module")
def germline(sets: list[str]) -> Germline:
    return load_germline(sets)


def rearrange(g: Germline, v: str, j: str, rng: random.Random, lead: int = 12) -> dict[str, Any]:
    """A read from V, a D of its locus and J, in frame; its junction is known."""
    vg, jg = g.by_name[v], g.by_name[j]
    assert vg.cys is not None and jg.motif is not None
    ds = [d for d in g.by_segment["D"] if d.locus == vg.locus]
    d = rng.choice(ds).sequence[1:-1] if ds else ""
    vpart, jpart = vg.sequence[:-2], jg.sequence[2:]
    np1 = "".join(rng.choice("ACG") for _ in range(4))
    middle = np1 + d
    # pad np2 so that the J's W/F codon falls in the V's frame
    pad = (-(len(vpart) + len(middle) + jg.motif - 2)) % 3
    middle += "GGC"[:pad]
    body = vpart + middle + jpart
    w = len(vpart) + len(middle) + jg.motif - 2
    leader = "".join(rng.choice("ACGT") for _ in range(lead))
    return {"seq": leader + body, "junction": body[vg.cys : w + 3], "locus": vg.locus}


def annotate(germline: Germline, seqs: list[str]) -> list[dict[str, str]]:
    job = ReadsJob(germline)
    lines = [x for i, s in enumerate(seqs) for x in (f">r{i}", s)]
    result = job.process(Chunk(1, lines))
    assert result.failures == [] and result.text is not None
    return [dict(zip(READS_COLUMNS, t.split("\t"), strict=True)) for t in result.text.splitlines()]


def native(v: list[str], j: list[str] = [], c: list[str] = []) -> _reads.ReadAligner:  # noqa: B006
    """A native aligner over bare sequences, every group on one locus."""
    return _reads.ReadAligner(
        library_path(), v=v, v_loci=[0] * len(v), j=j, j_loci=[0] * len(j), c=c, c_loci=[0] * len(c)
    )


@pytest.mark.parametrize(
    ("query", "ref", "qbeg", "tbeg"),
    [
        ("ACGTACGTTTGCA", "GGGACGTACGTTTGCA", 0, 3),  # hit at query index 0: a spurious 3D
        ("TTTACGTACGTTTGCA", "ACGTACGTTTGCA", 3, 0),  # hit at reference index 0: a spurious 3I
        ("ACGTACGTTTGCA", "ACGTACGTTTGCA", 0, 0),
        ("CCACGTACGTTTGCA", "GGACGTACGTTTGCAGG", 2, 2),
    ],
)
def test_parasail_leading_gap_trap(query: str, ref: str, qbeg: int, tbeg: int) -> None:
    for trace in (native([ref]).local_trace(query, ref), reference.local_trace(query, ref)):
        t = trace if isinstance(trace, tuple) else (0, trace.qbeg, trace.qend, trace.tbeg)
        qb, qe, tb = t[1], t[2], t[3]
        assert (qb, tb) == (qbeg, tbeg)
        assert query[qb:qe] == ref[tb : tb + qe - qb]
    assert native([ref]).local_trace(query, ref).cigar == "13M"


@pytest.mark.parametrize("length", [40, 128, 200])
def test_best_scores_past_the_narrow_range(length: int) -> None:
    """J and C are scored with 8 bits first: past 254 they saturate, and a saturated score
    must not tie a one-mismatch neighbour with the exact match."""
    rng = random.Random(length)
    v = "".join(rng.choice("ACGT") for _ in range(120))
    tail = "".join(rng.choice("ACGT") for _ in range(300))
    exact = tail[20 : 20 + length]
    mid = length // 2
    other = exact[:mid] + ("A" if exact[mid] != "A" else "C") + exact[mid + 1 :]
    hit = native([v], j=[other, exact]).align(v + tail).j
    assert hit is not None
    assert (hit.groups, hit.score) == ([1], 2 * length)
    assert (hit.qbeg, hit.qend, hit.qrow) == (140, 140 + length, exact)


@pytest.mark.parametrize(
    ("pieces", "score", "called"),
    [
        ([(10, 22)], 24, True),  # twelve matches: the least J score called
        ([(10, 17), (18, 24)], 23, False),  # 7 matches, a mismatch, 6: one below it
        ([(10, 16), (17, 24)], 23, False),
    ],
)
def test_a_j_scoring_below_the_least_score_is_not_called(
    pieces: list[tuple[int, int]], score: int, called: bool
) -> None:
    rng = random.Random(score)
    v = "".join(rng.choice("ACGT") for _ in range(120))
    j = "".join(rng.choice("ACGT") for _ in range(40))

    def other(base: str) -> str:
        return "A" if base != "A" else "C"

    # the J's bases between the pieces, and those beside them, differ from the J's
    piece = j[pieces[0][0] : pieces[-1][1]]
    for _, end in pieces[:-1]:
        at = end - pieces[0][0]
        piece = piece[:at] + other(j[end]) + piece[at + 1 :]
    rest = other(j[pieces[0][0] - 1]) + piece + other(j[pieces[-1][1]])
    assert reference.local_trace(rest, j)[0] == score  # the case is what it claims
    read = v + rest
    for js in ([j], [j, j[:-1]]):  # alone, and beside a group it would tie
        germline = Germline(
            [Group(["IGHV1-1*01"], "IGH", "V", v)]
            + [Group([f"IGHJ{i}*01"], "IGH", "J", s) for i, s in enumerate(js, 1)],
            [],
        )
        ours = native([v], j=js).align(read).j
        theirs = reference.ReadAligner(germline).align(read).j
        assert (ours is not None, theirs is not None) == (called, called)
        if ours is not None and theirs is not None:
            assert ours.score == theirs.score == score


def test_scores_past_the_16_bit_range_on_very_long_reads() -> None:
    """parasail's 16-bit kernels saturate on a query of about 2^18 bases (a contig, a
    genomic stretch) and report a score of 0: such scores and traces are taken again
    with 32 bits, not lost."""
    rng = random.Random(3)
    v = "".join(rng.choice("ACGT") for _ in range(120))
    j = "".join(rng.choice("ACGT") for _ in range(40))
    junk = "".join(rng.choice("ACGT") for _ in range(1 << 18))
    aligner = native([v], j=[j])
    trace = aligner.local_trace(junk + j, j)
    assert (trace.score, trace.qbeg, trace.qend) == (80, 1 << 18, (1 << 18) + 40)
    assert reference.local_trace(junk + j, j)[:3] == (80, 1 << 18, (1 << 18) + 40)
    hit = aligner.align(v + junk + j).j  # the J scored on the read past the V
    assert hit is not None and (hit.score, hit.qbeg) == (80, 120 + (1 << 18))


def test_tracebacks_past_the_bound_are_taken_on_the_hit_alone() -> None:
    """A traceback that would take more cells than the bound on the stretch the score-only
    pass gives (a long allele, a long read) is taken on the hit's own stretch, found by a
    reverse pass: the same hit; one past the bound even there refuses the read."""
    rng = random.Random(12)

    def bases(n: int) -> str:
        return "".join(rng.choices("ACGT", k=n))

    # a J of 4,000 bases (a J is aligned whole, where a C is cut to the read's reach)
    v, j = bases(300), bases(4000)
    assert 1000 * 1000 <= _reads.ReadAligner.TRACE_CELLS < 3000 * 4000
    aligner = native([v], j=[j])
    # past the V, 2,120 bases, then the J's last 1,000: the stretch that ends at the hit
    # and may hold it is 3,120 x 4,000 cells, the read past the V the same
    read = v + bases(2120) + j[3000:]
    hit = aligner.align(read).j
    assert hit is not None and hit.tend == 4000 and hit.tbeg <= 3000
    found = (hit.score, hit.qbeg - 300, hit.qend - 300, hit.tbeg, hit.tend)
    assert found == reference.local_trace(read[300:], j)[:5]  # the whole traceback's
    assert hit.qrow == read[hit.qbeg : hit.qend] and hit.trow == j[hit.tbeg :]
    with pytest.raises(_reads.TraceTooLarge, match="an alignment too large to trace: 4000"):
        aligner.align(v + bases(20) + j)


@pytest.mark.parametrize(("stretch", "mismatch", "called"), [(32, True, False), (30, False, True)])
def test_a_v_below_the_least_score_is_not_called(
    stretch: int, mismatch: bool, called: bool
) -> None:
    # Two V groups share a stretch; the read holds it with one mismatch (31 matches: 59)
    # or 30 exact bases (60), between flanks that differ from both groups at every base.
    rng = random.Random(5)
    shared = "".join(rng.choice("ACGT") for _ in range(stretch))
    left = ["".join(rng.choice("ACGT") for _ in range(40)) for _ in range(2)]
    right = ["".join(rng.choice("ACGT") for _ in range(40)) for _ in range(2)]
    v = [left[i] + shared + right[i] for i in range(2)]

    def unlike(*seqs: str) -> str:
        return "".join(next(b for b in "ACGT" if b not in col) for col in zip(*seqs, strict=True))

    middle = shared
    if mismatch:
        middle = shared[:15] + unlike(shared[15]) + shared[16:]
    read = unlike(*left) + middle + unlike(*right)
    hit = native(v).align(read).v
    assert (hit is not None) == called
    if hit is not None:
        assert hit.score == 60 and sorted(hit.groups) == [0, 1]


@pytest.mark.parametrize("rates", [(0.0, 0.05, 0.1, 0.2), (0.25, 0.3, 0.35)])
def test_native_aligner_matches_the_reference(germline: Germline, rates: tuple[float, ...]) -> None:
    """The native aligner makes the reference's calls: the same strand, groups, ties,
    positions and rows, on reads of every kind (mutated, with indels and errors, partial,
    flanked, both strands, with IUPAC letters); on much mutated reads, J laid ungapped
    among them."""
    sim = Simulator(alleles("human", LOCI))
    rng = random.Random(11)
    reads = []
    for i in range(300):
        r = sim.read(
            rng,
            f"r{i}",
            mutation_rate=rng.choice(rates),
            indel_rate=0.01,
            error_rate=0.005,
            partial5_fraction=0.2,
            partial3_fraction=0.2,
            flank5=20,
            flank3=40,
        ).sequence
        if i % 10 == 0:
            at = rng.randrange(len(r))
            r = r[:at] + rng.choice("NRYKMSWBDHV") + r[at + 1 :]
        reads.append(r)
    reads += ["", "ACGT", "N" * 200]

    def key(h: Any) -> tuple[object, ...]:
        def hit(x: Any) -> object:
            if x is None:
                return None
            return (
                [id(g) for g in x.groups],
                x.score,
                x.qbeg,
                x.qend,
                x.tbeg,
                x.tend,
                x.qrow,
                x.trow,
            )

        return (h.rev_comp, h.seq, h.locus, hit(h.v), hit(h.j), hit(h.c))

    ours, theirs = ReadAligner(germline), reference.ReadAligner(germline)
    found = [native_hits(ours, r) for r in reads]
    assert [key(h) for h in found] == [key(theirs.align(r)) for r in reads]
    assert sum(h.v is not None and h.j is not None for h in found) > (
        200 if rates[0] < 0.25 else 100
    )
    placed = sum(h.j is not None and h.j.score < reference.J_MIN_SCORE for h in found)
    assert placed > 5 or rates[0] < 0.25
    assert ours.library_seconds > 0


def test_the_aligner_runs_on_the_kernels_it_is_told() -> None:
    # The aligner holds its own copy of the byte kernels (the reverse complement): the
    # vector ones where the processor has them, the plain ones under MARKUP_SCALAR.
    script = (
        f"import sys; sys.path.insert(0, {str(Path(__file__).parents[1])!r})\n"
        "from velm_markup import _reads\n"
        "from velm_markup.annotate import shipped\n"
        "from velm_markup.germline import load_germline\n"
        "from testkit.native_aligner import ReadAligner\n"
        "aligner = ReadAligner(load_germline([shipped('example_germline.fasta')]))\n"
        "lines = open(shipped('example_reads.fasta')).read().split()[1::2]\n"
        "found = [aligner.native.align(s) for s in lines]\n"
        "print(_reads.KERNELS, sum(h.rev_comp for h in found),"
        " hash(tuple(h.sequence for h in found)))\n"
    )
    runs = [out.split() for out in on_both_kernel_sets(script)]
    assert runs[0][0] == "scalar"
    assert runs[1][0] == processor_kernels()
    assert runs[0][1:] == runs[1][1:] and int(runs[0][1]) > 0


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda: native(["ACGT"]).align("acgt"), ValueError, "outside"),
        (lambda: native(["ACGT"]).align("ACGU"), ValueError, "outside"),
        (lambda: native(["ACGT"]).align("ACGÅ"), ValueError, "outside"),
        (lambda: native(["ACGT"]).local_trace("AC-T", "ACGT"), ValueError, "outside"),
        (lambda: native(["ACGT"]).align("AC\udb00"), TypeError, "incompatible"),  # no UTF-8
        (lambda: native([""]), ValueError, "without sequence"),
        (lambda: native(["AC.GT"]), ValueError, "outside"),
        (
            lambda: _reads.ReadAligner(
                library_path(), v=["ACGT"], v_loci=[], j=[], j_loci=[], c=[], c_loci=[]
            ),
            ValueError,
            "one locus per sequence",
        ),
        (
            lambda: _reads.ReadAligner(
                "/nonexistent/libparasail.so", v=[], v_loci=[], j=[], j_loci=[], c=[], c_loci=[]
            ),
            RuntimeError,
            "cannot open",
        ),
    ],
)
def test_native_aligner_refuses_what_it_cannot_align(
    call: Any, error: type[Exception], message: str
) -> None:
    with pytest.raises(error, match=message):
        call()


def test_native_rows_refuse_what_does_not_fit() -> None:
    """Values no germline set gives are refused or make no scaffold, never a crash."""
    v = "ACGTTGCA" * 40

    def rows(phase: int = 0) -> _reads.QueryRows:
        info = _reads.GroupInfo(sequence=v, call="IGHV1-1*01", locus="IGH", phase=phase)
        return _reads.QueryRows(v=[info], j=[], c=[])

    def scaffold(r: _reads.QueryRows, **changed: Any) -> Any:
        parts = dict(name="s", v_call="IGHV1-1*01", j_call="", c_call="", v=0, v_end=300)
        parts.update(np=0, j=None, j_start=1, c=None)
        return r.scaffold(**{**parts, **changed})

    assert scaffold(rows()) is not None
    for phase in (-5, 3, 1 << 30):  # a pad of N bases no codon position gives
        with pytest.raises(ValueError, match="phase"):
            rows(phase)
    for changed in ({"v": 1}, {"j": 0}, {"c": 7}, {"v_end": 0}, {"v_end": 10**6}, {"np": -1}):
        assert scaffold(rows(), **changed) is None
    # an aligner over more groups than the rows know: refused, not read past the end
    aligner = native([v, "TTGACCA" * 40])
    with pytest.raises(IndexError):
        rows().aligned_row(aligner, "TTGACCA" * 40)


def test_native_aligner_without_hits() -> None:
    aligner = native(["ACGTACGTTTGCAACGTACGTTTGCA"])
    for read in ("", "A", "TTTTTTTTTTTTTTTTTT"):
        found = aligner.align(read)
        assert (found.v, found.j, found.c, found.sequence) == (None, None, None, read)


def test_v_with_an_indel_beats_a_gapless_rival() -> None:
    """A read with a codon deleted from its V: on any one diagonal its allele matches
    only half the read, while a rival that holds the deletion but four mismatches lines
    up whole. Aligned with the gap, the read's own allele scores best, so the ungapped
    ranking must join the two diagonals to keep it among the aligned candidates."""
    rng = random.Random(5)
    own = "".join(rng.choice("ACGT") for _ in range(300))
    read = own[:150] + own[153:]
    rival = list(read)
    for at in (200, 203, 206, 209):
        rival[at] = "A" if rival[at] != "A" else "C"
    flank = "".join(rng.choice("ACGT") for _ in range(60))
    hit = native([own, "".join(rival)]).align(flank + read + flank).v
    assert hit is not None
    assert (hit.groups, hit.score) == ([0], 2 * 297 - 12 - 2 * 2)
    assert "-" * 3 in hit.trow or "-" * 3 in hit.qrow


def test_a_rival_below_the_close_margin_is_aligned_when_gaps_lift_the_first() -> None:
    """A read with two codons deleted from its V: the ungapped score (at most one gap)
    models one of them, so the first candidate's alignment scores above it. A rival one
    substitution lower on that ungapped score, but whose letters the read carries past
    the second deletion, aligns best: it must be aligned, not left out by the close
    margin that holds only where the first's score is its ungapped one."""
    rng = random.Random(2)
    own = "".join(rng.choice("ACGT") for _ in range(300))
    rival = list(own)
    read = list(own[:105] + own[108:163] + own[166:])
    for at, carried in ((232, False), (152, True), (157, True)):
        rival[at] = rng.choice([b for b in "ACGT" if b != own[at]])
        if carried:
            read[at - 3] = rival[at]
    flank = "".join(rng.choice("ACGT") for _ in range(40))
    seq = flank + "".join(read) + flank
    groups = [own, "".join(rival)]
    twin = reference.ReadAligner(
        Germline([Group([f"IGHV{i}-1*01"], "IGH", "V", s) for i, s in enumerate(groups)], [])
    )
    chains = [twin.chain(seq, i)[0] for i in (0, 1)]
    assert chains[0] - 10 <= chains[1] < chains[0] - reference.CLOSE_MARGIN
    hit = native(groups).align(seq).v
    assert hit is not None
    assert hit.groups == [1]
    assert hit.score > 2 * len(read) - 2 * (12 + 2 * 2) - 5 * 3


def test_calls_ties_and_strands(germline: Germline) -> None:
    rng = random.Random(1)
    cases = [
        ("IGHV3-23*01", "IGHJ4*02"),
        ("IGHV1-69*01", "IGHJ6*02"),
        ("TRBV20-1*01", "TRBJ2-7*01"),
    ]
    reads = [rearrange(germline, v, j, rng) for v, j in cases]
    seqs = [r["seq"] for r in reads] + [_markup.reverse_complement(r["seq"]) for r in reads]
    rows = annotate(germline, seqs)
    for row, (v, j), truth in zip(rows, cases * 2, reads * 2, strict=True):
        assert v in row["v_call"].split(",") and j in row["j_call"].split(",")
        assert row["junction"] == truth["junction"]
        assert row["locus"] == truth["locus"]
        assert row["vj_in_frame"] == "T"
        assert row["productive"] == ("F" if "*" in row["junction_aa"] else "T")
    assert [r["rev_comp"] for r in rows] == ["F"] * 3 + ["T"] * 3
    # identical sequences: both names, on both strands
    assert rows[0]["v_call"].split(",")[:2] == ["IGHV3-23*01", "IGHV3-23D*01"]
    assert rows[3]["v_call"] == rows[0]["v_call"]
    # the J's CIGAR and positions count from the allele's first base
    skip = rows[0]["j_cigar"].split("S")[1].split("N")[0]
    assert int(skip) + 1 == int(rows[0]["j_germline_start"]) >= 2
    # IMGT gaps in both alignment rows, at the same columns
    assert "..." in rows[0]["germline_alignment"]
    assert [i for i, c in enumerate(rows[0]["germline_alignment"]) if c == "."] == [
        i for i, c in enumerate(rows[0]["sequence_alignment"]) if c == "."
    ]


def test_reads_that_do_not_fit(germline: Germline) -> None:
    rng = random.Random(2)
    full = rearrange(germline, "IGHV1-2*02", "IGHJ4*02", rng)["seq"]
    v = germline.by_name["IGHV1-2*02"]
    assert v.cys is not None
    no_j = full[: 12 + v.cys + 20]
    no_cdr3 = full[: 12 + v.cys - 30]
    junk = "".join(random.Random(3).choice("ACGT") for _ in range(300))
    at = 12 + len(v.sequence) + 1  # one more base between V and J: out of frame
    shifted = full[:at] + "A" + full[at:]
    rows = annotate(germline, [no_j, no_cdr3, junk, shifted])
    assert rows[3]["j_call"].startswith("IGHJ4") and len(rows[3]["junction"]) % 3 == 1
    assert (rows[3]["vj_in_frame"], rows[3]["productive"]) == ("F", "F")
    for row in rows[:3]:
        assert row["productive"] == "F" and row["junction"] == "" and row["j_call"] == ""
    assert rows[0]["v_call"].startswith("IGHV1-2*02") and rows[0]["v_cigar"]
    assert rows[1]["v_call"].startswith("IGHV1-2*02") and rows[1]["cdr3"] == ""
    assert (rows[2]["v_call"], rows[2]["v_cigar"], rows[2]["locus"]) == ("", "", "")


def velm(*args: object, **kw: Any) -> subprocess.CompletedProcess[str]:
    cmd = [sys.executable, "-m", "velm_markup", *map(str, args)]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=300, **kw)


@pytest.mark.command
def test_command_end_to_end(tmp_path: Path, sets: list[str], germline: Germline) -> None:
    rng = random.Random(4)
    cases = [("IGHV3-23*01", "IGHJ4*02"), ("TRBV20-1*01", "TRBJ2-7*01")] * 30
    reads = [rearrange(germline, v, j, rng)["seq"] for v, j in cases]
    reads = [s if i % 2 else _markup.reverse_complement(s) for i, s in enumerate(reads)]
    fasta = tmp_path / "reads.fasta.gz"
    with gzip.open(fasta, "wt") as f:
        for i, s in enumerate(reads):
            f.write(f">r{i}\n{s[:100]}\n{s[100:]}\n")  # records over several lines
        f.write(">bad\nACGT*ACGT\n")
    out = tmp_path / "out.tsv"
    done = velm("annotate", fasta, "--germline", *sets, "-o", out, "--chunk-rows", 7, "-q")
    assert done.returncode == 1, done.stderr  # one record rejected
    failures = (tmp_path / "out.failures.tsv").read_text().splitlines()
    assert len(failures) == 2 and "\tbad\tnot a nucleotide sequence" in failures[1]
    with open(out) as fh:  # airr.read_rearrangement would leave the file open
        rows = list(RearrangementReader(fh, validate=True))
    assert [r["sequence_id"] for r in rows] == [f"r{i}" for i in range(len(reads))]
    assert {r["locus"] for r in rows} == {"IGH", "TRB"}
    assert all(r["vj_in_frame"] for r in rows)
    # the audit finds nothing in the rows to contradict
    report = tmp_path / "report.tsv"
    assert (
        velm("audit", out, "-o", tmp_path / "audited.tsv", "--report", report, "-q").returncode == 0
    )
    assert report.read_text().count("\n") == 1, report.read_text()
    # FASTQ on stdin, two worker processes: the same rows
    fastq = "".join(f"@r{i}\n{s}\n+\n{'I' * len(s)}\n" for i, s in enumerate(reads))
    out2 = tmp_path / "out2.tsv"
    done = velm(
        "annotate",
        "-",
        "--germline",
        *sets,
        "-o",
        out2,
        "--jobs",
        2,
        "--chunk-rows",
        8,
        "-q",
        input=fastq,
    )
    assert done.returncode == 0, done.stderr
    assert out2.read_text() == out.read_text()
    # align writes the QUERIES table; annotating it from the names gives the same rows
    queries = tmp_path / "queries.tsv"
    assert velm("align", fasta, "--germline", *sets, "-o", queries, "-q").returncode == 1
    out3 = tmp_path / "out3.tsv"
    done = velm("annotate", queries, "--germline", *sets, "-o", out3, "-q")
    assert done.returncode == 0, done.stderr
    assert out3.read_text() == out.read_text()


@pytest.mark.command
def test_shipped_example(tmp_path: Path) -> None:
    """The made-up set ships with a C allele and two V alleles of one sequence."""
    out = tmp_path / "example.tsv"
    done = velm("annotate", "--example-reads", "-o", out, "-q")
    assert done.returncode == 0, done.stderr
    with open(out) as fh:
        rows = list(RearrangementReader(fh, validate=True))
    assert len(rows) == 24
    assert any(r["v_call"] == "IGHV0-1*01,IGHV0-1D*01" for r in rows)
    with_c = [r for r in rows if r["c_call"]]
    assert with_c and all(r["c_call"] == "IGHG0*01" and r["c_cigar"] for r in with_c)
    assert sum(r["productive"] for r in rows) >= len(rows) // 2


@pytest.mark.command
@pytest.mark.parametrize(
    ("args", "status", "message"),
    [
        (["annotate", "{reads}"], 2, "need --germline"),
        (["annotate", "{table}", "{reads}", "--cluster", "local:1"], 2, "need --germline"),
        (["align", "{table}", "--germline", "{germline}"], 3, "not FASTA or FASTQ"),
        (["annotate", "{reads}", "--germline", "{table}"], 3, "before the first"),
        (
            ["align", "{reads}", "--germline", "{germline}", "--jobs", "2", "--cluster", "local:1"],
            2,
            "--jobs and --cluster cannot be used together",
        ),
        (
            ["annotate", "-", "--germline", "{germline}", "--cluster", "local:1"],
            2,
            "--cluster cannot read standard input",
        ),
        pytest.param(
            ["align", "{table}", "--germline", "{germline}", "--cluster", "local:1"],
            3,
            "q.tsv:1: not FASTA or FASTQ reads",
            marks=pytest.mark.slow,  # starts a cluster
        ),
    ],
)
def test_command_refusals(tmp_path: Path, args: list[str], status: int, message: str) -> None:
    reads = tmp_path / "r.fasta"
    reads.write_text(">r1\nACGT\n")
    table = tmp_path / "q.tsv"
    table.write_text("sequence_id\tsequence\nq1\tACGT\n")
    germline = tmp_path / "g.fasta"
    germline.write_text(">IGHV1-1*01\nACGTACGT\n")
    paths = {"reads": reads, "table": table, "germline": germline}
    done = velm(*(a.format(**paths) for a in args), "-o", tmp_path / "out.tsv")
    assert done.returncode == status and message in done.stderr, done.stderr
    assert not (tmp_path / "out.tsv").exists()


@pytest.mark.command
@pytest.mark.parametrize("squeeze", ["cat", "gzip -c"])
def test_named_pipe_inputs_are_read_once(tmp_path: Path, squeeze: str) -> None:
    """Telling reads from a table must not consume the start of a pipe (<(zcat ...))."""
    reads = tmp_path / "reads.fasta"
    shutil.copy(Path(shipped("example_reads.fasta")), reads)
    germline = shipped("example_germline.fasta")
    queries = shipped("queries.tsv")
    python = sys.executable
    aligned = tmp_path / "aligned.tsv"
    script = (
        f"{python} -m velm_markup annotate <({squeeze} {reads}) --germline {germline} -q "
        f"-o {tmp_path / 'a.tsv'} && "
        f"{python} -m velm_markup annotate <({squeeze} {queries}) --example -q "
        f"-o {tmp_path / 'q.tsv'} && "
        f"{python} -m velm_markup align {reads} --germline {germline} -q -o {aligned} && "
        # a table named after alleles, through a pipe: the same rows as the reads give
        f"{python} -m velm_markup annotate <({squeeze} {aligned}) --germline {germline} -q "
        f"-o {tmp_path / 'b.tsv'}"
    )
    done = subprocess.run(["bash", "-c", script], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "a.tsv").read_text().count("\n") == 1 + 24
    assert (tmp_path / "b.tsv").read_text() == (tmp_path / "a.tsv").read_text()
    assert (tmp_path / "q.tsv").read_text().count("\n") == Path(queries).read_text().count("\n")


def _other(base: str) -> str:
    return "C" if base != "C" else "A"


@pytest.mark.parametrize(
    ("cys", "w", "j_from", "reason"),
    [
        # the Cys codon mutated where the V alignment ends: found by its germline position
        ("TGC", "TGG", 5, ""),
        ("TCC", "TGG", 5, "cys_lost"),
        ("TGT", "TGG", 5, ""),
        ("CCCGAGTCC", "TGG", 5, "cys_lost"),  # and the two codons before it
        # the J's Trp codon mutated where the J alignment starts
        ("TGT", "AGG", "motif", "trp_phe_lost"),
        ("TGT", "ACG", "motif", "trp_phe_lost"),
        ("TGC", "AGG", "motif", "trp_phe_lost"),
    ],
)
def test_mutated_anchor_codons(
    germline: Germline, cys: str, w: str, j_from: int | str, reason: str
) -> None:
    v, j = germline.by_name["IGHV3-23*01"], germline.by_name["IGHJ4*02"]
    assert v.cys is not None and j.motif is not None
    start = j.motif if j_from == "motif" else int(j_from)
    middle = "CCCAGAGGGTATAGC" + j.sequence[start : j.motif]
    seq = v.sequence[: v.cys + 3 - len(cys)] + cys + middle + w + j.sequence[j.motif + 3 :]
    (row,) = annotate(germline, [seq])
    assert row["junction"] == cys[-3:] + middle + w
    assert row["fwr3"].endswith(cys)
    assert (row["productive"], row["productive_reason"]) == ("F" if reason else "T", reason)


def _mutated(seq: str, keep: int) -> str:
    """seq with all but every keep-th base changed."""
    return "".join(b if i % keep == 0 else _other(b) for i, b in enumerate(seq))


@pytest.mark.parametrize(
    ("v_far", "j_far", "keep", "placed"),
    [
        # half the bases mutated over 40 before the Cys codon's end (the V's local
        # alignment stops there) or over 16 past the W codon's start (the J's starts
        # after them): still the germline's, the junction follows from the anchors
        (40, 0, 2, True),
        (0, 16, 2, True),
        (40, 16, 2, True),
        (100, 0, 2, True),
        # three in four mutated: no longer like the germline, no junction made up
        (40, 0, 4, False),
        (0, 16, 4, False),
    ],
)
def test_anchors_far_past_a_much_mutated_stretch(
    germline: Germline, v_far: int, j_far: int, keep: int, placed: bool
) -> None:
    v, j = germline.by_name["IGHV3-23*01"], germline.by_name["IGHJ4*02"]
    assert v.cys is not None and j.motif is not None
    cut, w_end = v.cys + 3 - v_far, j.motif + j_far
    middle = "CCCAGAGGGTATAGC" + j.sequence[: j.motif]
    head = v.sequence[:cut] + _mutated(v.sequence[cut : v.cys + 3], keep)
    tail = _mutated(j.sequence[j.motif : w_end], keep) + j.sequence[w_end:]
    (row,) = annotate(germline, [head + middle + tail])
    assert row["v_call"] and "IGHJ4*02" in row["j_call"].split(",")
    if not placed:
        assert row["junction"] == ""
        return
    assert row["junction"] == (head + middle + tail)[v.cys : len(head) + len(middle) + 3]
    assert int(row["v_sequence_end"]) == v.cys + 3
    assert int(row["j_germline_start"]) <= j.motif + 1


@pytest.mark.parametrize(
    ("mutated_every", "j_bases", "expected"),
    [
        # one base in three changed over the whole J: no stretch scores 24, the whole J
        # does (32 of its bases 1-47 kept, 15 changed: 2 * 32 - 3 * 15)
        (3, 48, (1, 48, 19)),
        # the read ends 30 bases into it: 20 kept, 10 changed over them all; the best run
        # is bases 1-29 (20 kept, 9 changed)
        (3, 30, (1, 30, 13)),
        (3, 29, None),  # too few bases to tell a J from chance
        (2, 48, None),  # one in two changed: no more alike than chance
        (0, 48, None),  # random bases where the J would be
    ],
)
def test_a_much_mutated_j_is_laid_along_the_read(
    germline: Germline, mutated_every: int, j_bases: int, expected: tuple[int, int, int] | None
) -> None:
    names = ["IGHJ1*01", "IGHJ2*01", "IGHJ3*02", "IGHJ4*02", "IGHJ5*02", "IGHJ6*02"]
    v, js = germline.by_name["IGHV3-23*01"].sequence, [germline.by_name[n].sequence for n in names]
    j = js[3][:j_bases]
    if mutated_every:
        j = "".join(_other(b) if i % mutated_every == 0 else b for i, b in enumerate(j))
    else:
        j = "".join(random.Random(5).choice("ACGT") for _ in j)
    head = v + "CCCAGAGGGTATAGC"
    hits = native([v], js).align(head + j)
    assert hits.v is not None and hits.v.groups == [0] and hits.v.qend <= len(head)
    if expected is None:
        assert hits.j is None
        return
    assert hits.j is not None and hits.j.groups == [3]
    tbeg, tend, score = expected
    assert (hits.j.tbeg, hits.j.tend, hits.j.score) == expected
    assert (hits.j.qbeg, hits.j.qend) == (len(head) + tbeg, len(head) + tend)
    assert hits.j.qrow == j[tbeg:tend] and hits.j.trow == js[3][tbeg:tend]


def _edit(seq: str, at: int, bases: str) -> str:
    return seq[:at] + bases + seq[at + len(bases) :]


@pytest.mark.parametrize(
    ("change", "productive", "reasons", "complete"),
    [
        ("none", "T", "", "T"),
        ("silent Cys TGT>TGC", "T", "", "T"),
        ("Cys lost TGT>TCT", "F", "cys_lost", "T"),
        ("Trp lost TGG>AGG", "F", "trp_phe_lost", "T"),
        ("Trp to Phe TGG>TTC", "T", "", "T"),
        ("Trp to stop TGG>TGA", "F", "stop_codon,trp_phe_lost", "T"),
        ("stop before the V alignment", "F", "stop_codon", "T"),
        ("stop in the J", "F", "stop_codon", "T"),
        # the V's frame then reads the J's CTA CTT TGA
        ("one base more in the junction", "F", "out_of_frame,stop_codon", "T"),
        ("three bases more, one a stop", "F", "stop_codon", "T"),
        ("starts at the V's second codon", "T", "", "F"),
        ("ends one base short of the J", "T", "", "T"),
        ("ends two bases short of the J", "T", "", "F"),
        ("ends before the CDR3", "F", "no_junction", "F"),
    ],
)
def test_productive_and_its_reasons(
    germline: Germline, change: str, productive: str, reasons: str, complete: str
) -> None:
    """productive as AIRR users read it: an in-frame junction, no stop codon anywhere in
    the read's V(D)J (the 5' bases a local alignment leaves out among them), the Cys and
    Trp/Phe kept; complete_vdj: the read holds the V from its first codon to the J's last
    whole codon (IGHJ4*02: 48 bases, W at 15-17, its last whole codon at 45-47)."""
    v, j = germline.by_name["IGHV3-23*01"], germline.by_name["IGHJ4*02"]
    assert v.cys is not None and j.motif == 14 and len(j.sequence) == 48
    assert v.sequence[v.cys : v.cys + 3] == "TGT" and v.sequence[:3] == "GAG"
    # the W codon in the Cys's frame: 19 bases between them and 14 of the J before it
    vs, js, middle = v.sequence[: v.cys + 3], j.sequence, "CCCAGAGGGTATAGCGGTA"
    if change.startswith("silent"):
        vs = _edit(vs, v.cys, "TGC")
    elif change.startswith("Cys lost"):
        vs = _edit(vs, v.cys, "TCT")
    elif change.startswith(("Trp", "stop in")):
        codon = {"Trp lost": "AGG", "Trp to Phe": "TTC", "Trp to stop": "TGA"}
        js = _edit(js, 14, codon.get(change[: change.find(" TGG")], "TGA"))
        if change == "stop in the J":  # a codon of FWR4 past the W-G-Q-G motif
            js = _edit(j.sequence, 26, "TAA")
    elif change.startswith("stop before"):  # GAG>TAG at the V's first codon
        vs = _edit(vs, 0, "T")
    elif change == "one base more in the junction":
        middle += "A"
    elif change.startswith("three bases more"):  # in frame, after the junction's 6th codon
        middle = middle[:18] + "TGA" + middle[18:]
    seq = vs + middle + js
    if change.startswith("starts at"):
        seq = seq[3:]
    elif change.startswith("ends"):
        seq = {"one": seq[:-1], "two": seq[:-2]}.get(change.split()[1], vs[:-40])
    (row,) = annotate(germline, [seq])
    assert (row["productive"], row["productive_reason"]) == (productive, reasons)
    assert row["complete_vdj"] == complete
    if change.startswith("stop before"):
        # the stop lies outside the aligned part: the AIRR stop_codon says F all the same
        assert int(row["v_sequence_start"]) > 1 and row["stop_codon"] == "F"
    # and audit, which judges productive on the aligned part, finds nothing to contradict
    job = AuditJob()
    job.bind("reads", list(READS_COLUMNS))
    result = job.process(Chunk(2, ["\t".join(row[c] for c in READS_COLUMNS)]))
    assert result.failures == [] and result.report == []


@pytest.mark.parametrize(
    ("v", "j", "middle", "start"),
    [
        # partial 5' alleles: their first base is not a codon's first base
        ("IGLV2-8*03", "IGLJ2*01", "GG", 0),
        ("IGLV2-8*03", "IGLJ2*01", "GG", 30),
        ("IGLV2-14*04", "IGLJ2*01", "GG", 0),
        ("TRBV11-3*03", "TRBJ2-7*01", "GGGACAGG", 0),
    ],
)
def test_frame_of_partial_alleles(
    germline: Germline, v: str, j: str, middle: str, start: int
) -> None:
    vs, js = germline.by_name[v].sequence, germline.by_name[j].sequence
    seq = vs[start:] + middle + js
    # a substitution in the V numbered on the germline (audited below)
    at = start + 20
    seq = seq[: at - start] + _other(vs[at]) + seq[at - start + 1 :]
    (row,) = annotate(germline, [seq])
    frame = (len(vs[: germline.by_name[v].cys]) - (len(vs) - len(vs[start:]))) % 3
    assert "*" not in _markup.translate(seq[frame:])
    assert (row["stop_codon"], row["productive"], row["vj_in_frame"]) == ("F", "T", "T")
    # gapped rows start at the V's gapped position 1 (Change-O's reading); the CIGAR's
    # skip and the substitutions keep the ungapped positions
    assert row["v_germline_start"] == "1"
    assert row["v_mutations"] == f"{vs[at]}{at + 1}{_other(vs[at])}"
    assert row["v_cigar"].startswith(f"{start}N" if start else f"{len(vs) - start}M")


@pytest.mark.parametrize("shift", [1, -1])
def test_reads_through_a_v_whose_gaps_are_a_base_off(
    tmp_path: Path, germline: Germline, shift: int
) -> None:
    """A published V whose IMGT gaps sit a base off its Cys, for a base too many or too few
    in FWR2: reads of the gene without that fault get the junction the same allele gives
    without gaps, FWR3 up to the CDR3, and are productive (the read keeps its frame from
    the V's first base to the J)."""
    v, j = germline.by_name["IGHV3-23*01"], germline.by_name["IGHJ4*02"]
    assert v.gapped is not None and v.gapped[129:131].isalpha()
    bad = v.gapped[:130] + ("A" + v.gapped[130:] if shift > 0 else v.gapped[131:])
    (tmp_path / "gapped.fasta").write_text(f">IGHV3-99*01\n{bad}\n")
    (tmp_path / "plain.fasta").write_text(f">IGHV3-99*01\n{bad.replace('.', '')}\n")
    (tmp_path / "j.fasta").write_text(f">IGHJ4*02\n{j.sequence}\n")
    read = rearrange(germline, "IGHV3-23*01", "IGHJ4*02", random.Random(2))
    assert _markup.translate(read["junction"]) == "CAKNSITGTRYFDYW"  # no stop in the read
    gapped, plain = (
        annotate(load_germline([str(tmp_path / f), str(tmp_path / "j.fasta")]), [read["seq"]])[0]
        for f in ("gapped.fasta", "plain.fasta")
    )
    assert gapped["v_call"] == "IGHV3-99*01" and gapped["v_cigar"].count("I" if shift < 0 else "D")
    assert gapped["junction"] == plain["junction"] == read["junction"]
    assert (gapped["productive"], gapped["vj_in_frame"], gapped["stop_codon"]) == ("T", "T", "F")
    assert gapped["cdr3"] == read["junction"][3:-3]
    assert int(gapped["fwr3_end"]) + 1 == int(gapped["cdr3_start"])
    assert gapped["fwr3"].endswith(read["junction"][:3])


@pytest.mark.command
def test_audit_of_reads_that_start_inside_the_v(
    tmp_path: Path, sets: list[str], germline: Germline
) -> None:
    """Substitutions of a V whose alignment starts past germline position 1 are numbered on
    the germline, by annotate and by audit alike."""
    v, j = germline.by_name["IGHV3-23*01"], germline.by_name["IGHJ4*02"]
    lv, lj = germline.by_name["IGLV2-8*03"], germline.by_name["IGLJ2*01"]
    assert v.cys is not None
    # (read, germline bases before it, 0-based germline position of its substitution)
    reads = [
        (v.sequence[89 : v.cys] + "TGT" + "CCCAGAGGGTATAGC" + j.sequence[5:], 89, 165),
        (lv.sequence[30:] + "GG" + lj.sequence, 30, 60),
        # past the V's last IMGT gap: the padded rows alone place the germline start
        (v.sequence[200 : v.cys] + "TGT" + "CCCAGAGGGTATAGC" + j.sequence[5:], 200, 230),
    ]
    fasta = tmp_path / "r.fasta"
    with fasta.open("w") as f:
        for i, (seq, head, at) in enumerate(reads):
            k = at - head
            f.write(f">r{i}\n{seq[:k]}{_other(seq[k])}{seq[k + 1 :]}\n")
    out, report = tmp_path / "out.tsv", tmp_path / "report.tsv"
    assert velm("annotate", fasta, "--germline", *sets, "-o", out, "-q").returncode == 0
    with open(out) as fh:
        rows = list(RearrangementReader(fh))
    assert [r["v_mutations"].split(",")[0][1:-1] for r in rows] == ["166", "61", "231"]
    assert [r["v_cigar"].split("N")[0] for r in rows] == ["89", "30", "200"]
    done = velm("audit", out, "-o", tmp_path / "a.tsv", "--report", report, "-q")
    assert done.returncode == 0 and report.read_text().count("\n") == 1, report.read_text()


@pytest.mark.parametrize(
    ("cys_side", "w_side", "first"),
    [
        ("", "TGGGCC", "TGT"),  # one G of the J's TGGGG lost: the gap stays out of the W codon
        ("CTTGT", "", "TGT"),  # one T gained before the Cys codon: it stays out of the codon
        ("CTTGT", "TGGGCC", "TGT"),
        # two bases gained inside the Cys codon, where no shift keeps the score: the gap
        # is moved out all the same (5'), so that the junction starts with a whole codon
        ("CTTCGT", "", "CGT"),
    ],
)
def test_indels_beside_anchor_codons(
    germline: Germline, cys_side: str, w_side: str, first: str
) -> None:
    v, j = germline.by_name["IGHV3-23*01"], germline.by_name["IGHJ4*02"]
    assert v.cys is not None and j.motif is not None
    assert v.sequence[v.cys - 1 : v.cys + 3] == "CTGT"
    assert j.sequence[j.motif : j.motif + 7] == "TGGGGCC"
    head = v.sequence[: v.cys - 1] + (cys_side or "CTGT")
    tail = (w_side or "TGGGGCC") + j.sequence[j.motif + 7 :]
    middle = "GCGAAAGACCCAGAGGGTATAGC" + j.sequence[5 : j.motif]
    (row,) = annotate(germline, [head + middle + tail])
    assert row["junction"] == first + middle + "TGG"
    assert row["cdr3"] == middle  # the junction less its flanking codons
    assert row["productive"] == "F"  # a base lost or gained shifts a segment's frame


@pytest.mark.parametrize("v_bases", [100, 130, 150])
def test_imgt_gaps_only_in_the_v_part(germline: Germline, v_bases: int) -> None:
    """A read whose V ends before later IMGT gaps of its allele, then a J: no dot goes
    into the bases after the V (the dots number the V's positions only)."""
    v, j = germline.by_name["IGHV3-23*01"], germline.by_name["IGHJ4*02"]
    assert v.gapped is not None
    read = v.sequence[:v_bases] + "ATCGATCCTAGGACTTACGTAGCATCAGT" + j.sequence
    (row,) = annotate(germline, [read])
    v_end, j_end = int(row["v_sequence_end"]), int(row["j_sequence_end"])
    assert v_bases - 3 <= v_end <= v_bases + 2 and row["j_call"].startswith("IGHJ4")
    # the V's part: as many residues as the V alignment holds, and the gaps among them
    held = re.match(rf"(\.*[^.]){{{v_end}}}", v.gapped)
    assert held is not None and held.group().count(".") < v.gapped.count(".")
    aligned = row["sequence_alignment"]
    assert aligned[: held.end()].count(".") == held.group().count(".")
    assert "." not in aligned[held.end() :]
    assert aligned[held.end() :].replace("-", "") == read[v_end:j_end]


@pytest.mark.parametrize("gained", ["A", "G", "T", "AC"])
def test_cdr3_meets_fwr4_past_a_base_gained_before_the_w_codon(
    germline: Germline, gained: str
) -> None:
    """CDR3 is the junction less its anchor codons, and FWR4 starts at the W codon: bases
    gained right before it are CDR3's, however the J's alignment places the insertion."""
    v, j = germline.by_name["IGHV3-23*01"], germline.by_name["IGHJ4*02"]
    assert v.cys is not None and j.motif is not None
    middle = "GCGAAAGACCCAGAGGGTATAGC" + j.sequence[5 : j.motif] + gained
    read = v.sequence[: v.cys + 3] + middle + j.sequence[j.motif :]
    (row,) = annotate(germline, [read])
    assert (row["junction"], row["cdr3"]) == ("TGT" + middle + "TGG", middle)
    assert int(row["cdr3_end"]) + 1 == int(row["fwr4_start"])
    assert row["cdr3_aa"] == _markup.translate(middle)


@pytest.mark.parametrize(
    ("v", "j", "cut", "back"),
    [
        # short light-chain junctions: the V's germline runs on over the J's W/F codon
        ("IGLV2-14*01", "IGLJ2*01", 273, 0),
        ("IGLV2-14*01", "IGLJ2*01", 274, 2),
        ("IGLV2-14*01", "IGLJ2*01", 276, 0),
        ("IGLV2-14*01", "IGLJ2*01", 294, 0),
    ],
)
def test_v_gives_back_the_w_f_codon(
    germline: Germline, v: str, j: str, cut: int, back: int
) -> None:
    vg, jg = germline.by_name[v], germline.by_name[j]
    assert vg.cys is not None and jg.motif is not None
    seq = vg.sequence[:cut] + jg.sequence[jg.motif - back :]
    (row,) = annotate(germline, [seq])
    assert row["junction"] == seq[vg.cys : cut + back + 3]


@pytest.fixture(scope="module")
def human(tmp_path_factory: pytest.TempPathFactory) -> Germline:
    """Every human IG and TR locus, as a user with a mixed file loads it."""
    paths = write_all_human(tmp_path_factory.mktemp("human"))
    return load_germline([str(p) for p in paths.values()])


# Rows of the real files whose V call another tool made and ours does not share, each for
# a reason outside our aligner: the file's allele is missing from the set (IGHV4-59*08), or
# scores lower over the read than ours (IGHV4-59*06 against IGHV4-31*11).
REAL_V_DISAGREEMENTS = {
    "SRR765688.31439", "SRR765688.13678", "SRR765688.39627", "SRR765688.40959",
    "SRR765688.11345", "IVKNQEJ01AJ44V",
}  # fmt: skip


def test_real_files_sequences(human: Germline) -> None:
    """The sequences of real AIRR files written by other tools, annotated against every
    human locus: no record lost, every junction the file's, and the file's V gene among
    ours but where the file's allele is missing from the set or scores lower."""
    data = Path(__file__).parents[1] / "bench" / "data"  # whole files, with their licences
    rows = []
    for path in sorted(data.glob("*.tsv")):
        with path.open(newline="") as fh:
            rows += [r for r in csv.DictReader(fh, delimiter="\t") if r.get("sequence")]
    assert len(rows) > 100
    ours = annotate(human, [r["sequence"].upper() for r in rows])
    assert len(ours) == len(rows)
    disagree = set()
    for theirs, got in zip(rows, ours, strict=True):
        assert got["junction"] == theirs["junction"].upper(), theirs["sequence_id"]
        locus = got["locus"]

        def genes(calls: str, locus: str = locus) -> set[str]:
            # one file's TR calls are IG calls renamed: compare within our locus's names
            return {locus + c.split("*")[0][3:] for c in calls.split(",") if c}

        if not genes(theirs["v_call"]) & genes(got["v_call"]):
            disagree.add(theirs["sequence_id"])
    assert disagree == REAL_V_DISAGREEMENTS


@pytest.mark.parametrize(
    ("column", "value", "reason"),
    [
        ("tstart", "x", "tstart is not a positive integer: 'x'"),
        ("tstart", "", "tstart is not a positive integer: ''"),
        ("tstart", "-2", "tstart is not a positive integer: '-2'"),
        # with the scaffold's N pad added, 0 was a position and the row was written
        ("tstart", "0", "tstart 0 is out of range"),
        # a name of too few parts stopped the whole run
        ("scaffold", "TRBV11-3*03:280", "unknown scaffold 'TRBV11-3*03:280'"),
        ("scaffold", "TRBV11-3*03:280+x", "unknown scaffold 'TRBV11-3*03:280+x'"),
        # positions no allele has: past the V, a D region past 10,000 bases, before the J,
        # past 64 bits
        (
            "scaffold",
            "TRBV11-3*03:999+3+TRBJ2-7*01:1",
            "unknown scaffold 'TRBV11-3*03:999+3+TRBJ2-7*01:1'",
        ),
        (
            "scaffold",
            "TRBV11-3*03:280+10001+TRBJ2-7*01:1",
            "unknown scaffold 'TRBV11-3*03:280+10001+TRBJ2-7*01:1'",
        ),
        (
            "scaffold",
            "TRBV11-3*03:280+3+TRBJ2-7*01:0",
            "unknown scaffold 'TRBV11-3*03:280+3+TRBJ2-7*01:0'",
        ),
        ("scaffold", f"TRBV11-3*03:{2**64}+3", f"unknown scaffold 'TRBV11-3*03:{2**64}+3'"),
    ],
)
def test_an_align_table_with_a_field_that_names_nothing(
    germline: Germline, column: str, value: str, reason: str
) -> None:
    # An align table annotated again: a row whose tstart is not a position, or whose
    # scaffold name makes no scaffold, is refused with the annotate job's words, the
    # others are written as from the reads.
    rng = random.Random(5)
    v = "TRBV11-3*03"  # its IMGT gaps start inside a codon: its scaffold has an N pad
    assert germline.by_name[v].phase
    seqs = [rearrange(germline, v, "TRBJ2-7*01", rng)["seq"] for _ in range(3)]
    lines = [x for i, s in enumerate(seqs) for x in (f">r{i}", s)]
    table = ReadsJob(germline, align_only=True).process(Chunk(1, lines)).rows
    direct = ReadsJob(germline).process(Chunk(1, lines)).text or ""
    job = GermlineQueriesJob(germline)
    job.bind("align.tsv", list(ALIGN_COLUMNS))
    rows = [list(map(str, r)) for r in table]
    rows[1][ALIGN_COLUMNS.index(column)] = value
    done = job.process(Chunk(2, ["\t".join(r) for r in rows]))
    assert done.failures == [(3, "r1", reason)]
    kept = direct.splitlines()
    assert (done.text or "").splitlines() == [kept[0], kept[2]]


def test_d_ties_are_every_d_of_the_locus_with_the_best_score(germline: Germline) -> None:
    # The row lists the ties: every D group of the read's locus whose best gapless hit
    # between V and J scores the called one's, in the germline set's order.
    rng = random.Random(6)
    seqs = []
    for v, j in [("IGHV3-23*01", "IGHJ4*02"), ("TRBV20-1*01", "TRBJ2-7*01")] * 20:
        ds = [d.sequence for d in germline.by_segment["D"] if d.locus == v[:3]]
        d = rng.choice(ds)
        at = rng.randrange(len(d) - 9)
        # ten bases of a D: short enough that another D often scores as much
        seqs.append(
            germline.by_name[v].sequence
            + "GA"
            + d[at : at + 10]
            + "TC"
            + germline.by_name[j].sequence
        )
    rows = annotate(germline, seqs)
    groups_tied = 0
    for row in rows:
        if not row["d_call"]:
            continue
        seq = (
            _markup.reverse_complement(row["sequence"])
            if row["rev_comp"] == "T"
            else row["sequence"]
        )
        interior = seq[int(row["v_sequence_end"]) : int(row["j_sequence_start"]) - 1]
        ties = [
            g.call
            for g in germline.by_segment["D"]
            if g.locus == row["locus"]
            and _markup.d_local_align(interior, g.sequence)[0] == int(row["d_score"])
        ]
        assert row["d_call"] == ",".join(ties)
        groups_tied += len(ties) > 1
    assert groups_tied


def scaffold_key(b: Any) -> object:
    if b is None:
        return None
    s = b.scaffold
    regions = [(r.name, r.start, r.end) for r in s.layout.regions]
    head = (s.name, s.locus, s.v_call, s.j_call, s.c_call, s.v_end, s.j_start, s.j_end)
    return (*head, s.sequence, regions, id(b.v), b.j_offset, b.locus, b.v_pad, b.v_end)


def native_scaffold(germline: Germline, name: str) -> Any:
    """The native scaffold of a name's parts and groups (as the reference reads them), with
    what completing needs of it, in the reference's form."""
    parts = name_parts(name)
    groups = reference_scaffolds.Scaffolds(germline)
    by_segment = {s: {id(g): i for i, g in enumerate(germline.by_segment[s])} for s in "VJC"}

    def index(call: str, segment: str) -> int | None:
        group = groups._group(call, segment) if call else None
        return by_segment[segment][id(group)] if group is not None else None

    v = index(parts.v_call, "V") if parts is not None else None
    if parts is None or v is None:
        return None
    if (parts.j_call and index(parts.j_call, "J") is None) or (
        parts.c_call and index(parts.c_call, "C") is None
    ):
        return None
    built = query_rows(germline).scaffold(
        name=name,
        v_call=parts.v_call,
        j_call=parts.j_call,
        c_call=parts.c_call,
        v=v,
        v_end=parts.v_end,
        np=parts.np,
        j=index(parts.j_call, "J"),
        j_start=parts.j_start,
        c=index(parts.c_call, "C"),
        c_start=parts.c_start,
    )
    return as_built(germline, built)


def as_built(germline: Germline, b: Any) -> Built | None:
    if b is None:
        return None
    v = germline.by_segment["V"][b.v]
    return Built(b.scaffold, v, b.j_offset, v.locus, b.v_pad, b.v_end)


_NAMES = [
    "{v}:296+0",  # no J
    "{v}:10+3+{j}:1",  # a V cut before its Cys codon: no junction
    "{v}:296+14+{j}:40",  # a J from past its W/F codon: no junction
    "{v}:0+3+{j}:1",
    "{v}:400+3+{j}:1",  # past the V's end
    "{v}:296+10001+{j}:1",
    "{v}:296+3+{j}:0",
    "{v}:296+3+{j}:999",
    "{v}:296+3+IGHJ0*01:1",  # not in the set
    "{v}:296+3+{j}:1+IGHG9*01",
    "{v},{j}:296+3",  # a call of two segments
    "{v},IGHV1-2*02:296+3+{j}:1",  # two alleles of the V: the first's group
    "{v}:+296+3+{j}:1",  # a sign is a number's
    "{v}: 296+3+{j}:1",  # positions are decimal numbers: no spaces,
    "{v}:2_96+3+{j}:1",  # no digit separators,
    "{v}:\u0662\u0669\u0666+3+{j}:1",  # no digits other than ASCII's
    "{v}:296+3+{j}:1+",  # an empty fourth part: no C
    "{v}:296+3+{j}:1+a+b",
    "{v}:296",
    "{v}:x+3",
    "",
]


def test_native_scaffolds_match_the_reference(germline: Germline) -> None:
    """Scaffolds built natively, from a read's hits or from a name, are the reference's:
    sequence, positions, regions in (start, end) order, pad and offsets; names that make
    no scaffold make none."""
    aligner = ReadAligner(germline)
    rows = [aligner.query_row(r) for r in simulated(germline, 200, 9)]
    names = [q.scaffold for q in rows if q.scaffold]
    names += [n.format(v="IGHV3-23*01", j="IGHJ4*02") for n in _NAMES]
    theirs = reference_scaffolds.Scaffolds(germline)
    built = [native_scaffold(germline, n) for n in names]
    assert [scaffold_key(b) for b in built] == [scaffold_key(theirs.get(n)) for n in names]
    assert sum(b is not None for b in built) >= len(rows) // 2
    # the reads' own scaffolds, built with their rows, are those their names make
    for q in rows:
        if q.built is not None:
            assert scaffold_key(as_built(germline, q.built)) == scaffold_key(theirs.get(q.scaffold))


@pytest.mark.parametrize("name", _NAMES)
def test_the_reads_job_reads_a_scaffold_s_name_as_the_reference(
    germline: Germline, name: str
) -> None:
    # A QUERIES row is refused for its scaffold's name exactly where the reference makes
    # no scaffold of the name; the other rows are annotated against it.
    v, j = "IGHV3-23*01", "IGHJ4*02"
    name = name.format(v=v, j=j)
    vs = germline.by_name[v].sequence
    row = ["q", vs, "F", name, "1", "1", vs[:10], vs[:10], "IGH", "1", "1"]
    job = GermlineQueriesJob(germline)
    job.bind("align.tsv", list(ALIGN_COLUMNS))
    done = job.process(Chunk(1, ["\t".join(row)]))
    unknown = [(1, "q", f"unknown scaffold {name!r}")] if name else []
    if reference_scaffolds.Scaffolds(germline).get(name) is None:
        assert done.failures == unknown
    else:
        assert [f for f in done.failures if "unknown scaffold" in f[2]] == []
        assert (done.text or "").count("\n") + len(done.failures) == 1


@pytest.mark.parametrize(
    "v_regions",
    [
        # the usual: the V's regions ascend, the junction's follow them
        [("fwr1", 1, 75), ("cdr1", 76, 99), ("fwr3", 100, 290)],
        # ends that do not ascend: the regions are picked one by one
        [("fwr1", 1, 75), ("cdr1", 10, 20), ("fwr2", 80, 90)],
        # a V region that sorts after the junction's
        [("fwr1", 1, 75), ("cdr1", 76, 99), ("fwr3", 295, 296)],
    ],
)
@pytest.mark.parametrize("v_end", [50, 99, 296])
def test_scaffold_regions_in_start_and_end_order(
    germline: Germline, v_regions: list[tuple[str, int, int]], v_end: int
) -> None:
    # A scaffold's regions are the V's that end by v_end and the junction's, in the order
    # a stable sort by (start, end) gives them.
    old = germline.by_name["IGHV3-23*01"]
    v = dataclasses.replace(old, regions=v_regions, phase=0)
    edited = Germline([v if g is old else g for g in germline.groups], germline.sources)
    name = f"IGHV3-23*01:{v_end}+14+IGHJ4*02:1"
    ours = native_scaffold(edited, name)
    assert ours is not None
    assert scaffold_key(ours) == scaffold_key(reference_scaffolds.Scaffolds(edited).get(name))
    got = [(r.start, r.end) for r in ours.scaffold.layout.regions]
    assert got == sorted(got)
    assert [r for r in v_regions if r[2] <= v_end] == [
        (r.name, r.start, r.end)
        for r in ours.scaffold.layout.regions
        if r.name not in ("junction", "cdr3", "fwr4")
    ]


def simulated(
    germline: Germline, n: int, seed: int, rates: tuple[float, ...] = (0.0, 0.05, 0.15)
) -> list[str]:
    """Reads of every kind: mutated, with indels, partial at either end, both strands."""
    sim = Simulator(alleles("human", LOCI))
    rng = random.Random(seed)
    return [
        sim.read(
            rng,
            f"r{i}",
            mutation_rate=rng.choice(rates),
            indel_rate=0.05,
            partial5_fraction=0.2,
            partial3_fraction=0.2,
        ).sequence
        for i in range(n)
    ]


def native_query(aligner: ReadAligner, sid: str, read: str) -> list[str]:
    q = aligner.query_row(read)
    head = [sid, read, q.rev_comp, q.scaffold, q.qstart, q.tstart, q.qaln, q.taln]
    return [*head, q.locus, q.v_score, q.j_score]


@pytest.mark.parametrize("kind", ["simulated", "much mutated", "example with a C"])
def test_native_query_rows_match_the_reference(germline: Germline, kind: str) -> None:
    """The native QUERIES rows are the reference's: V and J carried over their anchor
    codons (far short of them on much mutated reads), gaps moved out of them, the scaffold
    named, the C joined where the read runs into it."""
    if kind == "simulated":
        reads = simulated(germline, 400, 5)
    elif kind == "much mutated":
        reads = simulated(germline, 400, 6, rates=(0.25, 0.3, 0.35))
    else:
        germline = load_germline([shipped("example_germline.fasta")])
        with open(shipped("example_reads.fasta")) as fh:
            reads = [x.strip() for x in fh if x.strip() and not x.startswith(">")]
    aligner = ReadAligner(germline)
    ours = [native_query(aligner, f"r{i}", r) for i, r in enumerate(reads)]
    theirs = [query_fields(f"r{i}", r, native_hits(aligner, r)) for i, r in enumerate(reads)]
    assert ours == theirs
    assert sum("+" in row[3] for row in ours) > len(reads) // 2
    if kind == "example with a C":
        assert any(row[3].count("+") == 3 for row in ours)  # V, D region, J and C


def test_native_completion_matches_the_reference(sets: list[str]) -> None:
    """A QUERIES table annotated natively gives the reference's rows (scaffolds, the line
    annotate job and the completion all in Python): positions moved onto the alleles,
    the D's letters, np1 and np2, FWR4, the IMGT gaps (none for an ungapped V), on reads
    of both strands, mutated, with indels, partial, and the passed-through columns."""
    germline = load_germline(sets)
    for g in germline.by_segment["V"][::3]:
        g.gapped = None
    aligner = ReadAligner(germline)
    queries = [
        (i, native_query(aligner, f"r{i}", r) + [f"c{i % 5}", str(i)])
        for i, r in enumerate(simulated(germline, 300, 3))
    ]
    through = ["cell_id", "duplicate_count"]
    job = GermlineQueriesJob(germline)
    job.bind("align.tsv", [*ALIGN_COLUMNS, *through])
    ours = job.process(Chunk(0, ["\t".join(f) for _, f in queries]))
    done, failures = Completer(germline).rows(queries, through)
    assert ours.failures == failures == []
    assert (ours.text or "").splitlines() == [done[i] for i, _ in queries]
    rows = [
        dict(zip([*READS_COLUMNS, *through], done[i].split("\t"), strict=True)) for i, _ in queries
    ]
    assert sum(r["germline_alignment"].count(".") > 0 for r in rows) > 50
    assert sum(bool(r["np2"]) for r in rows) > 50
    assert sum(not r["v_call"] for r in rows) < len(rows) // 10


@pytest.mark.command
def test_iupac_codes_are_complemented_on_the_reverse_strand(
    tmp_path: Path, sets: list[str], germline: Germline
) -> None:
    """A reverse-strand read keeps what its ambiguous bases say: R on one strand is Y on the
    other (not N), in the rows, in align's table, and for the audit."""
    rng = random.Random(11)
    seq = rearrange(germline, "IGHV3-23*01", "IGHJ4*02", rng)["seq"]
    codes = "RYKMBVDHSW"
    forward = list(seq)
    for i, code in enumerate(codes):
        forward[30 + 20 * i] = code
    read = rules.reverse_strand("".join(forward))
    assert read != _markup.reverse_complement("".join(forward))  # the module's gives N
    fasta = tmp_path / "r.fasta"
    fasta.write_text(f">r\n{read}\n")
    out, report = tmp_path / "out.tsv", tmp_path / "report.tsv"
    assert velm("annotate", fasta, "--germline", *sets, "-o", out, "-q").returncode == 0
    with open(out) as fh:
        (row,) = list(RearrangementReader(fh, validate=True))
    assert row["rev_comp"] is True and row["sequence"] == read
    aligned = row["sequence_alignment"].replace(".", "").replace("-", "")
    assert aligned in "".join(forward) and all(c in aligned for c in codes[1:])
    done = velm("audit", out, "-o", tmp_path / "a.tsv", "--report", report, "-q")
    assert done.returncode == 0 and report.read_text().count("\n") == 1, report.read_text()
    # align's table annotates to the same row; so does one written with N for the codes
    queries = tmp_path / "q.tsv"
    assert velm("align", fasta, "--germline", *sets, "-o", queries, "-q").returncode == 0
    table = queries.read_text().splitlines()
    header = table[0].split("\t")
    fields = table[1].split("\t")
    assert all(c in fields[header.index("qaln")] for c in codes[1:])
    qaln = fields[header.index("qaln")]
    fields[header.index("qaln")] = "".join("N" if c in codes else c for c in qaln)
    old = tmp_path / "old.tsv"
    old.write_text(table[0] + "\n" + "\t".join(fields) + "\n")
    for q, name in ((queries, "again.tsv"), (old, "old_out.tsv")):
        done = velm("annotate", q, "--germline", *sets, "-o", tmp_path / name, "-q")
        assert done.returncode == 0, done.stderr
    assert (tmp_path / "again.tsv").read_text() == out.read_text()
    old_row = (tmp_path / "old_out.tsv").read_text().splitlines()[1].split("\t")
    assert old_row[0] == "r" and "R" not in old_row[READS_COLUMNS.index("sequence_alignment")]


def test_the_reverse_strand_of_every_letter() -> None:
    assert _rows.reverse_strand("ACGTRYKMBVDHSWN") == "NWSDHBVKMRYACGT"
    assert _rows.reverse_strand("acgtry-*XU") == "NNNNRYACGT"
    ascii_letters = "".join(map(chr, range(1, 128)))
    assert _rows.reverse_strand(ascii_letters) == rules.reverse_strand(ascii_letters)


# Values no germline set gives, at each native entry point of the reads path: each case
# runs in a child interpreter, so a crash (or a sanitizer's report) names its case.
_HOSTILE_PRELUDE = """
from velm_markup._reads import GermlineSet, GroupInfo, QueryRows, ReadsJob
from velm_markup._rows import Region
from velm_markup.readalign import library_path
MAX, MIN = 2**31 - 1, -(2**31)
def group(**given):
    return GroupInfo(**{"sequence": "ACGTACGTAC", "call": "V1", **given})
rows = QueryRows(v=[group(anchor=3, phase=1)], j=[group(call="J1")], c=[])
def scaffold(**given):
    parts = dict(name="n", v_call="V1", j_call="J1", c_call="", v=0, v_end=5, np=3, j=0,
                 j_start=1, c=None)
    parts.update(given)
    return rows.scaffold(**parts)
germline = GermlineSet(v=[group(anchor=3, phase=1)], j=[group(call="J1")], c=[], v_gapped=[None],
                       d=[])
job = ReadsJob(library_path(), germline=germline, columns=COLUMNS, filled=FILLED, d_min_score=0)
# a row its scaffold (V1:5+3+J1:1, one N before the V) annotates
ROW = dict(sequence_id="q", sequence="ACGTAGGGACGTACGTAC", rev_comp="F", scaffold="V1:5+3+J1:1",
           qstart="1", tstart="1", qaln="ACGTAGGGACGTACGTAC", taln="ACGTANNNACGTACGTAC",
           locus="IGH", v_score="1", j_score="2")
def queries(through=[[]], integers=[], **given):
    columns = {k: [v] for k, v in {**ROW, **given}.items()}
    done = job.annotate_queries(columns, through=through, integers=integers, numbers=[],
                                booleans=[])
    rejects = [r.row.name if r.reason.name == "ANNOTATE" else r.reason.name for r in done.rejects]
    return rejects or done.text.count("\t")
"""
_NAME_MAX = "V1:9223372036854775807+9223372036854775807+J1:9223372036854775807"
_HOSTILE_READS = [
    ("queries_fit", "queries()", str(len(READS_COLUMNS) - 1)),
    ("tstart_zero", "queries(tstart='0')", "['TSTART_OUT_OF_RANGE']"),
    # the largest position, moved past it by the scaffold's pad: refused before adding
    ("tstart_max_padded", "queries(tstart=str(MAX))", "['TSTART_OUT_OF_RANGE']"),
    ("tstart_huge", "queries(tstart='9' * 30)", "['TSTART_OUT_OF_RANGE']"),
    ("qstart_negative", "queries(qstart='-1')", "['QSTART_NOT_INTEGER']"),
    ("name_past_64_bits", "queries(scaffold='V1:' + '9' * 30 + '+3+J1:1')", "['UNKNOWN_SCAFFOLD']"),
    ("name_min", "queries(scaffold='V1:-9223372036854775808+3+J1:1')", "['UNKNOWN_SCAFFOLD']"),
    ("name_max", f"queries(scaffold={_NAME_MAX!r})", "['UNKNOWN_SCAFFOLD']"),
    ("name_segment", "queries(scaffold='V1:5+3+J1:1+V1:2')", "['UNKNOWN_SCAFFOLD']"),
    ("name_j_past", "queries(scaffold='V1:5+3+J1:11')", "['UNKNOWN_SCAFFOLD']"),
    ("typed_field", "queries(through=[['x']], integers=[0])", "['PASSTHROUGH_TYPE']"),
    ("typed_field_past", "queries(through=[['x']], integers=[1])", "ValueError"),
    ("typed_field_ragged", "queries(through=[[]], integers=[0])", "ValueError"),
    ("through_per_row", "queries(through=[])", "ValueError"),
    (
        "column_missing",
        "job.annotate_queries({}, through=[], integers=[], numbers=[], booleans=[])",
        "ValueError",
    ),
    ("column_not_text", "queries(qaln=['A'])", "TypeError"),
    (
        "column_ragged",
        "job.annotate_queries({**{k: [v] for k, v in ROW.items()}, 'qaln': ['A', 'C']},"
        " through=[[]], integers=[], numbers=[], booleans=[])",
        "ValueError",
    ),
    ("not_text", "queries(sequence='\\ud800')", "['NOT_ASCII']"),
    ("phase_min", "QueryRows(v=[group(phase=MIN)], j=[], c=[])", "ValueError"),
    ("phase_three", "QueryRows(v=[group(phase=3)], j=[], c=[])", "ValueError"),
    ("anchor_max", "QueryRows(v=[], j=[group(anchor=MAX)], c=[])", "ValueError"),
    ("anchor_min", "QueryRows(v=[], j=[], c=[group(anchor=MIN)])", "ValueError"),
    (
        "anchor_none_short",  # a one-base V without a Cys codon: a scaffold all the same
        "QueryRows(v=[group(sequence='A')], j=[], c=[]).scaffold(name='n', v_call='V1',"
        " j_call='', c_call='', v=0, v_end=1, np=0, j=None, j_start=1, c=None).scaffold.sequence",
        "'AN'",
    ),
    ("empty_group", "QueryRows(v=[group(sequence='')], j=[], c=[])", "ValueError"),
    (
        "region_past",
        "QueryRows(v=[group(regions=[Region('fwr1', 1, MAX)])], j=[], c=[])",
        "ValueError",
    ),
    (
        "region_min",
        "QueryRows(v=[group(regions=[Region('fwr1', MIN, 2)])], j=[], c=[])",
        "ValueError",
    ),
    ("scaffold_huge", "scaffold(v_end=2**62, np=2**62, j_start=2**62)", "None"),
    ("scaffold_min", "scaffold(v_end=-(2**63), np=-(2**63), j_start=-(2**63))", "None"),
    ("scaffold_group_past", "scaffold(v=7, j=2**32 - 1)", "None"),
    ("scaffold_fits", "scaffold().scaffold.sequence", "'NACGTANNNACGTACGTAC'"),
]


def test_native_reads_entry_points_refuse_values_no_germline_set_gives() -> None:
    prelude = f"COLUMNS = {list(READS_COLUMNS)!r}\nFILLED = {list(EXTRA_COLUMNS)!r}\n"
    child = (
        prelude
        + _HOSTILE_PRELUDE
        + (
            "import sys, json\n"
            "for case_id, expr in json.loads(sys.stdin.read()):\n"
            "    print('BEGIN', case_id, flush=True)\n"
            "    try:\n"
            "        out = repr(eval(expr))\n"
            "    except Exception as exc:\n"
            "        out = type(exc).__name__\n"
            "    print('END', case_id, out, flush=True)\n"
        )
    )
    import json

    proc = subprocess.run(
        [sys.executable, "-c", child],
        input=json.dumps([[c, e] for c, e, _ in _HOSTILE_READS]),
        capture_output=True,
        text=True,
        timeout=120,
    )
    ended = dict(line.split(" ", 2)[1:] for line in proc.stdout.splitlines() if line[:4] == "END ")
    began = [line.split(" ", 1)[1] for line in proc.stdout.splitlines() if line[:6] == "BEGIN "]
    crashed = [c for c in began if c not in ended]
    assert proc.returncode == 0 and not crashed, (crashed, proc.stderr[-3000:])
    assert ended == {c: want for c, _, want in _HOSTILE_READS}


@pytest.mark.command
def test_aligning_reads_imports_no_blas() -> None:
    """The aligner's library is found beside the parasail package without importing it:
    its import pulls in numpy, whose BLAS starts a thread per core in every process."""
    probe = (
        "import sys\n"
        "from velm_markup import cli\n"
        "cli.main(['annotate', '--example', '-q', '-o', sys.argv[1]])\n"
        "print(sorted(m for m in ('numpy', 'parasail') if m in sys.modules))\n"
    )
    out = subprocess.run(
        [sys.executable, "-c", probe, "/dev/null"], capture_output=True, text=True, check=True
    )
    assert out.stdout.strip().splitlines()[-1] == "[]"
    assert Path(library_path()).is_file()


@pytest.mark.parametrize(
    ("sequence", "reason"),
    [
        ("", "empty sequence"),
        ("ACGTXZ*", "not a nucleotide sequence: ['*', 'X', 'Z']"),
        ("ACGT\u00e9A", "not a nucleotide sequence: ['\u00e9']"),  # as given, not upper-cased
    ],
)
def test_the_reads_job_words_the_native_job_s_refusals(
    germline: Germline, sequence: str, reason: str
) -> None:
    """A read refused among good ones: its line, id and reason; the others' rows, in order."""
    good = rearrange(germline, "IGHV3-23*01", "IGHJ4*02", random.Random(2))["seq"]
    lines = [">a", good, ">bad", sequence, ">c", good]
    done = ReadsJob(germline).process(Chunk(10, lines))
    assert done.failures == [(12, "bad", reason)]
    assert [t.split("\t", 1)[0] for t in (done.text or "").splitlines()] == ["a", "c"]


def test_the_fields_of_a_read_are_its_row_s_cells(germline: Germline) -> None:
    """One call for many sequences gives, by name, the cells the rendered rows hold: the
    same steps, the read's strand and ends included; what a record would refuse, None."""
    rng = random.Random(5)
    reads = [rearrange(germline, v, j, rng)["seq"] for v, j in (("IGHV3-23*01", "IGHJ4*02"),)]
    reads += [rearrange(germline, "TRBV20-1*01", "TRBJ2-7*01", rng)["seq"]]
    # reverse-complemented (np1 and np2 are views into the oriented read), and no V at all
    reads += [_markup.reverse_complement(reads[0]), "T" * 60]
    given = [*reads, " " + reads[1].lower() + "\t"]  # a record's bases: ends stripped, upper
    refused = ["", "ACGTXZ*", "ACGT\u00e9A", "ACGT\u00dfA", "A C"]  # \u00df upper-cases to SS
    job = ReadsJob(germline)
    rows = job.fields(given + refused, list(READS_COLUMNS))
    lines = [x for i, r in enumerate([*reads, reads[1]]) for x in (f">{i}", r)]
    text = job.process(Chunk(1, lines)).text or ""
    rendered = [dict(zip(READS_COLUMNS, t.split("\t"), strict=True)) for t in text.splitlines()]
    assert len(rendered) == len(given)
    for row, want in zip(rows, rendered, strict=False):
        assert row == {**want, "sequence_id": ""}
    assert rows[2] is not None and rows[2]["rev_comp"] == "T" and rows[2]["np1"]
    assert rows[len(given) :] == [None] * len(refused)
    assert job.fields(reads[:1], ["junction", "v_call"]) == [
        {"junction": rendered[0]["junction"], "v_call": rendered[0]["v_call"]}
    ]
    with pytest.raises(ValueError, match="no column nope"):
        job.fields(reads[:1], ["junction", "nope"])
    with pytest.raises(TypeError, match="reads must be str"):
        job._job().fields([b"ACGT"], ["junction"])  # type: ignore[list-item]


def test_a_chunk_s_queries_are_each_read_s_in_one_call(germline: Germline) -> None:
    """The batch gives each read the QUERIES row the aligner gives it alone; a read the
    job refuses has none, and its code."""
    rng = random.Random(8)
    good = rearrange(germline, "IGLV2-14*01", "IGLJ2*01", rng)["seq"]
    reads = [good, _markup.reverse_complement(good), "T" * 60, "", "ACGTXZ"]
    done = ReadsJob(germline)._job().queries(reads)
    alone = ReadAligner(germline)
    fields = ("rev_comp", "scaffold", "qstart", "tstart", "qaln", "taln", "locus", "v_score")
    for read, q in zip(reads[:3], done.rows, strict=False):
        assert q is not None
        want = alone.query_row(read)
        assert [getattr(q, f) for f in fields] == [getattr(want, f) for f in fields]
    assert done.rows[1] is not None and done.rows[1].rev_comp == "T"
    assert done.rows[2] is not None and done.rows[2].scaffold == ""  # no V: no scaffold
    R = _reads.ReadReason
    assert done.rows[3:] == [None, None]
    assert [(r.index, r.reason) for r in done.rejects] == [(3, R.EMPTY), (4, R.NOT_NUCLEOTIDE)]


@pytest.mark.parametrize(
    ("tail", "reason"),
    [
        ("\tA", None),  # the row, then the passed-through field
        ("\tA\tB", "12 fields, the header has 11"),  # a TAB inside a value: refused
        ("\tA\rB", "a field holds a carriage return"),
        ("\tA\nB", "a field holds a carriage return"),  # a line break would split the row
    ],
)
def test_the_native_job_passes_through_only_fields_that_fit(
    germline: Germline, tail: str, reason: str | None
) -> None:
    from velm_markup.annotate import D_MIN_SCORE
    from velm_markup.readalign import germline_set

    job = _reads.ReadsJob(
        library_path(),
        germline=germline_set(germline),
        columns=list(READS_COLUMNS),
        filled=list(EXTRA_COLUMNS),
        d_min_score=D_MIN_SCORE,
        through=1,
    )
    good = rearrange(germline, "IGHV3-23*01", "IGHJ4*02", random.Random(2))["seq"]
    for read in (good, "T" * 60):  # with a V, and without (a bare row)
        done = job.process(["r1"], [read], [tail])
        if reason is None:
            assert done.rejects == [] and done.text.endswith("\tA\n")
            assert done.text.count("\t") == len(READS_COLUMNS)
        else:
            (rj,) = done.rejects
            assert done.text == "" and _reason(rj, read, 1, ReadsJob(germline)._words) == reason
    # what the reader never hands on, refused all the same: no letter, a str that is not text
    refused = job.process(["a", "b"], ["", "AC\ud800GT"], ["\tA", "\tA"]).rejects
    R = _reads.ReadReason
    assert [(r.index, r.reason) for r in refused] == [(0, R.EMPTY), (1, R.NOT_NUCLEOTIDE)]


@pytest.fixture(scope="module")
def published_igh(tmp_path_factory: pytest.TempPathFactory) -> Germline:
    """OGRDB's human IG V, D, J with IMGT's constant genes (IgD among them)."""
    from testkit.published_sets import write_published

    paths = write_published(tmp_path_factory.mktemp("published"), "bcr", "human")
    return load_germline([str(p) for p in paths.values()])


@pytest.mark.parametrize(
    ("j", "c", "trim", "shared", "c_gene", "c_bases", "lost"),
    [
        # IGHG1's C-REGION begins with the G the IGHJ's last codon shares at the splice:
        # the read holds it once, and it counts as the C's first base
        ("IGHJ4*02", "IGHG1*01", 0, True, "IGHG1", 120, False),
        ("IGHJ6*02", "IGHD*01", 0, True, "IGHD", 120, False),  # IgD: a constant gene
        ("IGHJ4*02", "IGHM*01", 0, True, "IGHM", 120, False),
        # a read that ends 30 bases into the C, one of them lost 13 bases in (as in a
        # real IGHM read): the C with its deletion still joins the J
        ("IGHJ4*02", "IGHM*01", 0, True, "IGHM", 30, True),
        # the same 200 bases into the C, whose score passes the 8-bit range at once
        ("IGHJ4*02", "IGHM*01", 0, True, "IGHM", 200, True),
        ("IGKJ1*01", "IGKC*01", 0, False, "IGKC", 200, True),
        # the J's last bases mutated, so that its alignment stops short of its end
        ("IGHJ4*02", "IGHG1*01", 4, True, "IGHG1", 120, False),
        ("IGKJ1*01", "IGKC*01", 0, False, "IGKC", 120, False),  # no shared base
    ],
)
def test_c_joined_across_the_splice(
    published_igh: Germline,
    j: str,
    c: str,
    trim: int,
    shared: bool,
    c_gene: str,
    c_bases: int,
    lost: bool,
) -> None:
    g = published_igh
    v = "IGHV3-23*01" if j.startswith("IGH") else "IGKV1-39*01"
    read = rearrange(g, v, j, random.Random(7))
    jseq, cseq = g.by_name[j].sequence, g.by_name[c].sequence
    assert read["seq"].endswith(jseq[2:])
    body = read["seq"]
    if trim:  # the J's last bases but one, mismatched: its local alignment ends before them
        tail = "".join(_other(b) for b in jseq[-trim - 1 : -1])
        body = body[: -trim - 1] + tail + jseq[-1]
    j_last = len(body)  # 1-based, the J's last base
    c_part = cseq[1:c_bases] if shared else cseq[:c_bases]
    if lost:
        c_part = c_part[:13] + c_part[14:]
    body += c_part
    (row,) = annotate(g, [body])
    if lost:
        # the deletion where it was made (a base either way, where a neighbour repeats it),
        # and every read base past the J in the C's alignment
        m = re.fullmatch(r"\d+S(1[234])M1D(\d+)M", row["c_cigar"])
        assert m is not None, row["c_cigar"]
        assert int(m[1]) + int(m[2]) == len(c_part) + shared
    assert {x.split("*")[0] for x in row["c_call"].split(",")} == {c_gene}
    assert c in row["c_call"].split(",")
    # the C starts at the J's last base when they share it, else right after it
    c_first = j_last if shared else j_last + 1
    assert (row["c_sequence_start"], row["c_germline_start"]) == (str(c_first), "1")
    assert row["c_sequence_end"] == str(len(body)) and row["junction"] == read["junction"]
    assert row["j_sequence_end"] == str(c_first - 1)


def test_constant_genes_match_the_reference(published_igh: Germline) -> None:
    """The C of reads that run into it, found by the native aligner's screen and its
    shortcuts, is the reference's (every C aligned in full): the same groups, ties, score,
    positions and rows. The reads follow their C base for base, or carry a substitution,
    a deletion or an insertion in it, reach it for 25 to 300 bases, with and without the
    base the J shares at the splice."""
    g = published_igh
    rng = random.Random(29)
    pairs = [("IGHV3-23*01", "IGHJ4*02"), ("IGKV1-39*01", "IGKJ1*01")]
    constants = {"IGH": ["IGHM*01", "IGHG1*01", "IGHA1*01", "IGHD*01"], "IGK": ["IGKC*01"]}
    reads = []
    for i in range(60):
        v, j = pairs[i % 2]
        read = rearrange(g, v, j, rng)
        cseq = g.by_name[rng.choice(constants[g.by_name[v].locus])].sequence
        part = cseq[rng.choice([0, 1]) : rng.choice([25, 60, 150, 300])]
        # early in the C, where an indel moves the read off the join's diagonal, or anywhere
        at = rng.randrange(5, 20 if i % 3 else len(part) - 5)
        kind = i // 2 % 4  # as it is, a substitution, a deletion, an insertion
        if kind == 1:
            part = part[:at] + _other(part[at]) + part[at + 1 :]
        elif kind == 2:
            part = part[:at] + part[at + 1 :]
        elif kind == 3:
            part = part[:at] + rng.choice("ACGT") + part[at:]
        reads.append(read["seq"] + part)

    def c_of(h: Any) -> object:
        c = h.c
        if c is None:
            return None
        names = [n for x in c.groups for n in x.names]
        return (names, c.score, c.qbeg, c.qend, c.tbeg, c.tend, c.qrow, c.trow)

    ours, theirs = ReadAligner(g), reference.ReadAligner(g)
    found = [c_of(native_hits(ours, r)) for r in reads]
    assert found == [c_of(theirs.align(r)) for r in reads]
    assert sum(c is not None for c in found) >= 50


@pytest.mark.command
def test_d_min_score_option(tmp_path: Path) -> None:
    """A lower least D score calls at least the D genes a higher one does, a score no D
    reaches calls none, and a score below 1 is refused."""
    calls = {}
    for score in ("1", "8", "1000"):
        out = tmp_path / f"{score}.tsv"
        run = velm("annotate", "--example-reads", "--d-min-score", score, "-o", out, "-q")
        assert run.returncode == 0, run.stderr
        with out.open() as fh:
            calls[score] = [r["d_call"] for r in csv.DictReader(fh, delimiter="\t")]
    assert not any(calls["1000"]) and any(calls["8"])
    assert all(low for low, high in zip(calls["1"], calls["8"], strict=True) if high)
    refused = velm("annotate", "--example-reads", "--d-min-score", "0", "-o", tmp_path / "x")
    assert refused.returncode == 2 and "from 1 to 1000" in refused.stderr
