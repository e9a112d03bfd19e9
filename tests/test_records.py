"""The one reading of typed passthrough values."""

from __future__ import annotations

import pytest

from velm_markup.records import is_integer_text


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
def test_an_integer_is_signed_ascii_digits_within_64_bits(text: str, ok: bool) -> None:
    assert is_integer_text(text) is ok
