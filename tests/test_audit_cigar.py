"""The audit's reading of a CIGAR: worked examples, what it refuses, and the native reading
held to the plain-Python reference over real files' CIGARs and random ones."""

from __future__ import annotations

import csv
import random
from pathlib import Path

import pytest

from testkit import cigar as reference
from velm_markup import _rows
from velm_markup.audit.cigar import parse_cigar

ROOT = Path(__file__).resolve().parent.parent
PARTS = (
    *("lead_s", "lead_n", "lead_d", "trail_d", "trail_s", "trail_n"),
    *("eq_x", "n_first", "matches", "body"),
)


def parts(c: _rows.Cigar | reference.Cigar) -> dict[str, object]:
    found: dict[str, object] = {p: getattr(c, p) for p in PARTS}
    found["letters"] = (c.query_letters(), c.query_letters(swapped=True))
    return found


@pytest.mark.parametrize(
    ("text", "want"),
    [
        # clip, skip, body, trailing clip: the body spans M and I (M and D swapped)
        ("5S3N10M2I5M3S", dict(lead_s=5, lead_n=3, body="10M2I5M", trail_s=3, letters=(17, 15))),
        # =/X merged into M, their = letters counted; N written before S
        ("3N5S4=1X4=", dict(n_first=True, eq_x=True, matches=8, body="9M", trail_s=None)),
        ("0S5N3S10M", dict(n_first=False, lead_s=3, lead_n=5)),  # the S comes first
        ("2D10M1D", dict(lead_d=2, trail_d=1, body="10M", letters=(10, 10))),
        ("4D", dict(lead_d=4, trail_d=0, body="")),  # one edge deletion is the lead's
        ("007M2I", dict(body="7M2I", letters=(9, 7))),  # other operations as written
        ("10M5N", dict(trail_n=5, trail_s=None)),
        ("5S", dict(lead_s=5, trail_s=None, body="")),  # all clip: no trailing part
    ],
)
def test_worked_examples(text: str, want: dict[str, object]) -> None:
    cig = parse_cigar(text)
    assert cig is not None
    got = parts(cig)
    assert {k: got[k] for k in want} == want
    assert got == parts(reference.Cigar(text))


@pytest.mark.parametrize(
    "text",
    [
        "",
        "10",
        "M",
        "10Q",
        "5M 3I",
        "1\u0663M",  # a digit, but not an ASCII one
        "1\udcffM",  # what a file's undecodable byte reads as
        f"{2**40 + 1}M",  # past any sequence: no count is read that large
        f"{2**40}M1M",  # nor a sum
        f"{2**64}M",
    ],
)
def test_what_is_not_a_cigar_reads_as_none(text: str) -> None:
    assert parse_cigar(text) is None
    if text.isascii():
        with pytest.raises(ValueError, match="not a CIGAR"):
            _rows.Cigar(text)


def _file_cigars() -> set[str]:
    found: set[str] = set()
    csv.field_size_limit(1 << 30)
    for path in [
        *(ROOT / "tests" / "data").rglob("*.tsv"),
        *(ROOT / "bench" / "data").glob("*.tsv"),
    ]:
        with path.open(newline="", encoding="utf-8", errors="replace") as f:
            for row in csv.DictReader(f, delimiter="\t"):
                found.update(
                    v.strip('"') for k, v in row.items() if k and k.endswith("cigar") and v
                )
    return found


def test_the_native_reading_is_the_reference_s() -> None:
    texts = _file_cigars()
    assert len(texts) > 100
    rng = random.Random(3)
    for _ in range(20_000):  # short runs of clips, skips, edge deletions and M runs
        ops = [rng.choice("SNDM=X" if rng.random() < 0.6 else "MIDNSHP=X") for _ in range(8)]
        texts.add(
            "".join(
                rng.choice(("0", "1", "007", "12", "40")) + op for op in ops[: rng.randint(1, 8)]
            )
        )
    for text in texts:
        mine, theirs = parse_cigar(text), reference.parse_cigar(text)
        assert (mine is None) == (theirs is None), text
        if mine is not None and theirs is not None:
            assert parts(mine) == parts(theirs), text
