"""The exhaustive scan that measures the aligner's calls: worked scores, the ways a call
falls short of the best set, and the native aligner held to it at low and high mutation."""

from __future__ import annotations

from pathlib import Path

import pytest

from testkit import exhaustive
from testkit.germline_sets import alleles, write_germline
from testkit.hits import native_hits
from testkit.native_aligner import ReadAligner
from testkit.simulate import Simulator, revcomp
from velm_markup.germline import load_germline

A = "GACTTCAGGCTCGTAACCTGATGCAGGTTACAGCTGTCAA"  # 40 nt
C = A[:20] + "C" + A[21:]  # one mismatch in the middle (A[20] is an A)
J1 = "TGGGGCCAAGGAACCCTGGTC"  # 21 nt
J2 = "TGGGGCCAGGGAACCCTGGTC"  # J1 with one mismatch at 8


@pytest.fixture
def scan() -> exhaustive.Exhaustive:
    return exhaustive.Exhaustive(
        [
            ("IGHV-A*01", "IGH", "V", A),
            ("IGHV-A*02", "IGH", "V", A),  # identical: a tie
            ("IGHV-C*01", "IGH", "V", C),
            ("IGHJ1*01", "IGH", "J", J1),
            ("IGHJ2*01", "IGH", "J", J2),
            ("IGKJ1*01", "IGK", "J", J1),  # another locus: never called for an IGH V
            ("IGHD1*01", "IGH", "D", A),  # not a V
        ]
    )


def test_worked_scores_and_ties(scan: exhaustive.Exhaustive) -> None:
    read = "NNNN" + A + "NNNNNN" + J2 + "NNN"
    fwd, rev = scan.best_v(read)
    # +2 a match: 80 for A over its 40 nt; C scores 39 * 2 - 3 = 75.
    assert fwd == exhaustive.Best(80, frozenset({"IGHV-A*01", "IGHV-A*02"}))
    assert rev.score < exhaustive.V_MIN_SCORE and rev.names == frozenset()
    # J past the V's end: J2 whole (42), J1 with its mismatch (2 * 20 - 3 = 37).
    assert scan.best_j(read, 44, "IGH") == exhaustive.Best(42, frozenset({"IGHJ2*01"}))
    # Too little of a J left past the V: below the least score, none.
    assert scan.best_j(read, 44 + 6 + 12, "IGH").names == frozenset()


@pytest.mark.parametrize(
    ("changed_every", "best"),
    [
        # 36 bases, every 3rd changed: 24 kept, 12 changed (2 * 24 - 3 * 12), while no
        # stretch scores 24; the other J, another sequence, scores below that
        (3, exhaustive.Best(12, frozenset({"IGHJ-L*01"}))),
        (2, exhaustive.Best(0, frozenset())),  # half changed: -18, below the least
    ],
)
def test_a_j_laid_without_gaps_where_no_stretch_scores_enough(
    changed_every: int, best: exhaustive.Best
) -> None:
    long_j = J1 + J2[:15]
    scan = exhaustive.Exhaustive([("IGHJ-L*01", "IGH", "J", long_j), ("IGHJ-O*01", "IGH", "J", A)])
    swap = {"A": "C", "C": "A", "G": "T", "T": "G"}
    read = "".join(swap[b] if i % changed_every == 0 else b for i, b in enumerate(long_j))
    assert scan.best_j("GGGG" + read + "GG", 4, "IGH") == best


@pytest.mark.parametrize(
    "call, kind",
    [
        ("IGHV-A*01,IGHV-A*02", "best"),
        ("IGHV-A*02", "ties left out"),
        ("IGHV-C*01", "below the best"),
        ("IGHV-A*01,IGHV-C*01", "others added"),
        ("", "none called"),
    ],
)
def test_how_a_call_stands_to_the_best(scan: exhaustive.Exhaustive, call: str, kind: str) -> None:
    read = "NNNN" + A + "NNNNNN" + J2 + "NNN"
    for rev_comp, seq in (("F", read), ("T", revcomp(read))):
        row = {"sequence": seq, "rev_comp": rev_comp, "v_call": call, "v_sequence_end": "44"}
        row |= {"locus": "IGH", "j_call": "IGHJ2*01" if call else ""}
        verdict = exhaustive.check(scan, row)
        assert verdict.v == kind
        assert verdict.j == "best"
        assert verdict.v_strand
    # The wrong strand: the other one holds the best V. With no V called, the strand
    # told is no choice: the call is measured against the better one.
    row = {"sequence": read, "rev_comp": "T", "v_call": "IGHV-A*01,IGHV-A*02"}
    assert exhaustive.check(scan, row).v == "other strand scores better"
    assert exhaustive.check(scan, row | {"v_call": ""}).v == "none called"


@pytest.mark.parametrize(
    ("rates", "uncalled"),
    [
        ((0.0, 0.05), 0),  # the screen alone
        ((0.12, 0.20), 1),  # the screen misses here; the exact search must not
        ((0.20, 0.30), 2),  # some V-less reads show no diagonal worth a search
    ],
)
def test_native_v_calls_are_the_best_alleles(
    tmp_path: Path, rates: tuple[float, float], uncalled: int
) -> None:
    # Every V called is exactly the best-scoring set, ties included, on the better strand;
    # at high mutation a few reads may get no V.
    paths = write_germline(tmp_path, "human", ("IGH", "IGK"))
    germline = load_germline([str(p) for p in paths.values()])
    scan = exhaustive.Exhaustive(
        (n, g.locus, g.segment, g.sequence) for gs in germline.by_segment.values() for g in gs
        for n in g.names
    )  # fmt: skip
    aligner = ReadAligner(germline)
    sim = Simulator(alleles("human", ("IGH", "IGK")))
    reads = sim.reads(150, seed=43, mutation_rate=rates, hotspots=True, flank5=20)
    missed, none = [], 0
    for r in reads:
        hits = native_hits(aligner, r.sequence)
        fwd, rev = scan.best_v(r.sequence)
        best = rev if hits.rev_comp else fwd
        called = frozenset(n for g in hits.v.groups for n in g.names) if hits.v else frozenset()
        if not called:  # no V: measured against the better strand
            none += bool(max(fwd, rev, key=lambda b: b.score).names)
        elif called != best.names or best.score < max(fwd.score, rev.score):
            missed.append((r.sequence_id, sorted(called), sorted(best.names)))
    assert missed == []
    assert none <= uncalled
