"""The benchmark's plain Python versions (bench/pure.py) must give the answers of
the reference (testkit/rules.py), or its speed ratios would compare different work.

bench/pure.py holds the fast idioms a pipeline would write, not the rules: each is
checked against the reference on the benchmark's own workloads and on random
inputs. The benchmark checks the module against the reference too, so the
reference is also held to the module on the same workloads."""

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
        assert pure.project_region(*args) == rules.project_region(*args)
        args = (qaln, taln, ts, lo, hi)
        assert rules.aln_identity(*args) == m.aln_identity(*args)
        assert pure.aln_identity(*args) == rules.aln_identity(*args)
    starts, ends = [2, 3, 4, 5, 11, 5, -3], [5, 3, 6, 4, 20, 7, 1]
    args = (qaln, taln, qs, ts, starts, ends)
    assert rules.transfer_regions(*args) == m.transfer_regions(*args)
    assert pure.transfer_regions(*args) == rules.transfer_regions(*args)
    for bounds in [(6, 9, 12), (0, 9, 12), (6, 0, 12), (6, 9, 0), (10, 9, 12)]:
        args = (qaln, taln, qs, ts, 20, *bounds)
        assert rules.segment_cigars(*args) == m.segment_cigars(*args)
        assert list(rules.segment_cigars(*args)) == list(m.segment_cigars(*args))
        assert list(pure.segment_cigars(*args).items()) == list(rules.segment_cigars(*args).items())


def test_walks_agree_on_workloads(pairs):
    for p in pairs:
        sc = (p.qaln, p.taln, p.qstart, p.tstart, p.qlen, p.t_vend, p.t_jstart, p.t_vjend)
        s, e = workloads.regions(1)
        tr = (p.qaln, p.taln, p.qstart, p.tstart, s, e)
        pr = (p.qaln, p.taln, 0, p.qstart - 1, 290, 335)
        ai = (p.qaln, p.taln, 1, 1, p.t_vend)
        for name, args in [
            ("segment_cigars", sc),
            ("transfer_regions", tr),
            ("project_region", pr),
            ("aln_identity", ai),
        ]:
            want = getattr(rules, name)(*args)
            assert getattr(m, name)(*args) == want, name
            assert getattr(pure, name)(*args) == want, name


@pytest.mark.parametrize(
    "interior,d",
    [
        ("ACGT", "CG"),
        ("AC", "ACAC"),
        ("ACA", "AGA"),
        ("ACAA", "AGAA"),
        ("acgt", "CGT"),
        ("AAA", "TTT"),
        ("", "A"),
        ("A", ""),
        ("N-n", "n-N"),
    ],
)
def test_d_local_align_examples(interior, d):
    assert rules.d_local_align(interior, d) == m.d_local_align(interior, d)
    assert pure.d_local_align(interior, d) == rules.d_local_align(interior, d)


def test_d_local_align_workloads(rng):
    germs = workloads.d_germlines(rng)
    for d in germs:
        interior = workloads.d_interior(rng, rng.choice(germs))
        assert rules.d_local_align(interior, d) == m.d_local_align(interior, d)
        assert pure.d_local_align(interior, d) == rules.d_local_align(interior, d)
    for dl, il in [(10, 20), (24, 100), (40, 400)]:
        interior, d = workloads.d_pair(rng, dl, il)
        assert pure.d_local_align(interior, d) == rules.d_local_align(interior, d)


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
    assert pure.merge_alignment(*args) == rules.merge_alignment(*args)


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
    with pytest.raises(ValueError) as idiom:
        pure.merge_alignment(*args)
    assert str(idiom.value) == str(want.value)


def test_merge_alignment_workloads(rng):
    for n, width in [(1, 150), (20, 500), (60, 2000)]:
        r = workloads.reads_over_scaffold(rng, n, 150, width)
        assert rules.merge_alignment(*r.args()) == m.merge_alignment(*r.args())
        assert pure.merge_alignment(*r.args()) == rules.merge_alignment(*r.args())


SEQS = [
    "",
    "A",
    "AT",
    "ATGGCCTAA",
    "ATGA",
    "atg",
    "AUG",
    "AT-GCC",
    "atgNNNtaa",
    "TAA",
    "TAAGTAA",
    "TAAATAAATAA",
    "TAATAAATAAATAA",
    "taaTAA",
    "UAAUAA",
    "NNNNNN",
    "ACGTN",
    "acgtn",
    "AC-GU",
    "RYKM",
]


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
        assert pure.common_prefix(s, other) == rules.common_prefix(s, other)
        assert pure.common_suffix(s, other) == rules.common_suffix(s, other)


def test_sequence_tools_random(rng):
    for _ in range(50):
        s = "".join(rng.choices("ACGTacgtN-", k=rng.randint(0, 60)))
        assert pure.translate(s) == rules.translate(s)
        assert pure.detect_coding_frame(s) == rules.detect_coding_frame(s)
        assert pure.reverse_complement(s) == rules.reverse_complement(s)
        aa = "".join(rng.choices("ACDEFGHIKLMNPQRSTVWYX*m", k=20))
        assert pure.back_translate(aa) == rules.back_translate(aa)
        other = s[: rng.randint(0, len(s))] + "".join(rng.choices("ACGT", k=rng.randint(0, 3)))
        for a, b in [(s, other), (other, s), (s[::-1], other[::-1])]:
            assert pure.common_prefix(a, b) == rules.common_prefix(a, b)
            assert pure.common_suffix(a, b) == rules.common_suffix(a, b)


def test_timed_python_is_an_idiom_of_its_own():
    # Timing the reference (written for clarity, slow) would inflate the module's ratios.
    for name, fn in rules.FUNCTIONS.items():
        if name == "format_rows":  # its plain loop is the idiom itself
            continue
        idiom = getattr(pure, name)
        assert idiom is not fn, name
        assert idiom.__module__ == pure.__name__, name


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


# --- random inputs: the walks' idioms against the reference ------------------


def random_rows(rng, n):
    """Two aligned rows of n columns: gaps in either row or both, lowercase and N."""
    qaln = "".join(rng.choices("ACGTacgtN--", k=n))
    taln = "".join(rng.choices("ACGTacgtN--", k=n))
    return qaln, taln


@pytest.mark.parametrize("seed", range(8))
def test_walks_random(seed):
    rng = random.Random(seed)
    for _ in range(25):
        qaln, taln = random_rows(rng, rng.randint(0, 80))
        qs, ts = rng.randint(-3, 20), rng.randint(-3, 20)
        lo = rng.randint(-5, 60)
        hi = lo + rng.randint(-3, 60)
        cases = [
            ("project_region", (qaln, taln, ts, qs, lo, hi)),
            ("aln_identity", (qaln, taln, ts, lo, hi)),
            ("transfer_regions", (qaln, taln, qs, ts, [lo, hi, 1, lo + 5], [hi, lo, 40, hi + 5])),
        ]
        vend, jstart = rng.randint(0, 40), rng.randint(0, 60)
        vjend = rng.choice([0, jstart + rng.randint(-5, 30)])
        qlen = rng.randint(0, 90)
        cases.append(("segment_cigars", (qaln, taln, qs, ts, qlen, vend, jstart, vjend)))
        for name, args in cases:
            want = getattr(rules, name)(*args)
            got = getattr(pure, name)(*args)
            assert got == want, (name, args)
            if name == "segment_cigars":
                assert list(got) == list(want), (name, args)


@pytest.mark.parametrize("seed", range(4))
def test_d_local_align_random(seed):
    rng = random.Random(seed)
    for _ in range(40):
        interior = "".join(rng.choices("ACGTacgtN", k=rng.randint(0, 50)))
        d = "".join(rng.choices("ACGTacgtN", k=rng.randint(0, 35)))
        assert pure.d_local_align(interior, d) == rules.d_local_align(interior, d)


@pytest.mark.parametrize("seed", range(4))
def test_merge_alignment_random(seed):
    rng = random.Random(seed)
    for _ in range(10):
        # Few short reads over a wide window leave gaps: then both must refuse alike.
        r = workloads.reads_over_scaffold(
            rng, rng.randint(1, 12), rng.randint(5, 60), rng.randint(60, 200)
        )
        assert outcome(pure.merge_alignment, r.args()) == outcome(rules.merge_alignment, r.args())


def outcome(fn, args):
    try:
        return fn(*args)
    except ValueError as exc:
        return ("ValueError", str(exc))


def random_value(rng):
    return rng.choice(
        [
            None,
            "",
            "x y",
            rng.randint(-(10**6), 10**6),
            rng.random() * 1e3,
            True,
            False,
            1e-7,
            float("inf"),
            10**25,
            b"b",
            "é",
        ]
    )


@pytest.mark.parametrize("seed", range(4))
def test_format_rows_random(seed):
    rng = random.Random(seed)
    cols = ["a", "b", "c", "d", 0]
    for _ in range(10):
        records = []
        for _ in range(rng.randint(0, 12)):
            rec = {c: random_value(rng) for c in cols if rng.random() < 0.8}
            records.append(rng.choice([rec, rec, rec, ("t0", random_value(rng)), None]))
        want = rules.format_rows(records, cols)
        assert m.format_rows(records, cols) == want
        dicts = [r for r in records if type(r) is dict]
        want = rules.format_rows(dicts, cols)
        assert pure.format_rows_join(dicts, cols) == want
        assert pure.format_rows_genexpr(dicts, cols) == want
