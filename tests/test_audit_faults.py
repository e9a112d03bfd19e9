"""`velm-markup audit` on rows made up to show four faults real files met: a 0-based row
whose starts are not 0, --overwrite writing a CIGAR the rows cannot settle, the cause named
for rows that repeat the letters of overlapping segments, and identities written in another
unit than the file's.

Each row is a real excerpt (tests/data/airr/) with fields changed, or made up from random
letters; expected values are read off the letters by hand.
"""

from __future__ import annotations

import random

import pytest
from test_audit import GOOD, TRB, audit, audit_one, record, row
from test_audit_findings import outcome

import _markup
from velm_markup.audit.fields import REQUIRED
from velm_markup.outputs import render_tsv

BASES = "ACGT"


def made_up(**fields: str) -> tuple[list[str], str]:
    """A row of the required AIRR columns (empty unless given) and the fields given."""
    header = list(REQUIRED) + [f for f in fields if f not in REQUIRED]
    return header, "\t".join(fields.get(c, "") for c in header)


# --------------------------------------------------------------------------
# A 0-based row is read 0-based whatever its starts
# --------------------------------------------------------------------------


def _good_shifted() -> dict[str, str]:
    """The real 0-based row IVKNQEJ01BVGQ6 with its V starting one letter later (0-based 1,
    no start 0 left), and FWR1 written at the 0-based positions of its letters."""
    header, line = row(GOOD, "IVKNQEJ01BVGQ6")
    rec = dict(zip(header, line.split("\t"), strict=True))
    oriented = _markup.reverse_complement(rec["sequence"])  # rev_comp T
    return {
        "v_sequence_start": "1",
        "v_cigar": "22N1S274=",  # 274 letters: end - start under the 0-based reading
        "fwr1": oriented[1:21],
        "fwr1_start": "1",
        "fwr1_end": "21",
    }


@pytest.mark.parametrize("overwrite", [False, True])
def test_a_zero_based_row_whose_starts_are_not_0_is_read_zero_based(overwrite: bool) -> None:
    header, line = row(GOOD, "IVKNQEJ01BVGQ6", **_good_shifted())
    job, result = audit(header, [line], overwrite=overwrite)
    assert result.tally["#file\tzero_based_end_exclusive"] == 1
    assert outcome(result, "v_sequence_start") == "convention:0-based end-exclusive"
    assert outcome(result, "fwr1_start") == outcome(result, "fwr1_end") == "agree"
    # The V's clip is its 0-based start: no contradiction left on the V or FWR1 (the D and
    # J keep the real row's own: their clips are 1-based).
    assert not [r for r in result.report if r[2].startswith(("v_", "fwr1"))]
    assert outcome(result, "v_cigar").startswith("convention")
    got = record(job, result)
    assert (got["fwr1_start"], got["fwr1_end"]) == ("1", "21")


def test_one_cigar_a_letter_short_is_not_taken_for_a_zero_based_reading() -> None:
    # A 1-based row whose only CIGAR with coordinates is one letter short: a contradiction,
    # not a reading (one witness, no start 0).
    seq = "".join(random.Random(3).choices(BASES, k=80))
    header, line = made_up(
        sequence_id="q",
        sequence=seq,
        rev_comp="F",
        v_cigar="5S69M6S",
        v_sequence_start="11",
        v_sequence_end="80",
    )
    _, result = audit(header, [line])
    assert "#file\tzero_based_end_exclusive" not in result.tally
    assert ("v_cigar", "cigar_query_length") in {(r[2], r[3]) for r in result.report}


# --------------------------------------------------------------------------
# --overwrite writes nothing the rows cannot settle
# --------------------------------------------------------------------------

# A 100-letter read whose V truly aligns without an indel; the file's CIGAR holds 2I, and
# only its swap (2D) adds up: the length shows a fault, not where the indel is.
SEQ = "".join(random.Random(11).choices(BASES, k=100))


@pytest.mark.parametrize(
    "coordinates",
    [
        {},  # no coordinates, no rows: the CIGAR must add up to `sequence`'s length
        {"v_sequence_start": "11", "v_sequence_end": "90"},  # the span needs 80 letters
    ],
)
def test_overwrite_leaves_a_swap_only_the_length_shows(coordinates: dict[str, str]) -> None:
    header, line = made_up(
        sequence_id="q", sequence=SEQ, rev_comp="F", v_cigar="10S40M2I40M10S", **coordinates
    )
    job, result = audit(header, [line], overwrite=True)
    # Reported, with the swap as the derived value that would make it add up...
    assert [r[2:6] for r in result.report] == [
        ("v_cigar", "cigar_indel_swapped", "10S40M2I40M10S", "10S40M2D40M10S")
    ]
    # ...but the file's value stays: the rows would settle where the indel is.
    assert record(job, result)["v_cigar"] == "10S40M2I40M10S"


# --------------------------------------------------------------------------
# Rows that repeat the letters where segments overlap
# --------------------------------------------------------------------------


def _overlapping_segments() -> tuple[list[str], str]:
    """V (1-60) and D (58-66) share three letters; rows written segment by segment hold
    those three twice. V and J align without a substitution."""
    rng = random.Random(5)
    v, n, j = ("".join(rng.choices(BASES, k=k)) for k in (60, 6, 30))
    seq = v + n + j
    d_germ = seq[57:66]
    return made_up(
        sequence_id="q",
        sequence=seq,
        rev_comp="F",
        sequence_alignment=seq[:60] + seq[57:66] + seq[66:],
        germline_alignment=v + d_germ + j,
        v_cigar="60M36S",
        d_cigar="57S9M30S",
        j_cigar="66S30M",
        v_sequence_start="1",
        v_sequence_end="60",
        v_germline_start="1",
        d_sequence_start="58",
        d_sequence_end="66",
        d_germline_start="1",
        j_sequence_start="67",
        j_sequence_end="96",
        j_germline_start="1",
        v_identity="1",
        j_identity="0.9",
    )


def test_rows_that_repeat_overlapping_letters_are_named_so_and_their_segments_checked() -> None:
    header, line = _overlapping_segments()
    _, result = audit(header, [line])
    assert [r[2:4] for r in result.report if r[3].startswith("rows_")] == [
        ("sequence_alignment", "rows_repeat_overlap")
    ]
    assert "#unusable\trows_drop_letters" not in result.tally
    # Each segment is whole in the rows, at its place: its CIGAR and identity are checked.
    assert outcome(result, "v_cigar") == "agree"
    assert outcome(result, "j_cigar") == "agree"
    assert outcome(result, "v_identity") == "agree"
    assert [r[2:6] for r in result.report if r[2] == "j_identity"] == [
        ("j_identity", "identity", "0.9", 1.0)
    ]


# --------------------------------------------------------------------------
# Identities keep the file's unit
# --------------------------------------------------------------------------


def test_overwritten_and_filled_identities_keep_the_rows_percent() -> None:
    # The real row's V identity is 95.0331 % (a fraction in the file); written in percent,
    # with one wrong, and its J identity left empty.
    sid = "AAGCCGCCAGGGTATG-1_contig_1"
    header, line = row(TRB, sid, v_identity="82.66", j_identity="")
    job, result = audit(header, [line], overwrite=True)
    assert [r[2:6] for r in result.report] == [("v_identity", "identity", "82.66", 0.950331)]
    got = record(job, result)
    assert got["v_identity"] == 95.0331
    assert outcome(result, "j_identity") == "filled"
    assert float(got["j_identity"]) > 1  # percent, like the row's V identity
    rendered = render_tsv(result.rows, len(job.columns)).rstrip("\n").split("\t")
    assert rendered[job.columns.index("v_identity")] == "95.0331"
    # A row in fractions keeps fractions.
    _, plain = audit_one(TRB, sid, v_identity="0.5")
    assert [r[5] for r in plain.report if r[2] == "v_identity"] == [0.950331]
