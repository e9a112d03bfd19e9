"""Alignment construction: gapless D germline alignment and contig stitching.

Expected values come from hand-worked cases, from properties checked by
exhaustive search or against a known layout, and, on random inputs, from the
reference of the rules (testkit/rules.py).
"""

import random
from collections.abc import Callable
from typing import Any

import pytest

import _markup
from testkit import rules

INT32_MAX = 2**31 - 1
INT32_MIN = -(2**31)

NO_READS = "merge_alignment: no reads"
BAD_OFFSET = "merge_alignment: read offset outside contig"
GAP = "merge_alignment: uncovered scaffold column (coverage gap)"


def _b(s: str) -> bytes:
    return s.encode("utf-8") if isinstance(s, str) else bytes(s)


# ---------------------------------------------------------------------------
# d_local_align
# ---------------------------------------------------------------------------


def _fold(c: int) -> int:
    # ASCII a-z only; every other byte (including >= 128) is left alone.
    return c - 32 if 97 <= c <= 122 else c


def brute_best_score(interior: str, d: str) -> int:
    """Highest score of any gapless segment, by exhaustive enumeration."""
    a, b = _b(interior), _b(d)
    best = 0
    for i in range(len(a)):
        for j in range(len(b)):
            total = 0
            for n in range(min(len(a) - i, len(b) - j)):
                total += 1 if _fold(a[i + n]) == _fold(b[j + n]) else -1
                best = max(best, total)
    return best


NONE = (0, -1, -1, -1, -1)


@pytest.mark.parametrize(
    "interior, d, expected",
    [
        # worked examples
        ("ACGT", "CG", (2, 1, 2, 0, 1)),
        ("AC", "ACAC", (2, 0, 1, 2, 3)),
        ("ACA", "AGA", (1, 0, 0, 2, 2)),
        ("ACAA", "AGAA", (2, 2, 3, 2, 3)),
        ("acgt", "CGT", (3, 1, 3, 0, 2)),
        ("AAA", "TTT", NONE),
        # empty inputs
        ("", "ACG", NONE),
        ("ACG", "", NONE),
        ("", "", NONE),
        # exactly one matching pair
        ("TCT", "GAC", (1, 1, 1, 2, 2)),
        # two isolated matches on diagonals -1 and +1: the lower one is reported
        ("CA", "AC", (1, 0, 0, 1, 1)),
        # d longer than interior; segment from the middle of d
        ("GT", "AAAGTAAA", (2, 0, 1, 3, 4)),
        # equal scores on one diagonal: the segment that ends first wins
        ("ACTTGT", "ACGGGT", (2, 0, 1, 0, 1)),
        # case folding both ways
        ("ACGT", "acgt", (4, 0, 3, 0, 3)),
        ("aCgT", "AcGt", (4, 0, 3, 0, 3)),
        # N is an ordinary letter
        ("N", "n", (1, 0, 0, 0, 0)),
        ("N", "A", NONE),
        ("NNN", "ACG", NONE),
        # '-' is compared like a letter
        ("A-C", "-", (1, 1, 1, 0, 0)),
        ("A-C", "G-C", (2, 1, 2, 1, 2)),
        # only a-z fold: '`' is not '@', '{' is not '[', '~' is not '^'
        ("`{~", "@[^", NONE),
        ("@", "@", (1, 0, 0, 0, 0)),
    ],
)
def test_d_local_align_cases(
    interior: str, d: str, expected: tuple[int, int, int, int, int]
) -> None:
    assert _markup.d_local_align(interior, d) == expected


@pytest.mark.parametrize(
    "interior, d, expected",
    [
        # e-acute vs E-acute: lead byte C3 matches, trail bytes A9/89 differ
        # (they differ by 32, so folding them would wrongly match)
        ("\u00e9", "\u00c9", (1, 0, 0, 0, 0)),
        (b"\xe1", b"\xc1", NONE),
        (b"\xe1", b"\xe1", (1, 0, 0, 0, 0)),
        # offsets count bytes of the UTF-8 form
        ("\u00e9AC", "AC", (2, 2, 3, 0, 1)),
    ],
)
def test_d_local_align_high_bytes_unfolded(
    interior: bytes | str, d: bytes | str, expected: tuple[int, int, int, int, int]
) -> None:
    assert _markup.d_local_align(interior, d) == expected


def test_d_local_align_keywords_and_result_types() -> None:
    res = _markup.d_local_align(d="CG", interior="ACGT")
    assert type(res) is tuple
    assert all(type(x) is int for x in res)
    assert res == (2, 1, 2, 0, 1)


@pytest.mark.parametrize(
    "alphabet, max_len, n, seed",
    [
        ("ACgt", 10, 1500, 11),
        ("AC", 12, 1000, 12),
        ("ACGTNacgtn-", 9, 800, 13),
    ],
)
def test_d_local_align_matches_reference_on_random_strings(
    alphabet: str, max_len: int, n: int, seed: int
) -> None:
    rng = random.Random(seed)
    for _ in range(n):
        interior = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, max_len)))
        d = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, max_len)))
        got = _markup.d_local_align(interior, d)
        assert got == rules.d_local_align(interior, d), (interior, d)


def test_d_local_align_segment_is_optimal_and_consistent() -> None:
    rng = random.Random(21)
    for _ in range(600):
        interior = "".join(rng.choice("ACgt") for _ in range(rng.randint(0, 9)))
        d = "".join(rng.choice("acGT") for _ in range(rng.randint(0, 9)))
        score, i0, i1, d0, d1 = _markup.d_local_align(interior, d)
        assert score == brute_best_score(interior, d), (interior, d)
        if score == 0:
            assert (i0, i1, d0, d1) == (-1, -1, -1, -1)
            continue
        assert i1 - i0 == d1 - d0 >= 0
        assert i0 >= 0 and i1 < len(interior) and d0 >= 0 and d1 < len(d)
        pairs = [
            1 if interior[i0 + n].upper() == d[d0 + n].upper() else -1 for n in range(i1 - i0 + 1)
        ]
        assert sum(pairs) == score
        # a segment never opens with a stretch that scores 0 or less
        assert all(sum(pairs[: n + 1]) > 0 for n in range(len(pairs) - 1)), (interior, d)


# ---------------------------------------------------------------------------
# merge_alignment
# ---------------------------------------------------------------------------


def _outcome(fn: Callable[..., Any], args: tuple[Any, ...]) -> tuple[str, Any]:
    try:
        return ("ok", fn(*args))
    except ValueError as exc:
        return ("error", str(exc))


def merge(
    reads: list[tuple[str, str, int, int, int]], contig: str
) -> tuple[str, str, int, int, int, int]:
    """reads: list of (qaln, taln, qstart, tstart, offset)."""
    cols = list(zip(*reads, strict=False)) if reads else [(), (), (), (), ()]
    qalns, talns, qstarts, tstarts, offsets = (list(c) for c in cols)
    return _markup.merge_alignment(qalns, talns, qstarts, tstarts, offsets, contig)


MERGE_CASES = {
    "worked example": (
        [("ACGTGA", "ACGT-A", 1, 101, 2), ("TGATGT", "T-ACGT", 2, 104, 4)],
        "TTACGTGACGT",
        ("ACGTGACGT", "ACGT-ACGT", 3, 11, 101, 108),
    ),
    "one read with empty rows": (
        [("", "", 1, 50, 0)],
        "ACGT",
        ("", "", -1, -1, 50, 49),
    ),
    "insertion run kept before a claimed deletion": (
        [("AC-G", "A-TG", 1, 1, 0)],
        "ACG",
        ("AC-G", "A-TG", 1, 3, 1, 3),
    ),
    "alignment opening with an insertion": (
        [("CAG", "-AG", 1, 1, 0)],
        "CAG",
        ("CAG", "-AG", 2, 3, 1, 2),
    ),
    "insertion at the end of a read is dropped": (
        [("ACG", "AC-", 1, 1, 0)],
        "ACG",
        ("AC", "AC", 1, 2, 1, 2),
    ),
    "window of deletions only": (
        [("--", "AC", 1, 7, 0)],
        "",
        ("--", "AC", -1, -1, 7, 8),
    ),
    "letters pass through; dot is a letter; read letters ignored": (
        [("xyz", "g.T", 1, 1, 0)],
        "a.c",
        ("a.c", "g.T", 1, 3, 1, 3),
    ),
    "empty column does not break an insertion run": (
        [("AC-G", "A--G", 1, 1, 0)],
        "ACG",
        ("ACG", "A-G", 1, 3, 1, 2),
    ),
    "empty columns at both ends": (
        [("-A-", "-C-", 1, 4, 0)],
        "G",
        ("G", "C", 1, 1, 4, 4),
    ),
    "read letter differs from contig": (
        [("TTT", "AAA", 1, 1, 1)],
        "GACG",
        ("ACG", "AAA", 2, 4, 1, 3),
    ),
    "reads that only touch": (
        [("AC", "AC", 1, 1, 0), ("GT", "GT", 3, 3, 0)],
        "ACGT",
        ("ACGT", "ACGT", 1, 4, 1, 4),
    ),
    "extra target letters covered by a later read": (
        [("A", "AC", 1, 1, 0), ("C", "C", 2, 2, 0)],
        "AC",
        ("AC", "AC", 1, 2, 1, 2),
    ),
    "run carried into a column claimed by a deletion is discarded": (
        [("A-", "AG", 1, 1, 0), ("AT", "A-", 1, 1, 0), ("AXC", "A-G", 1, 1, 0)],
        "ATC",
        ("A-", "AG", 1, 1, 1, 2),
    ),
    "later read adds an insertion before its own column": (
        [("AC", "AC", 1, 1, 0), ("CGT", "C-T", 2, 2, 0)],
        "ACGT",
        ("ACGT", "AC-T", 1, 4, 1, 3),
    ),
    "insertion before a deletion, letters past the contig end dropped": (
        [("AGX-", "A--C", 1, 1, 0)],
        "AG",
        ("AG-", "A-C", 1, 1, 1, 2),
    ),
    "insertion letters before the contig start dropped": (
        [("XYAC", "--AC", 0, 1, 0)],
        "GAC",
        ("GAC", "-AC", 2, 3, 1, 2),
    ),
    "insertion wholly outside the contig leaves nothing": (
        [("XAC", "-AC", 0, 1, 0)],
        "AC",
        ("AC", "AC", 1, 2, 1, 2),
    ),
    "insertion outside the contig before a deletion": (
        [("AX-", "A-C", 1, 1, 0)],
        "A",
        ("A-", "AC", 1, 1, 1, 2),
    ),
    "query row longer than target row: tail not walked": (
        [("ACGT", "AC", 1, 1, 0)],
        "ACGT",
        ("AC", "AC", 1, 2, 1, 2),
    ),
    "claimed columns are not offset-checked": (
        [("AC", "AC", 1, 1, 0), ("AC", "AC", 1, 1, 50)],
        "AC",
        ("AC", "AC", 1, 2, 1, 2),
    ),
    "contig positions need not increase": (
        [("ACGT", "AC-T", 1, 1, 0), ("ACGT", "ACGT", 1, 1, 0)],
        "ACGT",
        ("ACGTT", "AC-TT", 1, 4, 1, 4),
    ),
    "negative scaffold and read coordinates": (
        [("AC", "AC", -3, -10, 5)],
        "GAC",
        ("AC", "AC", 2, 3, -10, -9),
    ),
    "NUL contig letter is an ordinary letter": (
        [("ACG", "ACG", 1, 1, 0)],
        "A\x00C",
        ("A\x00C", "ACG", 1, 3, 1, 3),
    ),
    "NUL letters in rows and inside an insertion": (
        [("A\x00CG", "A-\x00G", 1, 1, 0)],
        "T\x00\x00G",
        ("T\x00\x00G", "A-\x00G", 1, 4, 1, 3),
    ),
    "non-empty read in a window reaching the 32-bit minimum": (
        [("", "", 1, INT32_MIN, 0), ("A", "A", 1, INT32_MIN, 0)],
        "G",
        ("G", "A", 1, 1, INT32_MIN, INT32_MIN),
    ),
    "window ending at the 32-bit maximum": (
        [("AC", "AC", 1, INT32_MAX - 1, 0)],
        "AC",
        ("AC", "AC", 1, 2, INT32_MAX - 1, INT32_MAX),
    ),
    "offset sum wrapping into the contig drops the insertion letter": (
        [("X-", "-C", INT32_MIN + 1, 1, INT32_MIN)],
        "GA",
        ("-", "C", -1, -1, 1, 1),
    ),
}


@pytest.mark.parametrize("reads, contig, expected", MERGE_CASES.values(), ids=MERGE_CASES.keys())
def test_merge_alignment_cases(
    reads: list[tuple[str, str, int, int, int]],
    contig: str,
    expected: tuple[str, str, int, int, int, int],
) -> None:
    got = merge(reads, contig)
    assert got == expected
    assert [type(x) for x in got] == [str, str, int, int, int, int]


@pytest.mark.parametrize("reads, contig, expected", MERGE_CASES.values(), ids=MERGE_CASES.keys())
def test_reference_agrees_with_hand_cases(
    reads: list[tuple[str, str, int, int, int]],
    contig: str,
    expected: tuple[str, str, int, int, int, int],
) -> None:
    # The random comparison below trusts the reference; it must give the hand-worked results.
    args = [list(c) for c in zip(*reads, strict=False)] + [contig]
    assert rules.merge_alignment(*args) == expected


@pytest.mark.parametrize(
    "first, second, expected",
    [
        # target letters: the first read's win
        (("AC", "AG", 1, 1, 0), ("AC", "AC", 1, 1, 0), ("AC", "AG", 1, 2, 1, 2)),
        (("AC", "AC", 1, 1, 0), ("AC", "AG", 1, 1, 0), ("AC", "AC", 1, 2, 1, 2)),
        # a deletion against a letter
        (("A-", "AC", 1, 1, 0), ("AC", "AC", 1, 1, 0), ("A-", "AC", 1, 1, 1, 2)),
        (("AC", "AC", 1, 1, 0), ("A-", "AC", 1, 1, 0), ("AC", "AC", 1, 2, 1, 2)),
    ],
)
def test_merge_alignment_first_read_wins(
    first: tuple[str, str, int, int, int],
    second: tuple[str, str, int, int, int],
    expected: tuple[str, str, int, int, int, int],
) -> None:
    assert merge([first, second], "AC") == expected


def test_merge_alignment_keywords_and_other_sequences() -> None:
    got = _markup.merge_alignment(
        contig="TTACGTGACGT",
        offsets=(2, 4),
        tstarts=(101, 104),
        qstarts=range(1, 3),
        talns=("ACGT-A", "T-ACGT"),
        qalns=["ACGTGA", "TGATGT"],
    )
    assert got == ("ACGTGACGT", "ACGT-ACGT", 3, 11, 101, 108)


def test_merge_alignment_ignores_entries_beyond_qalns() -> None:
    got = _markup.merge_alignment(
        ["AC"], ["AC", "GGGGG"], [1, 1, 9], [1, 100, -100], [0, 50, -50], "AC"
    )
    assert got == ("AC", "AC", 1, 2, 1, 2)


# -- failures ---------------------------------------------------------------


@pytest.mark.parametrize(
    "args",
    [
        ([], [], [], [], [], ""),
        ([], ["AC"], [1], [1], [99], ""),
        ([], [], [], [], [], "ACGT"),
        ((), ["A", "C"], [], [INT32_MIN], [], "X"),
    ],
)
def test_merge_alignment_no_reads(
    args: tuple[tuple[()], list[str], list[Any], list[int], list[Any], str]
    | tuple[list[Any], list[str], list[int], list[int], list[int], str]
    | tuple[list[Any], list[Any], list[Any], list[Any], list[Any], str],
) -> None:
    with pytest.raises(ValueError) as exc:
        _markup.merge_alignment(*args)
    assert str(exc.value) == NO_READS


ERROR_CASES = {
    "aligned column past the contig end": ([("AC", "AC", 1, 1, 1)], "AC", BAD_OFFSET),
    "aligned column before the contig start": ([("AC", "AC", 1, 1, -1)], "AC", BAD_OFFSET),
    "empty contig": ([("A", "A", 1, 1, 0)], "", BAD_OFFSET),
    "read position 0 on an aligned column": ([("AC", "AC", 0, 1, 0)], "AC", BAD_OFFSET),
    "second read claims outside the contig": (
        [("AC", "AC", 1, 1, 0), ("ACG", "ACG", 1, 1, 0)],
        "AC",
        BAD_OFFSET,
    ),
    "offset error beats an earlier coverage gap": (
        [("A", "A", 1, 1, 0), ("C", "C", 1, 3, 9)],
        "AC",
        BAD_OFFSET,
    ),
    "offset sum above the 32-bit range": ([("A", "A", 1, 1, INT32_MAX)], "A", BAD_OFFSET),
    "offset sum wrapping round to 1": (
        [("A", "A", INT32_MIN + 1, 1, INT32_MIN)],
        "A",
        BAD_OFFSET,
    ),
    "empty read left of the others": ([("", "", 1, 1, 0), ("A", "A", 1, 2, 0)], "A", GAP),
    "target row longer than the query row": ([("A", "AC", 1, 1, 0)], "AC", GAP),
    "hole between reads": ([("A", "A", 1, 1, 0), ("C", "C", 2, 3, 0)], "AC", GAP),
    "insertion alone covers no column": ([("A", "-", 1, 1, 0), ("C", "C", 1, 2, 0)], "AC", GAP),
    "empty read right of the others": (
        [("A", "A", 1, 1, 0), ("", "", 1, 3, 0)],
        "A",
        GAP,
    ),
}


@pytest.mark.parametrize("reads, contig, message", ERROR_CASES.values(), ids=ERROR_CASES.keys())
def test_merge_alignment_errors(
    reads: list[tuple[str, str, int, int, int]], contig: str, message: str
) -> None:
    with pytest.raises(ValueError) as exc:
        merge(reads, contig)
    assert str(exc.value) == message


@pytest.mark.parametrize("short", ["talns", "qstarts", "tstarts", "offsets"])
@pytest.mark.parametrize("kept", [0, 1])
def test_merge_alignment_short_parallel_list(short: str, kept: int) -> None:
    lists: dict[str, list[Any]] = {
        "qalns": ["AC", "GT"],
        "talns": ["AC", "GT"],
        "qstarts": [1, 3],
        "tstarts": [1, 3],
        "offsets": [0, 0],
    }
    lists[short] = lists[short][:kept]
    with pytest.raises(ValueError) as exc:
        _markup.merge_alignment(**lists, contig="ACGT")
    msg = str(exc.value)
    assert msg.startswith("merge_alignment: ")
    assert short in msg


@pytest.mark.parametrize(
    "reads",
    [
        pytest.param([("AC", "AC", 1, INT32_MAX, 0)], id="window end one past the maximum"),
        pytest.param(
            [("A", "A", 1, 1, 0), ("ACGT", "ACGT", 1, INT32_MAX - 2, 0)],
            id="second read ends past the maximum",
        ),
        pytest.param([("", "", 1, INT32_MIN, 0)], id="empty window below the minimum"),
        pytest.param(
            [("A", "A", 1, INT32_MIN, 0), ("A", "A", 1, INT32_MAX, 0)],
            id="width beyond 32 bits",
        ),
    ],
)
def test_merge_alignment_coordinates_outside_32_bits(
    reads: list[tuple[str, str, int, int, int]],
) -> None:
    with pytest.raises(ValueError) as exc:
        merge(reads, "ACGT")
    assert str(exc.value).startswith("merge_alignment: ")


@pytest.mark.parametrize(
    "offsets, message",
    [([0, 1], GAP), ([0, 5], BAD_OFFSET)],
    ids=["coverage gap", "offset error first"],
)
def test_merge_alignment_sparse_wide_window(offsets: list[int], message: str) -> None:
    # two one-letter reads two billion positions apart
    with pytest.raises(ValueError) as exc:
        _markup.merge_alignment(["A", "C"], ["A", "C"], [1, 1], [1, 2_000_000_000], offsets, "AC")
    assert str(exc.value) == message


# -- random comparison with the reference of the rules ---------------------


def _random_row(rng: random.Random, alphabet: str, n: int) -> str:
    return "".join(rng.choice(alphabet) for _ in range(n))


def wild_inputs(
    rng: random.Random,
) -> tuple[list[str], list[str], list[int], list[int], list[int], str]:
    """Loosely constrained reads: arbitrary rows, starts and offsets."""
    alphabet = rng.choice(["AC-", "Ag.--", "AC-\x00", "a-"])
    n = rng.randint(1, 4)
    contig = _random_row(rng, rng.choice(["ACGT", "acg.\x00"]), rng.randint(0, 8))
    qalns, talns, qstarts, tstarts, offsets = [], [], [], [], []
    for _ in range(n):
        length = rng.randint(0, 6)
        qalns.append(_random_row(rng, alphabet, length + rng.choice([0, 0, 0, 1, -1])))
        talns.append(_random_row(rng, alphabet, length + rng.choice([0, 0, 0, 1, -1])))
        qstarts.append(rng.randint(-1, 4))
        tstarts.append(rng.randint(1, 4))
        offsets.append(rng.randint(-2, 4))
    return qalns, talns, qstarts, tstarts, offsets, contig


KIND_WEIGHTS = (("M", 0.7), ("I", 0.15), ("D", 0.15))


# One column of a layout: kind, contig letter, scaffold letter, contig and scaffold
# positions (None where the column has no letter there).
Column = tuple[str, str, str, int | None, int | None]
Reads = tuple[list[str], list[str], list[int], list[int], list[int], str]


def make_layout(
    rng: random.Random,
) -> tuple[Reads, list[Column], list[tuple[int, int]]]:
    """One consistent contig-to-scaffold alignment, cut into overlapping reads.

    Returns (args, truth, slices): the call arguments (reads shuffled), the
    true column list and each read's column range in call order.
    """
    ncols = rng.randint(3, 24)
    kinds = rng.choices([k for k, _ in KIND_WEIGHTS], [w for _, w in KIND_WEIGHTS], k=ncols)
    if "M" not in kinds:
        kinds[rng.randrange(ncols)] = "M"
    left = "".join(rng.choice("ACGT") for _ in range(rng.randint(0, 3)))
    cpos = len(left) + 1
    spos = rng.randint(-5, 40)
    body = []
    truth = []  # (kind, contig letter, scaffold letter, contig pos, scaffold pos)
    for kind in kinds:
        cl = rng.choice("ACGT") if kind in "MI" else "-"
        sl = rng.choice("ACGT") if kind in "MD" else "-"
        if kind == "M" and rng.random() < 0.8:
            sl = cl
        truth.append((kind, cl, sl, cpos if kind in "MI" else None, spos if kind in "MD" else None))
        if kind in "MI":
            body.append(cl)
            cpos += 1
        if kind in "MD":
            spos += 1
    contig = left + "".join(body) + "".join(rng.choice("ACGT") for _ in range(rng.randint(0, 3)))

    # tile [0, ncols) with reads that overlap or touch, then add a few extras
    slices = []
    a = 0
    while True:
        b = rng.randint(a + 1, min(ncols, a + rng.randint(2, 10)))
        slices.append((a, b))
        if b == ncols:
            break
        a = rng.randint(max(a + 1, b - 4), b)
    for _ in range(rng.randint(0, 2)):
        a = rng.randrange(ncols)
        slices.append((a, rng.randint(a + 1, ncols)))
    # a read without any scaffold letter would stretch the window on its own
    slices = [(a, b) for a, b in slices if any(truth[x][0] in "MD" for x in range(a, b))]
    rng.shuffle(slices)

    qalns, talns, qstarts, tstarts, offsets = [], [], [], [], []
    for a, b in slices:
        qrow, trow = [], []
        for x in range(a, b):
            if rng.random() < 0.1:
                qrow.append("-")
                trow.append("-")
            kind, cl, sl, _, _ = truth[x]
            # the read's own letters are never copied, so they may disagree
            qrow.append(("T" if rng.random() < 0.2 else cl) if kind in "MI" else "-")
            trow.append(sl if kind in "MD" else "-")
        if rng.random() < 0.2:
            qrow.append(rng.choice("AC-"))
        first_c = next((c for x in range(a, b) if (c := truth[x][3]) is not None), 1)
        first_s = next(p for x in range(a, b) if (p := truth[x][4]) is not None)
        qs = rng.randint(-2, 6)
        qalns.append("".join(qrow))
        talns.append("".join(trow))
        qstarts.append(qs)
        tstarts.append(first_s)
        offsets.append(first_c - qs)
    return (qalns, talns, qstarts, tstarts, offsets, contig), truth, slices


def test_merge_alignment_matches_reference_on_random_inputs() -> None:
    rng = random.Random(4242)
    successes = 0
    for trial in range(1500):
        args = wild_inputs(rng) if trial % 2 else make_layout(rng)[0]
        got = _outcome(_markup.merge_alignment, args)
        want = _outcome(rules.merge_alignment, args)
        assert got == want, args
        successes += got[0] == "ok"
    # the comparison must not be dominated by error paths
    assert successes > 700


def _insertions_owned(truth: list[Column], slices: list[tuple[int, int]]) -> bool:
    """Each insertion run lies inside the first read that covers the
    column right after it."""
    run = []
    for x, col in enumerate(truth):
        if col[0] == "I":
            run.append(x)
            continue
        owner = next((s for s in slices if s[0] <= x < s[1]), None)
        if run and not (owner and owner[0] <= run[0] and run[-1] < owner[1]):
            return False
        run = []
    return True


def test_merge_alignment_layouts_rebuild_the_contig() -> None:
    rng = random.Random(777)
    checked = 0
    for _ in range(500):
        args, truth, slices = make_layout(rng)
        if not _insertions_owned(truth, slices):
            continue
        checked += 1
        contig = args[-1]
        qaln, taln, qstart, qend, tstart, tend = _markup.merge_alignment(*args)

        # The stitched query row, ungapped, is one stretch of the contig from
        # qstart to qend, widened only by letters inserted before the first
        # aligned column and by those inserted before trailing deletions.
        aligned = [j for j in range(len(qaln)) if qaln[j] != "-" and taln[j] != "-"]
        lead = sum(1 for ch in qaln[: aligned[0]] if ch != "-")
        trail = sum(1 for ch in qaln[aligned[-1] + 1 :] if ch != "-")
        assert qaln.replace("-", "") == contig[qstart - 1 - lead : qend + trail], args

        # and the whole pair is the true alignment up to its last scaffold column
        last = max(x for x, col in enumerate(truth) if col[0] in "MD")
        cols = truth[: last + 1]
        assert qaln == "".join(col[1] for col in cols), args
        assert taln == "".join(col[2] for col in cols), args
        matched = [col[3] for col in cols if col[0] == "M"]
        scaffold = [col[4] for col in cols if col[0] in "MD"]
        assert (qstart, qend, tstart, tend) == (matched[0], matched[-1], scaffold[0], scaffold[-1])
    assert checked >= 150
