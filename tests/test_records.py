"""The one reading of typed passthrough values, and the lines a reader without a range
check must hand back for it."""

from __future__ import annotations

import pytest

from velm_markup.records import is_integer_text, long_integer_lines


@pytest.mark.parametrize(
    ("text", "ok"),
    [
        ("4", True),
        ("+4", True),
        ("-0007", True),
        ("9223372036854775807", True),
        ("-9223372036854775808", True),
        ("+0009223372036854775807", True),  # leading zeros do not count against the range
        ("9223372036854775808", False),
        ("-9223372036854775809", False),
        ("99999999999999999999", False),
        ("", False),
        ("+", False),
        ("4.0", False),
        ("1e3", False),
        ("٤", False),  # a digit, but not an ASCII one
    ],
)
def test_an_integer_is_signed_ascii_digits_within_64_bits(text, ok):
    assert is_integer_text(text) is ok


@pytest.mark.parametrize("at", [0, 1, 3])  # the integer column first, inside, last
@pytest.mark.parametrize(
    ("value", "flagged"),
    [("12", False), ("123456789012345678", False), ("1234567890123456789", True)],
)
def test_lines_with_a_long_integer_field_are_found_wherever_the_column_is(at, value, flagged):
    fields = ["a" * 30, "b", "c" * 25, "d"]
    fields[at] = value
    lines = ["\t".join(fields), "x\ty\tz\tw", "\t".join(fields)]
    checks = [(at, "count", "integer"), (2 if at != 2 else 0, "flag", "boolean")]
    found = long_integer_lines(lines, ["done", "done", None], 4, checks)
    assert found == ([0] if flagged else [])  # the third line was not done: not looked at
