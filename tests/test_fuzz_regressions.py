"""Inputs that once made a fuzz target report a failure, kept as fixed cases.

Each is replayed through the same differential check as the fuzzers (module
against the reference of the rules, testkit/rules.py) and, where the expected
text is short, also against the result worked out by hand from the rules.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import pytest
from differential import check

from testkit.hostile import Clearing, Counting


def shared_counter_records() -> tuple[list[dict[str, Counting | list[Counting]]], list[str]]:
    # One object rendered directly and then inside a list: str() once, repr() once.
    c = Counting()
    return [{"": c}, {"": [c]}, {}], [""]


def lookups_after_a_str_that_empties_the_record() -> tuple[
    list[dict[str, Clearing | str]], list[str]
]:
    d: dict[str, Clearing | str] = {}
    d.update(a=Clearing(d, "x"), b="gone")
    return [d, d], ["a", "b"]


# (id, function, builder of fresh arguments, expected result or None for the reference only)
REGRESSIONS = [
    # Found a fault in the harness (object addresses in repr), kept because it
    # pins how often and in which order values are converted.
    ("format_rows_shared_counter", "format_rows", shared_counter_records, "#1\n[Counting#2]\n\n"),
    (
        "format_rows_record_emptied_mid_row",
        "format_rows",
        lookups_after_a_str_that_empties_the_record,
        "x\t\n\t\n",
    ),
    # Found by the segment_cigars and native_core targets: a C segment at negative
    # scaffold positions with every boundary (t_vend + 1, t_jstart, t_vjend + 1) at or
    # below the position has no boundary ahead; the run length of its stretch overflowed
    # (signed overflow, reported by UBSan) and the CIGAR came out as
    # "-9223372036854775808M" with the trailing clip lost.
    (
        "segment_cigars_c_at_negative_positions_fuzzed",
        "segment_cigars",
        lambda: ("cc", "gg", -41, -2, 2**31 - 14, -15, -1, -2),
        {"c_cigar": "1M2147483674S"},
    ),
    (
        "segment_cigars_c_at_negative_positions",
        "segment_cigars",
        lambda: ("A", "A", 1, -1, 1, -5, -4, -3),
        {"c_cigar": "1N1M"},
    ),
    (
        "segment_cigars_c_from_negative_into_positive",
        "segment_cigars",
        lambda: ("AC", "AG", 1, -1, 5, -5, -4, -3),
        {"c_cigar": "1N2M3S"},
    ),
]


@pytest.mark.parametrize("case", REGRESSIONS, ids=[c[0] for c in REGRESSIONS])
def test_fuzz_regression(
    case: tuple[str, str, Callable[[], tuple[Any, ...]], Any],
) -> None:
    _, name, build, expected = case
    status, result = check(name, (), build=build)
    if expected is not None:
        assert (status, result) == ("ok", expected)
