"""The benchmark's plain Python versions (bench/pure.py) must give the module's
answers, or its speed ratios would compare different work.

Most of them are the reference of the rules (testkit/rules.py): on the
benchmark's own workloads it must agree with the module. The idioms kept in
bench/pure.py must agree with the reference."""

import importlib.util
import random
import sys
from pathlib import Path

import pytest

import _markup as m
from testkit import rules
from testkit.hostile import Shown

BENCH = Path(__file__).resolve().parent.parent / "bench"


def _load(name):
    spec = importlib.util.spec_from_file_location(f"bench_{name}", BENCH / f"{name}.py")
    mod = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = mod  # dataclasses look their module up by name
    spec.loader.exec_module(mod)
    return mod


pure = _load("pure")
workloads = _load("workloads")


@pytest.fixture(scope="module")
def rng():
    return random.Random(1234)


@pytest.fixture(scope="module")
def pairs(rng):
    return [workloads.alignment_pair(rng, 1) for _ in range(5)]


# Hand-sized rows with gaps in both rows, lowercase, N and a both-gap column.
SMALL = [
    ("AC-GTTA", "ACGG-TA", 1, 1),
    ("ATGgACGA-NCAG", "AC-GTGGACGTAC", 2, 3),
    ("AC--GT", "A-G-GT", 1, 1),
    ("", "", 1, 1),
    ("ACGT", "AC", 5, 7),
]


@pytest.mark.parametrize("qaln,taln,qs,ts", SMALL)
def test_walks_agree_on_small_rows(qaln, taln, qs, ts):
    for lo, hi in [(0, 3), (2, 2), (1, 10), (4, 1), (-5, 2**31 - 1)]:
        args = (qaln, taln, ts - 1, qs - 1, lo, hi)
        assert rules.project_region(*args) == m.project_region(*args)
        assert rules.aln_identity(qaln, taln, ts, lo, hi) == m.aln_identity(qaln, taln, ts, lo, hi)
    starts, ends = [2, 3, 4, 5, 11, 5, -3], [5, 3, 6, 4, 20, 7, 1]
    assert rules.transfer_regions(qaln, taln, qs, ts, starts, ends) == m.transfer_regions(
        qaln, taln, qs, ts, starts, ends
    )
    for bounds in [(6, 9, 12), (0, 9, 12), (6, 0, 12), (6, 9, 0), (10, 9, 12)]:
        args = (qaln, taln, qs, ts, 20, *bounds)
        assert rules.segment_cigars(*args) == m.segment_cigars(*args)
        assert list(rules.segment_cigars(*args)) == list(m.segment_cigars(*args))


def test_walks_agree_on_workloads(pairs):
    for p in pairs:
        sc = (p.qaln, p.taln, p.qstart, p.tstart, p.qlen, p.t_vend, p.t_jstart, p.t_vjend)
        assert rules.segment_cigars(*sc) == m.segment_cigars(*sc)
        s, e = workloads.regions(1)
        tr = (p.qaln, p.taln, p.qstart, p.tstart, s, e)
        assert rules.transfer_regions(*tr) == m.transfer_regions(*tr)
        pr = (p.qaln, p.taln, 0, p.qstart - 1, 290, 335)
        assert rules.project_region(*pr) == m.project_region(*pr)
        ai = (p.qaln, p.taln, 1, 1, p.t_vend)
        assert rules.aln_identity(*ai) == m.aln_identity(*ai)


@pytest.mark.parametrize(
    "interior,d",
    [("ACGT", "CG"), ("AC", "ACAC"), ("ACA", "AGA"), ("ACAA", "AGAA"), ("acgt", "CGT"),
     ("AAA", "TTT"), ("", "A"), ("A", ""), ("N-n", "n-N")],
)
def test_d_local_align_examples(interior, d):
    assert rules.d_local_align(interior, d) == m.d_local_align(interior, d)


def test_d_local_align_workloads(rng):
    germs = workloads.d_germlines(rng)
    for d in germs:
        interior = workloads.d_interior(rng, rng.choice(germs))
        assert rules.d_local_align(interior, d) == m.d_local_align(interior, d)


MERGES = [
    # the stitching example: two overlapping reads, one insertion, a read letter off the contig
    (["ACGTGA", "TGATGT"], ["ACGT-A", "T-ACGT"], [1, 2], [101, 104], [2, 4], "TTACGTGACGT"),
    # an insertion run followed by a deletion column: the deletion takes the run
    (["AC-G"], ["A-TG"], [1], [1], [0], "ACG"),
    # a read that begins with an insertion
    (["CAG"], ["-AG"], [1], [1], [0], "CAG"),
    # empty rows
    ([""], [""], [1], [50], [0], ""),
]


@pytest.mark.parametrize("args", MERGES)
def test_merge_alignment_examples(args):
    assert rules.merge_alignment(*args) == m.merge_alignment(*args)


@pytest.mark.parametrize(
    "args",
    [
        ([], [], [], [], [], ""),  # no reads
        (["A", "A"], ["A", "A"], [1, 1], [1, 3], [0, 0], "A"),  # coverage gap
        (["AC"], ["AC"], [1], [1], [5], "ACG"),  # offset outside the contig
    ],
)
def test_merge_alignment_failures(args):
    with pytest.raises(ValueError) as want:
        m.merge_alignment(*args)
    with pytest.raises(ValueError) as got:
        rules.merge_alignment(*args)
    assert str(got.value) == str(want.value)


def test_merge_alignment_workloads(rng):
    for n, width in [(1, 150), (20, 500), (60, 2000)]:
        r = workloads.reads_over_scaffold(rng, n, 150, width)
        assert rules.merge_alignment(*r.args()) == m.merge_alignment(*r.args())


SEQS = ["", "A", "AT", "ATGGCCTAA", "ATGA", "atg", "AUG", "AT-GCC", "atgNNNtaa", "TAA",
        "TAAGTAA", "TAAATAAATAA", "TAATAAATAAATAA", "taaTAA", "UAAUAA", "NNNNNN", "ACGTN",
        "acgtn", "AC-GU", "RYKM"]


@pytest.mark.parametrize("s", SEQS)
def test_sequence_tools(s):
    for frame in (-1, 0, 1, 2, 3, 4, 2**31 - 1):
        assert pure.translate(s, frame) == rules.translate(s, frame)
    assert pure.detect_coding_frame(s) == rules.detect_coding_frame(s)
    assert pure.reverse_complement(s) == rules.reverse_complement(s)
    for unknown in ("NNN", "---", ""):
        assert pure.back_translate(s, unknown) == rules.back_translate(s, unknown)
    for other in ("", s, s[:-1], s + "A", "x" + s, s.lower()):
        assert rules.common_prefix(s, other) == m.common_prefix(s, other)
        assert rules.common_suffix(s, other) == m.common_suffix(s, other)


def test_sequence_tools_random(rng):
    for _ in range(50):
        s = "".join(rng.choices("ACGTacgtN-", k=rng.randint(0, 60)))
        assert pure.translate(s) == rules.translate(s)
        assert pure.detect_coding_frame(s) == rules.detect_coding_frame(s)
        assert pure.reverse_complement(s) == rules.reverse_complement(s)
        aa = "".join(rng.choices("ACDEFGHIKLMNPQRSTVWYX*m", k=20))
        assert pure.back_translate(aa) == rules.back_translate(aa)


# The functions bench/pure.py writes as the idiom a user would; every other one is the reference.
IDIOMS = {"translate", "detect_coding_frame", "reverse_complement", "back_translate"}


def test_timed_python_is_the_reference_or_a_checked_idiom():
    for name, fn in rules.FUNCTIONS.items():
        assert (getattr(pure, name) is fn) is (name not in IDIOMS), name


def test_format_rows_examples():
    cols = ["a", "b", "c", 0]
    records = [
        {"a": "x", "b": None, "c": 1.5},
        {"a": 0, "b": False, "c": b"x"},
        {},
        ("t0", "t1"),
        None,
        {"a": Shown("loud"), "b": 10**30, "c": "é"},
    ]
    assert rules.format_rows(records, cols) == m.format_rows(records, cols)
    assert rules.format_rows([], cols) == m.format_rows([], cols) == ""


def test_format_rows_workloads(rng):
    records = workloads.airr_records(rng, 200)
    cols = workloads.COLUMNS
    want = rules.format_rows(records, cols)
    assert m.format_rows(records, cols) == want
    assert pure.format_rows_join(records, cols) == want
    assert pure.format_rows_genexpr(records, cols) == want
