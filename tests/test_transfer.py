"""`project_region` and `transfer_regions`: interval projection through an alignment.

Project decision: positions are carried in 64 bits inside the module, so results
near the 32-bit limits are the true arithmetic values rather than wrapped ones.
"""

import random
from typing import Any

import pytest

from _markup import project_region, transfer_regions
from testkit import rules

INT32_MAX = 2**31 - 1
INT32_MIN = -(2**31)

# The rows of the worked examples of project_region and transfer_regions.
QALN = "AC-GTTA"
TALN = "ACGG-TA"


def via_project(
    qaln: str, taln: str, q_start: int, t_start: int, start: int, end: int
) -> tuple[int, int]:
    """The documented relation between the two functions for one region.

    For q_start >= 1: project_region with the 0-based arguments, each
    found position plus one; (-1, -1) stays (-1, -1).  For any q_start: both walks
    replace a negative start at every counted column, and transfer_regions reports a
    region whose first stays negative as (-1, -1), so the relation becomes
    "(s + 1, e + 1) if s >= 0 else (-1, -1)".
    """
    s, e = project_region(qaln, taln, t_start - 1, q_start - 1, start - 1, end - 1)
    if q_start >= 1:
        if (s, e) == (-1, -1):
            return (-1, -1)
        assert s >= 0
        return (s + 1, e + 1)
    return (s + 1, e + 1) if s >= 0 else (-1, -1)


# ---------------------------------------------------------------------------
# project_region: worked example and edge cases


@pytest.mark.parametrize(
    "ref_start, ref_end, expected",
    [
        (1, 4, (1, 4)),
        (2, 2, (-1, -1)),  # the only target position faces a query gap
        (2, 3, (2, 2)),
        (3, 5, (2, 5)),  # inserted query residue 3 lies inside
        (10, 20, (-1, -1)),
        (4, 1, (-1, -1)),  # empty interval
        (0, 6, (0, 5)),
        (0, 0, (0, 0)),
        (5, 5, (5, 5)),
        (4, 4, (4, 4)),
        (3, 3, (2, 2)),
        (6, 6, (-1, -1)),  # one past the last target residue
        (-5, -1, (-1, -1)),  # entirely before the offset
        (-5, 1, (0, 1)),  # begins before the offset
        (0, INT32_MAX, (0, 5)),
        (INT32_MIN, INT32_MAX, (0, 5)),
    ],
)
def test_project_region_worked_example(
    ref_start: int, ref_end: int, expected: tuple[int, int]
) -> None:
    assert project_region(QALN, TALN, 0, 0, ref_start, ref_end) == expected


@pytest.mark.parametrize(
    "ref_start, ref_end, expected",
    [
        (101, 104, (51, 54)),
        (100, 105, (50, 55)),
        (102, 102, (-1, -1)),
        (0, 100, (50, 50)),
        (0, 99, (-1, -1)),
        (106, 200, (-1, -1)),
    ],
)
def test_project_region_worked_example_with_offsets(
    ref_start: int, ref_end: int, expected: tuple[int, int]
) -> None:
    assert project_region(QALN, TALN, 100, 50, ref_start, ref_end) == expected


@pytest.mark.parametrize(
    "qaln, taln, args, expected",
    [
        pytest.param("", "", (0, 0, 0, 10), (-1, -1), id="both-rows-empty"),
        pytest.param("", "ACGT", (0, 0, 0, 10), (-1, -1), id="query-row-empty"),
        pytest.param("ACGT", "", (0, 0, 0, 10), (-1, -1), id="target-row-empty"),
        pytest.param("ACGT", "ACGT", (10, 0, 0, 9), (-1, -1), id="interval-before-offset"),
        pytest.param("ACGT", "ACGT", (10, 0, 14, 20), (-1, -1), id="interval-after-end"),
        pytest.param("ACGT", "ACGT", (10, 0, 5, 11), (0, 1), id="interval-reaches-in"),
        pytest.param("--GT", "ACGT", (0, 0, 0, 3), (0, 1), id="start-deleted-moves-in"),
        pytest.param("AC--", "ACGT", (0, 0, 0, 3), (0, 1), id="end-deleted-moves-in"),
        pytest.param("A--T", "ACGT", (0, 0, 1, 2), (-1, -1), id="all-deleted"),
        pytest.param("ATTG", "A--G", (0, 0, 0, 1), (0, 3), id="insertion-inside"),
        pytest.param("TTAG", "--AG", (0, 0, 0, 1), (2, 3), id="insertion-before-first"),
        pytest.param("AGTT", "AG--", (0, 0, 0, 1), (0, 1), id="insertion-after-last"),
        pytest.param("AGTTC", "AG--C", (0, 0, 0, 1), (0, 1), id="insertion-before-next"),
        pytest.param("acgt", "ACGT", (0, 0, 0, 3), (0, 3), id="lowercase-query"),
        pytest.param("ACGT", "acgt", (0, 0, 0, 3), (0, 3), id="lowercase-target"),
        pytest.param("NNNN", "ACGT", (0, 0, 1, 2), (1, 2), id="N-is-residue"),
        pytest.param("TTTT", "AAAA", (0, 0, 1, 2), (1, 2), id="mismatches"),
        pytest.param("A..T", "A.GT", (0, 0, 1, 2), (1, 2), id="dot-is-residue"),
        pytest.param("A*? ", "ACGT", (0, 0, 1, 3), (1, 3), id="odd-bytes-are-residues"),
        pytest.param("A--CG", "A--CG", (0, 0, 1, 2), (1, 2), id="double-gap-column"),
        pytest.param("-A-C-G", "--AC-G", (0, 0, 0, 2), (1, 2), id="mixed-gaps"),
        pytest.param("ACGTACGT", "ACGT", (0, 0, 0, 10), (0, 3), id="longer-query-row"),
        pytest.param("ACGT", "ACGTACGT", (0, 0, 2, 10), (2, 3), id="longer-target-row"),
    ],
)
def test_project_region_edge_cases(
    qaln: str, taln: str, args: tuple[int, int, int, int], expected: tuple[int, int]
) -> None:
    assert project_region(qaln, taln, *args) == expected


@pytest.mark.parametrize(
    "qaln, taln",
    [
        ("ACGTACGTAC", "AC-GT"),
        ("A-GT", "ACGTTTTT-A"),
        ("AC-GTTA--", "ACGG-TA"),
        ("AC-GTTA", "ACGG-TAAC-G"),
    ],
)
def test_project_region_rows_of_different_length(qaln: str, taln: str) -> None:
    n = min(len(qaln), len(taln))
    for lo in range(-1, 9):
        for hi in range(-1, 9):
            assert project_region(qaln, taln, 0, 0, lo, hi) == project_region(
                qaln[:n], taln[:n], 0, 0, lo, hi
            )


@pytest.mark.parametrize(
    "qaln, taln, args, expected",
    [
        # Offset -3, interval covering query positions -3 and -2 only.
        pytest.param("AAAAAA", "AAAAAA", (0, -3, 0, 1), (-2, -2), id="negative-offset-example"),
        pytest.param("AAAAAA", "AAAAAA", (0, -3, 0, 4), (0, 1), id="reaches-zero"),
        pytest.param("AAAAAA", "AAAAAA", (0, -3, 0, 2), (-1, -1), id="last-at-minus-one"),
        pytest.param("AAAAAA", "AAAAAA", (0, -3, 3, 5), (0, 2), id="starts-at-zero"),
        pytest.param("A-AA", "AAAA", (0, -2, 0, 3), (0, 0), id="deletion-then-zero"),
        pytest.param("AATA", "AA-A", (0, -2, 0, 2), (1, 1), id="insertion-at-zero"),
    ],
)
def test_project_region_negative_query_offset(
    qaln: str, taln: str, args: tuple[int, int, int, int], expected: tuple[int, int]
) -> None:
    assert project_region(qaln, taln, *args) == expected


# ---------------------------------------------------------------------------
# project_region: 32-bit limits


def test_project_region_ref_end_max_runs_to_end() -> None:
    qaln = "AC-GTTA" * 50 + "GG"
    taln = "ACGG-TA" * 50 + "--"
    result = project_region(qaln, taln, 0, 0, 0, INT32_MAX)
    assert result == rules.project_region(qaln, taln, 0, 0, 0, INT32_MAX)
    # The last aligned column is the last "A" before the trailing insertion.
    assert result == (0, 6 * 50 - 1)


def test_project_region_ref_end_max_from_midway() -> None:
    qaln = "ACGTACGTAC-"
    taln = "ACGTACGTA-C"
    assert project_region(qaln, taln, 0, 0, 4, INT32_MAX) == (4, 8)
    assert project_region(qaln, taln, 0, 0, INT32_MAX, INT32_MAX) == (-1, -1)


def test_project_region_target_offset_at_max() -> None:
    rows = "A" * 10
    # Target positions are 2**31-1, 2**31, ...: only the first lies in any 32-bit interval.
    assert project_region(rows, rows, INT32_MAX, 0, INT32_MAX, INT32_MAX) == (0, 0)
    assert project_region(rows, rows, INT32_MAX, 0, INT32_MIN, INT32_MAX) == (0, 0)
    assert project_region(rows, rows, INT32_MAX - 3, 0, INT32_MAX, INT32_MAX) == (3, 3)
    assert project_region(rows, rows, INT32_MAX - 3, 0, 0, INT32_MAX) == (0, 3)


def test_project_region_query_offset_at_max_goes_above_32_bits() -> None:
    rows = "A" * 10
    assert project_region(rows, rows, 0, INT32_MAX, 0, 9) == (INT32_MAX, INT32_MAX + 9)
    assert project_region(rows, rows, 0, INT32_MAX, 5, 5) == (INT32_MAX + 5, INT32_MAX + 5)


@pytest.mark.parametrize(
    "args, expected",
    [
        # All query positions negative: start follows end (the negative-start rule).
        ((INT32_MIN, INT32_MIN, INT32_MIN, INT32_MAX), (INT32_MIN + 2, INT32_MIN + 2)),
        ((INT32_MIN, 0, INT32_MIN, INT32_MIN), (0, 0)),
        ((INT32_MIN, 0, INT32_MIN, INT32_MIN + 1), (0, 1)),
        ((INT32_MIN, 0, INT32_MIN + 2, INT32_MAX), (2, 2)),
        ((0, 0, INT32_MIN, INT32_MIN), (-1, -1)),
        ((0, 0, INT32_MIN, -1), (-1, -1)),
        ((0, 0, INT32_MIN, 1), (0, 1)),
        ((0, INT32_MIN, 0, 2), (INT32_MIN + 2, INT32_MIN + 2)),
        ((INT32_MAX, INT32_MIN, INT32_MIN, INT32_MAX), (INT32_MIN, INT32_MIN)),
        ((0, 0, INT32_MAX, INT32_MIN), (-1, -1)),
    ],
)
def test_project_region_lower_limit(
    args: tuple[int, int, int, int], expected: tuple[int, int]
) -> None:
    assert project_region("AAA", "AAA", *args) == expected
    assert rules.project_region("AAA", "AAA", *args) == expected


# ---------------------------------------------------------------------------
# transfer_regions: worked example and edge cases

WORKED_REGIONS = [
    ((2, 5), (2, 5)),  # columns at target 2, 4 and 5; query 4 is inside by insertion
    ((3, 3), (-1, -1)),  # the only target position is deleted in the query
    ((4, 6), (3, 6)),
    ((5, 4), (-1, -1)),  # empty region
    ((11, 20), (-1, -1)),  # beyond the alignment
    ((5, 7), (5, 6)),  # clipped to the alignment
]


@pytest.mark.parametrize("region, expected", WORKED_REGIONS)
def test_transfer_regions_worked_example_one_region(
    region: tuple[int, int], expected: tuple[int, int]
) -> None:
    start, end = region
    assert transfer_regions(QALN, TALN, 1, 1, [start], [end]) == [expected]


def test_transfer_regions_worked_example_together() -> None:
    starts = [r[0][0] for r in WORKED_REGIONS]
    ends = [r[0][1] for r in WORKED_REGIONS]
    assert transfer_regions(QALN, TALN, 1, 1, starts, ends) == [r[1] for r in WORKED_REGIONS]


def test_transfer_regions_worked_example_reversed() -> None:
    regions = list(reversed(WORKED_REGIONS))
    starts = [r[0][0] for r in regions]
    ends = [r[0][1] for r in regions]
    assert transfer_regions(QALN, TALN, 1, 1, starts, ends) == [r[1] for r in regions]


@pytest.mark.parametrize(
    "region, expected",
    [
        ((102, 105), (52, 55)),
        ((101, 106), (51, 56)),
        ((103, 103), (-1, -1)),
        ((1, 101), (51, 51)),
        ((1, 100), (-1, -1)),
    ],
)
def test_transfer_regions_worked_example_with_starts(
    region: tuple[int, int], expected: tuple[int, int]
) -> None:
    assert transfer_regions(QALN, TALN, 51, 101, [region[0]], [region[1]]) == [expected]


@pytest.mark.parametrize(
    "qaln, taln",
    [("", ""), (QALN, TALN), ("ACGT", "AC"), ("----", "----"), ("A" * 100, "")],
)
def test_transfer_regions_no_regions(qaln: str, taln: str) -> None:
    assert transfer_regions(qaln, taln, 1, 1, [], []) == []
    assert transfer_regions(qaln, taln, 1, 1, [], [5, 6]) == []


def test_transfer_regions_extra_ends_ignored() -> None:
    assert transfer_regions(QALN, TALN, 1, 1, [2], [5, 1, 999]) == [(2, 5)]
    assert transfer_regions(QALN, TALN, 1, 1, [2, 4], [5, 6, 3]) == [(2, 5), (3, 6)]
    # An extra end far beyond the alignment changes nothing either.
    assert transfer_regions(QALN, TALN, 1, 1, [2], [3, INT32_MAX]) == [(2, 2)]


@pytest.mark.parametrize(
    "starts, ends",
    [
        ([2], []),
        ([2, 4], [5]),
        ([1, 2, 3], (4, 5)),
        (range(10), range(9)),
    ],
)
def test_transfer_regions_fewer_ends_raises_valueerror(
    starts: range | list[int], ends: range | list[int] | tuple[int, int]
) -> None:
    with pytest.raises(ValueError) as info:
        transfer_regions(QALN, TALN, 1, 1, starts, ends)
    assert str(info.value).startswith("transfer_regions: ")


def test_transfer_regions_fewer_ends_raises_even_on_empty_rows() -> None:
    with pytest.raises(ValueError, match=r"^transfer_regions: "):
        transfer_regions("", "", 1, 1, [1], [])


def test_transfer_regions_module_usable_after_valueerror() -> None:
    with pytest.raises(ValueError):
        transfer_regions(QALN, TALN, 1, 1, [2, 3], [5])
    assert transfer_regions(QALN, TALN, 1, 1, [2], [5]) == [(2, 5)]


@pytest.mark.parametrize(
    "starts, ends",
    [
        pytest.param([5, 4, 3, 2, 1], [7, 6, 5, 4, 3], id="descending"),
        pytest.param([1, 2, 3, 1], [6, 5, 4, 2], id="nested"),
        pytest.param([1, 3, 2], [4, 6, 5], id="overlapping"),
        pytest.param([2, 2, 2, 4, 2], [5, 5, 5, 6, 5], id="repeated"),
        pytest.param([6, 1, 3, 7], [1, 6, 3, 2], id="with-empty"),
    ],
)
def test_transfer_regions_each_region_alone(starts: list[int], ends: list[int]) -> None:
    together = transfer_regions(QALN, TALN, 1, 1, starts, ends)
    pairs = zip(starts, ends, strict=False)
    alone = [transfer_regions(QALN, TALN, 1, 1, [s], [e])[0] for s, e in pairs]
    assert together == alone
    assert together == rules.transfer_regions(QALN, TALN, 1, 1, starts, ends)


@pytest.mark.parametrize(
    "qaln, taln, q_start, t_start, region, expected",
    [
        pytest.param("ACGT", "ACGT", 1, 1, (3, 2), (-1, -1), id="start-after-end"),
        pytest.param("A-GT", "ACGT", 1, 1, (2, 2), (-1, -1), id="single-deleted"),
        pytest.param("A--T", "ACGT", 1, 1, (2, 3), (-1, -1), id="all-deleted"),
        pytest.param("--GT", "ACGT", 1, 1, (1, 4), (1, 2), id="start-deleted-moves-in"),
        pytest.param("AC--", "ACGT", 1, 1, (1, 4), (1, 2), id="end-deleted-moves-in"),
        pytest.param("ACGT", "ACGT", 1, 10, (1, 10), (1, 1), id="begins-before-t_start"),
        pytest.param("ACGT", "ACGT", 1, 10, (-5, 11), (1, 2), id="negative-region-start"),
        pytest.param("ACGT", "ACGT", 1, 10, (1, 9), (-1, -1), id="before-t_start"),
        pytest.param("ACGT", "ACGT", 1, 10, (14, 20), (-1, -1), id="after-alignment"),
        pytest.param("TTAG", "--AG", 1, 1, (1, 2), (3, 4), id="insertion-before-first"),
        pytest.param("AGTT", "AG--", 1, 1, (1, 2), (1, 2), id="insertion-after-last"),
        pytest.param("ATTG", "A--G", 1, 1, (1, 2), (1, 4), id="insertion-inside"),
        pytest.param("acgt", "ACGT", 1, 1, (2, 3), (2, 3), id="lowercase-query"),
        pytest.param("ACGT", "acgt", 1, 1, (2, 3), (2, 3), id="lowercase-target"),
        pytest.param("NNNN", "ACGT", 1, 1, (2, 3), (2, 3), id="N-is-residue"),
        pytest.param("TTTT", "AAAA", 1, 1, (2, 3), (2, 3), id="mismatches"),
        pytest.param("A..T", "A.GT", 1, 1, (2, 3), (2, 3), id="dot-is-residue"),
        pytest.param("A--CG", "A--CG", 1, 1, (2, 3), (2, 3), id="double-gap-column"),
        pytest.param("ACGTACGT", "ACGT", 1, 1, (1, 10), (1, 4), id="longer-query-row"),
        pytest.param("ACGT", "ACGTACGT", 1, 1, (3, 10), (3, 4), id="longer-target-row"),
        pytest.param("", "ACGT", 1, 1, (1, 4), (-1, -1), id="query-row-empty"),
        pytest.param("ACGT", "", 1, 1, (1, 4), (-1, -1), id="target-row-empty"),
        # q_start 0: the first query residue is position 0.
        pytest.param("ACGT", "ACGT", 0, 1, (1, 1), (-1, -1), id="q0-only-first"),
        pytest.param("ACGT", "ACGT", 0, 1, (1, 2), (1, 1), id="q0-first-replaced"),
        pytest.param("ACGT", "ACGT", 0, 1, (1, 4), (1, 3), id="q0-whole"),
        pytest.param("A-GT", "ACGT", 0, 1, (1, 2), (-1, -1), id="q0-deleted-second"),
        pytest.param("ACGT", "ACGT", -2, 1, (1, 3), (-1, -1), id="negative-all-below-1"),
        pytest.param("ACGT", "ACGT", -2, 1, (1, 4), (1, 1), id="negative-reaches-1"),
        pytest.param("ACGT", "ACGT", -2, 1, (4, 4), (1, 1), id="negative-only-at-1"),
    ],
)
def test_transfer_regions_edge_cases(
    qaln: str,
    taln: str,
    q_start: int,
    t_start: int,
    region: tuple[int, int],
    expected: tuple[int, int],
) -> None:
    result = transfer_regions(qaln, taln, q_start, t_start, [region[0]], [region[1]])
    assert result == [expected]
    got = rules.transfer_regions(qaln, taln, q_start, t_start, [region[0]], [region[1]])
    assert got == [expected]


def test_transfer_regions_bytes_rows() -> None:
    assert transfer_regions(QALN.encode(), bytearray(TALN.encode()), 1, 1, [2], [5]) == [(2, 5)]


# ---------------------------------------------------------------------------
# transfer_regions: 32-bit limits


def test_transfer_regions_region_end_max_runs_to_end() -> None:
    qaln = "AC-GTTA" * 50 + "GG"
    taln = "ACGG-TA" * 50 + "--"
    assert transfer_regions(qaln, taln, 1, 1, [1], [INT32_MAX]) == [(1, 6 * 50)]
    assert transfer_regions(qaln, taln, 1, 1, [4], [INT32_MAX]) == [(3, 6 * 50)]


def test_transfer_regions_query_start_at_max_goes_above_32_bits() -> None:
    rows = "A" * 10
    assert transfer_regions(rows, rows, INT32_MAX, 1, [1, 5], [10, 5]) == [
        (INT32_MAX, INT32_MAX + 9),
        (INT32_MAX + 4, INT32_MAX + 4),
    ]


def test_transfer_regions_target_start_at_max() -> None:
    rows = "A" * 10
    # 1-based target positions 2**31-1, 2**31, ...: only the first is in any 32-bit region.
    assert transfer_regions(rows, rows, 1, INT32_MAX, [INT32_MAX], [INT32_MAX]) == [(1, 1)]
    assert transfer_regions(rows, rows, 1, INT32_MAX, [INT32_MIN], [INT32_MAX]) == [(1, 1)]
    assert transfer_regions(rows, rows, 1, INT32_MAX - 2, [1], [INT32_MAX]) == [(1, 3)]
    assert transfer_regions(rows, rows, 1, INT32_MAX - 2, [INT32_MAX], [INT32_MAX]) == [(3, 3)]


@pytest.mark.parametrize(
    "q_start, t_start, starts, ends, expected",
    [
        pytest.param(1, INT32_MIN, [INT32_MIN], [INT32_MIN + 2], [(1, 3)], id="t_start-min"),
        pytest.param(1, INT32_MIN, [INT32_MIN], [INT32_MIN], [(1, 1)], id="single-at-min"),
        pytest.param(
            1,
            INT32_MIN,
            [INT32_MIN + 1, INT32_MIN],
            [INT32_MIN + 1, INT32_MAX],
            [(2, 2), (1, 4)],
            id="t_start-min-two-regions",
        ),
        pytest.param(1, INT32_MIN, [1], [4], [(-1, -1)], id="t_start-min-region-far"),
        pytest.param(INT32_MIN, 1, [1], [4], [(-1, -1)], id="q_start-min"),
        pytest.param(INT32_MIN, 1, [INT32_MIN], [INT32_MAX], [(-1, -1)], id="q_start-min-all"),
        pytest.param(1, 1, [INT32_MIN], [INT32_MIN], [(-1, -1)], id="region-at-min"),
        pytest.param(1, 1, [INT32_MIN], [2], [(1, 2)], id="region-from-min"),
        pytest.param(1, 1, [INT32_MIN], [INT32_MAX], [(1, 4)], id="region-full-range"),
        pytest.param(1, 1, [3], [INT32_MIN], [(-1, -1)], id="end-at-min"),
        pytest.param(INT32_MIN, INT32_MIN, [INT32_MIN], [INT32_MAX], [(-1, -1)], id="all-min"),
    ],
)
def test_transfer_regions_lower_limit(
    q_start: int, t_start: int, starts: list[int], ends: list[int], expected: list[tuple[int, int]]
) -> None:
    assert transfer_regions("AAAA", "AAAA", q_start, t_start, starts, ends) == expected
    assert rules.transfer_regions("AAAA", "AAAA", q_start, t_start, starts, ends) == expected


# ---------------------------------------------------------------------------
# Randomized comparison

RESIDUES = "ACGTacgtN."


def random_alignment(rng: random.Random) -> tuple[str, str]:
    length = rng.choice([0, 1, 2, 3, rng.randint(4, 15), rng.randint(16, 60)])
    q, t = [], []
    for _ in range(length):
        r = rng.random()
        if r < 0.6:
            q.append(rng.choice(RESIDUES))
            t.append(rng.choice(RESIDUES))
        elif r < 0.78:
            q.append("-")
            t.append(rng.choice(RESIDUES))
        elif r < 0.96:
            q.append(rng.choice(RESIDUES))
            t.append("-")
        else:
            q.append("-")
            t.append("-")
    qaln, taln = "".join(q), "".join(t)
    # Sometimes one row is longer; its tail must be ignored.
    if rng.random() < 0.15:
        tail = "".join(rng.choice(RESIDUES + "-") for _ in range(rng.randint(1, 6)))
        if rng.random() < 0.5:
            qaln += tail
        else:
            taln += tail
    return qaln, taln


def random_regions(
    rng: random.Random, t_start: int, span: int
) -> tuple[list[Any], list[Any]] | tuple[list[int], list[int]]:
    count = rng.choice([0, 1, 1, 2, 3, rng.randint(4, 8)])
    starts, ends = [], []
    for _ in range(count):
        a = rng.randint(t_start - 5, t_start + span + 5)
        b = rng.randint(t_start - 5, t_start + span + 5)
        if rng.random() < 0.85:
            a, b = min(a, b), max(a, b)
        starts.append(a)
        ends.append(b)
    return starts, ends


@pytest.mark.parametrize("seed", [1, 2, 3, 4, 5])
def test_random_against_walk_and_project_region(seed: int) -> None:
    rng = random.Random(seed)
    for _ in range(800):
        qaln, taln = random_alignment(rng)
        q_start = rng.choice([1, 1, 0, -1, rng.randint(-20, 0), rng.randint(1, 500)])
        t_start = rng.choice([1, 1, 0, rng.randint(-20, 0), rng.randint(1, 500)])
        starts, ends = random_regions(rng, t_start, len(taln))
        extra = [rng.randint(-50, 50) for _ in range(rng.choice([0, 0, 0, 1, 2]))]
        case = (qaln, taln, q_start, t_start, starts, ends + extra)

        result = transfer_regions(*case)

        # (b) the reference of the rules.
        assert result == rules.transfer_regions(*case), case

        # (a) project_region, region by region, under the documented relation.
        assert result == [
            via_project(qaln, taln, q_start, t_start, s, e)
            for s, e in zip(starts, ends, strict=False)
        ], case

        # project_region itself against the reference.
        for s, e in zip(starts, ends, strict=False):
            args = (qaln, taln, t_start - 1, q_start - 1, s - 1, e - 1)
            assert project_region(*args) == rules.project_region(*args), args


EXTREMES = [
    INT32_MIN,
    INT32_MIN + 1,
    INT32_MIN + 2,
    -1,
    0,
    1,
    2,
    INT32_MAX - 2,
    INT32_MAX - 1,
    INT32_MAX,
]


@pytest.mark.parametrize("seed", [11, 12])
def test_random_near_32_bit_limits(seed: int) -> None:
    rng = random.Random(seed)
    for _ in range(500):
        qaln, taln = random_alignment(rng)
        q_start = rng.choice(EXTREMES)
        t_start = rng.choice(EXTREMES)
        count = rng.randint(0, 4)
        starts, ends = [], []
        for _ in range(count):
            base = rng.choice(EXTREMES + [t_start])
            starts.append(max(INT32_MIN, min(INT32_MAX, base + rng.randint(-3, 3))))
            base = rng.choice(EXTREMES + [t_start + len(taln)])
            ends.append(max(INT32_MIN, min(INT32_MAX, base + rng.randint(-3, 3))))
        case = (qaln, taln, q_start, t_start, starts, ends)
        assert transfer_regions(*case) == rules.transfer_regions(*case), case

        # project_region with extreme 0-based arguments.
        args = (
            qaln,
            taln,
            rng.choice(EXTREMES),
            rng.choice(EXTREMES),
            rng.choice(EXTREMES),
            rng.choice(EXTREMES),
        )
        assert project_region(*args) == rules.project_region(*args), args
