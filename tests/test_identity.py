"""aln_identity: identity over a germline range of one gapped alignment.

Expected values come from hand-worked alignments and, on random alignments,
from the reference of the rules (testkit/rules.py). Positions are wide
integers, so counts near the 32-bit limits are written with their true values.
"""

import random

import pytest

from _markup import aln_identity
from testkit import rules
from testkit.rows import I32_MAX, I32_MIN, near, random_rows


def random_identity_case(rng: random.Random, scale: str) -> tuple[bytes, bytes, int, int, int]:
    qaln, taln = random_rows(rng)
    n = len(taln)
    if scale == "small":
        tstart = rng.randint(-5, 12)
    else:
        tstart = rng.choice((I32_MIN, I32_MIN + 2, I32_MAX - rng.randint(0, 30)))
    lo, hi = near(rng, tstart, n), near(rng, tstart, n)
    if rng.random() < 0.8:
        lo, hi = min(lo, hi), max(lo, hi)
    if scale != "small" and rng.random() < 0.3:
        lo, hi = I32_MIN, I32_MAX
    return (qaln, taln, tstart, lo, hi)


# Query ac-gTTA against ACGG-TA: germline coordinates 1..6 on columns 0-3, 5, 6.
ID_Q, ID_T = "ac-gTTA", "ACGG-TA"


@pytest.mark.parametrize(
    ("tstart", "t_lo", "t_hi", "expected"),
    [
        (1, 1, 7, 5 / 6),  # the query gap at coordinate 3 is the one difference
        (1, 3, 3, 0.0),  # the only position faces a query gap
        (1, 2, 5, 0.75),
        (1, 8, 9, -1.0),  # beyond the germline
        (1, 1, 1, 1.0),  # lowercase a against A
        (1, 5, 5, 1.0),  # coordinate 5 is column 5: the insertion takes no coordinate
        (1, 4, 6, 1.0),
        (1, 0, 0, -1.0),  # before the germline
        (1, 6, 1, -1.0),  # inverted range
        (0, 0, 5, 5 / 6),  # any numbering works when start and range share it
        (-10, -8, -8, 0.0),
    ],
)
def test_identity_worked_example(tstart: int, t_lo: int, t_hi: int, expected: float) -> None:
    got = aln_identity(ID_Q, ID_T, tstart, t_lo, t_hi)
    assert type(got) is float
    assert got == expected


@pytest.mark.parametrize(
    ("qaln", "taln", "tstart", "t_lo", "t_hi", "expected"),
    [
        pytest.param("", "", 1, 1, 10, -1.0, id="both-rows-empty"),
        pytest.param("ACGT", "", 1, 1, 10, -1.0, id="target-empty"),
        pytest.param("", "ACGT", 1, 1, 10, -1.0, id="query-empty"),
        pytest.param("ACGT", "ACGT", 1, 3, 2, -1.0, id="inverted-range"),
        pytest.param("ACGT", "AC--", 1, 3, 4, -1.0, id="range-reached-only-by-insertions"),
        pytest.param("A--T", "ACGT", 1, 2, 3, 0.0, id="all-positions-face-query-gaps"),
        pytest.param("ACGTTT", "ACG", 1, 1, 10, 1.0, id="longer-query-tail-ignored"),
        pytest.param("AC", "ACGT", 1, 1, 4, 1.0, id="longer-target-tail-ignored"),
        pytest.param("AC", "AGGT", 1, 1, 4, 0.5, id="mismatch-within-common-length"),
        pytest.param("acgt", "ACGT", 1, 1, 4, 1.0, id="lowercase-query"),
        pytest.param("ACGT", "acgt", 1, 1, 4, 1.0, id="lowercase-target"),
        pytest.param("xA", "XA", 1, 1, 2, 1.0, id="case-ignored-for-any-letter"),
        pytest.param("NN", "NA", 1, 1, 2, 0.5, id="N-equals-only-N"),
        pytest.param("AN", "AN", 1, 1, 2, 1.0, id="N-against-N-is-identical"),
        pytest.param(".A", ".a", 1, 1, 2, 1.0, id="dot-is-a-residue-compared-by-value"),
        pytest.param("A.", "..", 1, 1, 2, 0.5, id="dot-in-target-is-a-germline-position"),
        pytest.param("A-C", "A-C", 1, 2, 2, 1.0, id="both-gap-column-takes-no-coordinate"),
        pytest.param("AAA", "AAA", 5, 6, 6, 1.0, id="columns-outside-only-advance"),
        pytest.param(b"aC", bytearray(b"AC"), 1, 1, 2, 1.0, id="bytes-rows"),
    ],
)
def test_identity_edge_cases(
    qaln: bytes | str, taln: bytearray | str, tstart: int, t_lo: int, t_hi: int, expected: float
) -> None:
    assert aln_identity(qaln, taln, tstart, t_lo, t_hi) == expected


@pytest.mark.parametrize(
    ("qaln", "taln", "tstart", "t_lo", "t_hi", "expected"),
    [
        # Coordinates run on past the 32-bit maximum instead of wrapping round
        # into a range at the bottom of the 32-bit scale.
        ("ACC", "AAA", I32_MAX, I32_MIN, I32_MAX, 1.0),
        ("AAA", "AAA", I32_MAX, I32_MIN, I32_MIN + 5, -1.0),
        ("AAA", "AAC", I32_MIN, I32_MIN, I32_MIN + 1, 1.0),
    ],
)
def test_identity_near_32_bit_limits(
    qaln: str, taln: str, tstart: int, t_lo: int, t_hi: int, expected: float
) -> None:
    assert aln_identity(qaln, taln, tstart, t_lo, t_hi) == expected


def test_identity_keywords() -> None:
    assert aln_identity(t_hi=7, t_lo=1, tstart=1, taln=ID_T, qaln=ID_Q) == 5 / 6


@pytest.mark.parametrize("scale", ["small", "near_limits"])
def test_identity_matches_reference_on_random_alignments(scale: str) -> None:
    rng = random.Random(7321 if scale == "small" else 7322)
    for _ in range(3000):
        case = random_identity_case(rng, scale)
        assert aln_identity(*case) == rules.aln_identity(*case), case
