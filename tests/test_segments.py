"""segment_cigars: per-segment AIRR CIGARs and substitution lists.

Expected values come from hand-worked alignments, from checks of the CIGARs
against the rows they describe, and, on random alignments, from the reference
of the rules (testkit/rules.py). Project rules worth knowing here:

* a column with "-" in both rows is not an operation of any segment (a D
  would claim a germline base that is not there), and it moves no position;
* positions are wide integers, so counts near the 32-bit limits are written
  with their true values.
"""

import random
import re
from typing import Any

import pytest

from _markup import segment_cigars
from testkit import rules
from testkit.rows import GAP, I32_MAX, I32_MIN, near, random_rows


def _as_bytes(row: bytes) -> bytes:
    return row.encode("utf-8") if isinstance(row, str) else bytes(row)


def random_segment_case(
    rng: random.Random, scale: str
) -> tuple[bytes, bytes, int, int, int, int, int, int]:
    qaln, taln = random_rows(rng)
    n = len(taln)
    if scale == "small":
        qstart = rng.randint(-3, 12)
        tstart = rng.randint(-3, 12)
        qlen = rng.randint(-3, 50)
    else:
        qstart = rng.choice((I32_MIN, I32_MIN + 2, I32_MAX - rng.randint(0, 30), rng.randint(1, 5)))
        tstart = rng.choice((I32_MIN, I32_MIN + 3, I32_MAX - rng.randint(0, 30), rng.randint(1, 5)))
        qlen = rng.choice((I32_MAX, I32_MIN, rng.randint(0, 40)))

    def boundary() -> int:
        roll = rng.random()
        if roll < 0.2:
            return 0
        if scale != "small" and roll < 0.4:
            return rng.choice((I32_MIN, I32_MAX, I32_MIN + 1, I32_MAX - 1))
        return near(rng, tstart, n)

    return (qaln, taln, qstart, tstart, qlen, boundary(), boundary(), boundary())


# --------------------------------------------------------------------------
# segment_cigars
# --------------------------------------------------------------------------

# Scaffold: V at 1-6, nothing at 7-8, J at 9-12, C from 13.
EX_Q, EX_T = "ATGgACGA-NCAG", "AC-GTGGACGTAC"
EX_ARGS = dict(qstart=2, tstart=3, qlen=20, t_vend=6, t_jstart=9, t_vjend=12)
EX_RESULT = {
    "c_cigar": "11S2M7S",
    "j_cigar": "8S1M1D2M9S",
    "j_mutations": "T4C",
    "v_cigar": "1S2N2M1I2M14S",
    "v_mutations": "C4T,T6A",
}
EX_V = {k: EX_RESULT[k] for k in ("v_cigar", "v_mutations")}
EX_J = {k: EX_RESULT[k] for k in ("j_cigar", "j_mutations")}
EX_C = {"c_cigar": EX_RESULT["c_cigar"]}


@pytest.mark.parametrize(
    ("changes", "expected"),
    [
        pytest.param({}, EX_RESULT, id="as-given"),
        pytest.param({"t_vend": 0}, {**EX_J, **EX_C}, id="no-V"),
        pytest.param({"t_jstart": 0}, {**EX_V, **EX_C}, id="no-J-keeps-C"),
        pytest.param({"t_vjend": 0}, EX_V, id="no-J-no-C"),
        pytest.param(
            {"t_vend": 10},
            {
                "c_cigar": "11S2M7S",
                "j_cigar": "9S2N2M9S",
                "j_mutations": "T4C",
                "v_cigar": "1S2N2M1I5M1D11S",
                "v_mutations": "C4T,T6A,G7C",
            },
            id="V-overlaps-J",
        ),
        pytest.param(
            {"t_vend": 20},
            {"v_cigar": "1S2N2M1I5M1D4M7S", "v_mutations": "C4T,T6A,G7C,T12C,C14G"},
            id="V-covers-everything",
        ),
        pytest.param(
            {"t_jstart": 7},
            {**EX_V, **EX_C, "j_cigar": "6S3M1D2M9S", "j_mutations": "G1C,T6C"},
            id="J-right-after-V",
        ),
        pytest.param(
            {"t_vjend": 10},
            {**EX_V, "j_cigar": "8S1M1D11S", "c_cigar": "9S4M7S"},
            id="short-J-long-C",
        ),
        pytest.param(
            {"qlen": 13},
            {**EX_RESULT, "v_cigar": "1S2N2M1I2M7S", "j_cigar": "8S1M1D2M2S", "c_cigar": "11S2M"},
            id="qlen-equals-last-position",
        ),
        pytest.param(
            {"qlen": 5},
            {**EX_RESULT, "v_cigar": "1S2N2M1I2M", "j_cigar": "8S1M1D2M", "c_cigar": "11S2M"},
            id="qlen-below-every-last-position",
        ),
        pytest.param(
            {"qstart": 1},
            {**EX_RESULT, "v_cigar": "2N2M1I2M15S", "j_cigar": "7S1M1D2M10S", "c_cigar": "10S2M8S"},
            id="qstart-1",
        ),
        pytest.param(
            {"tstart": 1},
            {
                "j_cigar": "9S4M7S",
                "j_mutations": "T2C,C4G",
                "v_cigar": "1S2M1I4M12S",
                "v_mutations": "C2T,T4A,G5C",
            },
            id="tstart-1",
        ),
    ],
)
def test_segment_cigars_worked_example(changes: dict[str, int], expected: dict[str, str]) -> None:
    got = segment_cigars(EX_Q, EX_T, **{**EX_ARGS, **changes})
    assert type(got) is dict
    assert got == expected


def test_segment_cigars_positional_and_keyword_calls_agree() -> None:
    a = EX_ARGS
    positional = segment_cigars(
        EX_Q, EX_T, a["qstart"], a["tstart"], a["qlen"], a["t_vend"], a["t_jstart"], a["t_vjend"]
    )
    assert positional == segment_cigars(qaln=EX_Q, taln=EX_T, **a) == EX_RESULT


def test_segment_cigars_keys_iterate_sorted() -> None:
    got = segment_cigars(EX_Q, EX_T, **EX_ARGS)
    assert list(got) == ["c_cigar", "j_cigar", "j_mutations", "v_cigar", "v_mutations"]
    # Keys come out sorted even when J has no mutation list to sit between.
    got = segment_cigars(EX_Q, EX_T, **{**EX_ARGS, "t_vjend": 10})
    assert list(got) == ["c_cigar", "j_cigar", "v_cigar", "v_mutations"]


# (qaln, taln, qstart, tstart, qlen, t_vend, t_jstart, t_vjend) -> result
@pytest.mark.parametrize(
    ("args", "expected"),
    [
        pytest.param(("", "", 1, 1, 10, 5, 6, 9), {}, id="empty-rows"),
        pytest.param(("ACGT", "ACGT", 1, 1, 4, 0, 0, 0), {}, id="no-segments"),
        pytest.param(("ACG", "ACG", 1, 4, 3, 3, 10, 12), {}, id="only-columns-between-V-and-J"),
        pytest.param(
            ("--AC", "AAAC", 1, 1, 2, 2, 3, 4),
            {"j_cigar": "2M"},
            id="V-with-only-deletions-has-no-key",
        ),
        pytest.param(
            ("AC", "--", 3, 5, 10, 10, 0, 0), {"v_cigar": "2S2I6S"}, id="only-insertions-no-N"
        ),
        pytest.param(
            ("AC", "A-", 1, 1, 2, 1, 2, 5),
            {"j_cigar": "1S1I", "v_cigar": "1M1S"},
            id="insertion-after-V-goes-to-adjacent-J",
        ),
        pytest.param(
            ("AC", "A-", 1, 1, 2, 1, 3, 5),
            {"v_cigar": "1M1S"},
            id="insertion-after-V-in-no-segment",
        ),
        pytest.param(
            ("GGA", "--A", 1, 7, 3, 6, 7, 9),
            {"j_cigar": "2I1M"},
            id="leading-insertions-take-tstart-J",
        ),
        pytest.param(
            ("GGA", "--A", 1, 6, 3, 6, 7, 9),
            {"v_cigar": "5N2I1M"},
            id="leading-insertions-take-tstart-V",
        ),
        pytest.param(
            ("-A", "AA", 5, 1, 10, 2, 0, 0),
            {"v_cigar": "4S1D1M5S"},
            id="deletion-before-first-query-residue",
        ),
        pytest.param(("AC", "AC", 1, 1, 2, 5, 0, 0), {"v_cigar": "2M"}, id="qlen-equals-last"),
        pytest.param(("AC", "AC", 1, 1, 1, 5, 0, 0), {"v_cigar": "2M"}, id="qlen-below-last"),
        pytest.param(("AC", "AC", 1, 1, -5, 5, 0, 0), {"v_cigar": "2M"}, id="negative-qlen"),
        pytest.param(
            ("AC", "AC", 0, 1, 3, 5, 0, 0), {"v_cigar": "2M2S"}, id="qstart-0-no-leading-clip"
        ),
        pytest.param(
            ("ACGTTT", "ACG", 1, 1, 6, 10, 0, 0),
            {"v_cigar": "3M3S"},
            id="longer-query-tail-ignored",
        ),
        pytest.param(
            ("AC", "ACGT", 1, 1, 2, 10, 0, 0), {"v_cigar": "2M"}, id="longer-target-tail-ignored"
        ),
        pytest.param(
            ("G", "A", 1, -2, 1, 5, 0, 0),
            {"v_cigar": "1M", "v_mutations": "A-2G"},
            id="V-germline-position-below-1",
        ),
        pytest.param(
            ("AAAAAA", "AAAAAA", 1, 1, 6, 4, 2, 3),
            {"c_cigar": "4S1N2M", "v_cigar": "4M2S"},
            id="V-beyond-J-end-C-skips-what-V-took",
        ),
        pytest.param(
            ("AAAA", "AAAA", 1, 1, 4, 0, 9, 2), {"c_cigar": "2S2M"}, id="J-start-after-J-end"
        ),
        pytest.param(
            ("A-A", "AAA", 1, 1, 2, 1, 2, 2),
            {"c_cigar": "1S1M", "v_cigar": "1M1S"},
            id="J-with-only-a-deletion",
        ),
        pytest.param(
            ("ACGT", "A-GT", 1, 1, 4, 9, 0, 0), {"v_cigar": "1M1I2M"}, id="runs-of-one-have-count"
        ),
        pytest.param(
            ("A" * 12, "A" * 12, 1, 1, 12, 20, 0, 0), {"v_cigar": "12M"}, id="multi-digit-run"
        ),
        pytest.param(
            (b"GC", bytearray(b"AC"), 1, 1, 2, 20, 0, 0),
            {"v_cigar": "2M", "v_mutations": "A1G"},
            id="bytes-rows",
        ),
    ],
)
def test_segment_cigars_edge_cases(
    args: tuple[bytes, bytearray, int, int, int, int, int, int]
    | tuple[str, str, int, int, int, int, int, int],
    expected: dict[str, str],
) -> None:
    assert segment_cigars(*args) == expected


@pytest.mark.parametrize(
    ("args", "expected"),
    [
        pytest.param(
            ("A-C", "A-C", 1, 1, 2, 10, 0, 0), {"v_cigar": "2M"}, id="runs-join-across-it"
        ),
        pytest.param(
            ("A--C", "A-GC", 1, 1, 2, 10, 0, 0), {"v_cigar": "1M1D1M"}, id="next-to-a-deletion"
        ),
        pytest.param(
            ("A-GC", "A--C", 1, 1, 3, 10, 0, 0), {"v_cigar": "1M1I1M"}, id="next-to-an-insertion"
        ),
        pytest.param(("-A", "-A", 1, 1, 1, 10, 0, 0), {"v_cigar": "1M"}, id="leading"),
        pytest.param(("A-", "A-", 1, 1, 1, 10, 0, 0), {"v_cigar": "1M"}, id="trailing"),
        pytest.param(("--", "--", 1, 1, 1, 10, 5, 9), {}, id="alone"),
        # The both-gap column would sit at scaffold position 2, inside J.
        pytest.param(
            ("A-C", "A-C", 1, 1, 2, 1, 2, 5),
            {"j_cigar": "1S1M", "v_cigar": "1M1S"},
            id="on-the-V-J-boundary",
        ),
        pytest.param(
            ("A-G", "A-A", 1, 1, 2, 10, 0, 0),
            {"v_cigar": "2M", "v_mutations": "A2G"},
            id="moves-no-germline-position",
        ),
    ],
)
def test_both_gap_columns_add_nothing(
    args: tuple[str, str, int, int, int, int, int, int], expected: dict[str, str]
) -> None:
    assert segment_cigars(*args) == expected


@pytest.mark.parametrize(
    ("q", "t", "mutation"),
    [
        ("A", "A", None),
        ("a", "A", None),
        ("A", "a", None),
        ("g", "A", "A1G"),
        ("G", "a", "A1G"),
        ("t", "c", "C1T"),
        ("N", "A", None),
        ("A", "N", None),
        ("n", "a", None),
        ("N", "N", None),
        (".", "A", None),
        ("A", ".", None),
        ("U", "T", None),
        ("T", "U", None),
        ("R", "A", None),
        ("A", "y", None),
    ],
)
@pytest.mark.parametrize(("t_vend", "t_jstart", "t_vjend", "seg"), [(5, 0, 0, "v"), (0, 1, 5, "j")])
def test_segment_letters(
    q: str, t: str, mutation: str | None, t_vend: int, t_jstart: int, t_vjend: int, seg: str
) -> None:
    # Every residue pair is an M; only a difference between two of A, C, G, T
    # (after upper-casing) is a substitution.
    expected = {f"{seg}_cigar": "1M"}
    if mutation:
        expected[f"{seg}_mutations"] = mutation
    assert segment_cigars(q, t, 1, 1, 1, t_vend, t_jstart, t_vjend) == expected


def test_c_segment_never_lists_substitutions() -> None:
    # Every column is a substitution; V, J and C take four each.
    q, t = "CCCCGGGGTTTT", "AAAAAAAAAAAA"
    got = segment_cigars(q, t, 1, 1, 12, 4, 5, 8)
    assert got == {
        "c_cigar": "8S4M",
        "j_cigar": "4S4M4S",
        "j_mutations": "A1G,A2G,A3G,A4G",
        "v_cigar": "4M8S",
        "v_mutations": "A1C,A2C,A3C,A4C",
    }
    assert segment_cigars(q, t, 1, 1, 12, 0, 0, 1) == {"c_cigar": "1S11M"}


@pytest.mark.parametrize(
    ("args", "expected"),
    [
        pytest.param(
            ("A", "A", 1, 1, I32_MAX, 5, 0, 0), {"v_cigar": "1M2147483646S"}, id="qlen-at-maximum"
        ),
        pytest.param(
            ("A", "A", I32_MIN, 1, I32_MAX, 5, 0, 0),
            {"v_cigar": "1M4294967295S"},
            id="qstart-at-minimum",
        ),
        pytest.param(
            ("AA", "AA", I32_MAX, 1, 5, 5, 0, 0),
            {"v_cigar": "2147483646S2M"},
            id="query-position-past-maximum",
        ),
        pytest.param(
            ("AC", "AA", 1, I32_MIN, 2, 5, 0, 0),
            {"v_cigar": "2M", "v_mutations": "A-2147483647C"},
            id="tstart-at-minimum",
        ),
        pytest.param(
            ("GC", "AA", 1, I32_MAX, 2, 0, I32_MIN, I32_MAX),
            {"c_cigar": "1S1M", "j_cigar": "4294967295N1M1S", "j_mutations": "A4294967296G"},
            id="J-start-at-minimum",
        ),
        pytest.param(
            ("AAA", "AAA", 1, I32_MAX - 1, 3, 0, I32_MAX, I32_MAX),
            {"c_cigar": "2S1M", "j_cigar": "1S1M1S"},
            id="J-start-at-maximum",
        ),
        pytest.param(
            ("AA", "AA", 1, 5, 2, 0, 0, I32_MIN),
            {"c_cigar": "2147483652N2M"},
            id="C-after-J-end-at-minimum",
        ),
    ],
)
def test_segment_cigars_near_32_bit_limits(
    args: tuple[str, str, int, int, int, int, int, int], expected: dict[str, str]
) -> None:
    assert segment_cigars(*args) == expected


# --------------------------------------------------------------------------
# Random alignments: CIGARs against the rows, results against the reference
# --------------------------------------------------------------------------

CIGAR_RE = re.compile(
    r"(?:(?P<lead>[1-9]\d*)S)?(?:(?P<skip>[1-9]\d*)N)?"
    r"(?P<body>(?:[1-9]\d*[MID])+)(?:(?P<trail>[1-9]\d*)S)?"
)
RUN_RE = re.compile(r"([1-9]\d*)([MID])")
MUTATION_RE = re.compile(r"[ACGT](?:0|-?[1-9]\d*)[ACGT]")


def columns_by_segment(
    qaln: bytes, taln: bytes, qstart: int, tstart: int, t_vend: int, t_jstart: int, t_vjend: int
) -> dict[str, list[Any]]:
    """Per segment, the (query byte, target byte, query position, scaffold
    position) of every column it owns, both-gap columns left out."""

    # Each segment as a set of scaffold positions; V wins where they overlap.
    def in_v(p: int) -> bool:
        return t_vend != 0 and p <= t_vend

    def in_j(p: int) -> bool:
        return not in_v(p) and t_jstart != 0 and t_vjend != 0 and t_jstart <= p <= t_vjend

    def in_c(p: int) -> bool:
        return not in_v(p) and t_vjend != 0 and p > t_vjend

    q, t = _as_bytes(qaln), _as_bytes(taln)
    n = min(len(q), len(t))
    owned: dict[str, list[tuple[int, int, int, int]]] = {"v": [], "j": [], "c": []}
    for i in range(n):
        if q[i] == GAP and t[i] == GAP:
            continue
        qpos = qstart + sum(c != GAP for c in q[:i])
        p = tstart + sum(c != GAP for c in t[:i])
        for name, test in (("v", in_v), ("j", in_j), ("c", in_c)):
            if test(p):
                owned[name].append((q[i], t[i], qpos, p))
    return owned


def check_against_rows(
    case: tuple[bytes, bytes, int, int, int, int, int, int], got: dict[str, str]
) -> None:
    qaln, taln, qstart, tstart, qlen, t_vend, t_jstart, t_vjend = case
    assert list(got) == sorted(got)
    assert set(got) <= {"v_cigar", "j_cigar", "c_cigar", "v_mutations", "j_mutations"}
    owned = columns_by_segment(qaln, taln, qstart, tstart, t_vend, t_jstart, t_vjend)
    for name, cols in owned.items():
        qcols = [c for c in cols if c[0] != GAP]
        tcols = [c for c in cols if c[1] != GAP]
        key = f"{name}_cigar"
        if not qcols:
            assert key not in got
            assert f"{name}_mutations" not in got
            continue
        assert key in got
        cigar = got[key]
        m = CIGAR_RE.fullmatch(cigar)
        assert m, cigar
        runs = [(int(n), op) for n, op in RUN_RE.findall(m["body"])]
        assert all(a[1] != b[1] for a, b in zip(runs, runs[1:], strict=False)), cigar
        count = {op: sum(n for n, o in runs if o == op) for op in "MID"}
        assert count["M"] + count["I"] == len(qcols), cigar
        assert count["M"] + count["D"] == len(tcols), cigar
        lead = int(m["lead"] or 0)
        trail = int(m["trail"] or 0)
        first_q, last_q = qcols[0][2], qcols[-1][2]
        assert lead == max(first_q - 1, 0), cigar
        # Germline positions count from 1 within each segment.
        origin = {"v": 0, "j": t_jstart - 1, "c": t_vjend}[name]
        first_g = tcols[0][3] - origin if tcols else 1
        assert int(m["skip"] or 0) == max(first_g - 1, 0), cigar
        assert trail == max(qlen - last_q, 0), cigar
        if first_q >= 1 and last_q <= qlen:
            assert lead + count["M"] + count["I"] + trail == qlen, cigar
        if name != "c" and f"{name}_mutations" in got:
            entries = got[f"{name}_mutations"].split(",")
            assert all(MUTATION_RE.fullmatch(e) for e in entries), entries
            assert len(entries) <= count["M"]


@pytest.mark.parametrize("scale", ["small", "near_limits"])
def test_cigars_agree_with_rows_on_random_alignments(scale: str) -> None:
    rng = random.Random(4051 if scale == "small" else 4052)
    for _ in range(3000):
        case = random_segment_case(rng, scale)
        got = segment_cigars(*case)
        try:
            check_against_rows(case, got)
        except AssertionError as exc:
            raise AssertionError(f"{case!r} -> {got!r}") from exc


@pytest.mark.parametrize("scale", ["small", "near_limits"])
def test_segment_cigars_matches_reference_on_random_alignments(scale: str) -> None:
    rng = random.Random(9157 if scale == "small" else 9158)
    for _ in range(3000):
        case = random_segment_case(rng, scale)
        got = segment_cigars(*case)
        expected = rules.segment_cigars(*case)
        assert got == expected, case
        assert list(got) == list(expected), case
