"""The fields the audit reads, derives and checks, the outcomes it counts, and how it reads
a field's text."""

from __future__ import annotations

from ..records import FALSE_TEXT, TRUE_TEXT

REPORT_COLUMNS = ("line", "sequence_id", "field", "kind", "file_value", "derived_value")
OUTCOMES = ("agree", "convention", "contradict", "not_derivable", "filled")

SEGMENTS = ("v", "d", "j", "c")
REGIONS = ("fwr1", "cdr1", "fwr2", "cdr2", "fwr3", "cdr3", "fwr4")
# IMGT unique numbering of the V regions, in positions of the gapped germline.
IMGT_V_REGIONS = (
    ("fwr1", 1, 78),
    ("cdr1", 79, 114),
    ("fwr2", 115, 165),
    ("cdr2", 166, 195),
    ("fwr3", 196, 312),
)
JUNCTION_IMGT_START = 310  # the first base of the conserved Cys codon, IMGT codon 104

DERIVED: tuple[str, ...] = (
    tuple(f"{s}_{what}" for s in SEGMENTS for what in ("cigar", "identity"))
    + (
        "v_mutations",
        "j_mutations",
        "junction_aa",
        "junction_length",
        "productive",
        "stop_codon",
        "vj_in_frame",
    )
    + tuple(f"{r}{suffix}" for r in REGIONS for suffix in ("", "_start", "_end"))
)
# Fields only checked, never written: positions the row itself gives. A germline start is
# where a derivation begins, so it is not checked.
CHECKED: tuple[str, ...] = tuple(
    f"{s}_{what}" for s in SEGMENTS for what in ("sequence_start", "sequence_end", "germline_end")
)
# The positions the audit reads.
POSITIONS: tuple[str, ...] = CHECKED + tuple(f"{s}_germline_start" for s in SEGMENTS)
FIELDS = DERIVED + CHECKED
# Tally keys: "field<TAB>outcome", and "field<TAB>convention:name" / "field<TAB>contradict:kind".
KEYS = {f: {o: f"{f}\t{o}" for o in OUTCOMES} for f in FIELDS}

IDENTITY_TOLERANCE = 0.001
MAX_POSITION = 2**31 - 1


def unquote(text: str) -> str:
    """A field as written by a CSV writer that quotes every value (R's write.table does)."""
    if len(text) >= 2 and text[0] == '"' and text[-1] == '"':
        return text[1:-1].replace('""', '"')
    return text


def read_int(text: str) -> int | None:
    if not text:
        return None
    digits = text[1:] if text[:1] in "+-" else text
    if not (digits.isascii() and digits.isdigit()):
        return None
    value = int(text)
    return value if -MAX_POSITION <= value <= MAX_POSITION else None


def read_bool(text: str) -> tuple[bool, bool] | None:
    """(value, written as T/F) of a boolean field, or None when empty or unreadable."""
    if text in TRUE_TEXT:
        return True, text == "T"
    if text in FALSE_TEXT:
        return False, text == "F"
    return None
