"""The fields the audit reads, derives and checks, the outcomes it counts, and how it reads
a field's text."""

from __future__ import annotations

from ..columns import AUDIT_CHECKED, AUDIT_DERIVED
from ..columns import REQUIRED as REQUIRED  # the required columns of an AIRR file
from ..germline import CYS_GAPPED, V_REGIONS
from ..records import FALSE_TEXT, TRUE_TEXT

REPORT_COLUMNS = ("line", "sequence_id", "field", "kind", "file_value", "derived_value")
# `realigned`: with a germline set, compared with the reads path's alignment of `sequence`
# where the file's rows cannot settle the value.
OUTCOMES = ("agree", "convention", "contradict", "not_derivable", "filled", "realigned")

SEGMENTS = ("v", "d", "j", "c")
REGIONS = ("fwr1", "cdr1", "fwr2", "cdr2", "fwr3", "cdr3", "fwr4")
# IMGT unique numbering of the V regions, in positions of the gapped germline, and the
# first base of the conserved Cys codon (IMGT codon 104): the germline module's.
IMGT_V_REGIONS = V_REGIONS
JUNCTION_IMGT_START = CYS_GAPPED

# The fields the audit derives, in the order it adds them to a file and counts them: the
# column table's (which says which they are), checked below.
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
CHECKED: tuple[str, ...] = (
    *(
        f"{s}_{what}"
        for s in SEGMENTS
        for what in ("sequence_start", "sequence_end", "germline_end")
    ),
    "junction",
)
if set(DERIVED) != set(AUDIT_DERIVED) or set(CHECKED) != set(AUDIT_CHECKED):
    raise ImportError("the audit's fields are not those the column table marks for it")
# The positions the audit reads.
POSITIONS: tuple[str, ...] = tuple(
    f"{s}_{what}"
    for s in SEGMENTS
    for what in ("sequence_start", "sequence_end", "germline_start", "germline_end")
)
FIELDS = DERIVED + CHECKED
# Tally keys: "field<TAB>outcome", and "field<TAB>convention:name" / "field<TAB>contradict:kind"
# / "field<TAB>not_derivable:reason". Keys of the whole row or file start with "#".
KEYS = {f: {o: f"{f}\t{o}" for o in OUTCOMES} for f in FIELDS}
PADDED_KEY = "#rows\tpadded"  # rows with fewer fields than the header, read padded
UNUSABLE_KEY = "#unusable\t"  # + kind: rows whose alignment cannot be used
ROWS_KEY = "#rows\tread"  # rows audited
FILE_KEY = "#file\t"  # + finding: rows a cause found for the whole file explains
EXAMPLE_KEY = "#example\t"  # + finding<TAB>line<TAB>example: one per chunk, the first kept

# Why a field is not derivable.
NOTHING_TO_DERIVE = "nothing_to_derive"  # the row has no such thing (no D on a light chain)
COLUMN_MISSING = "column_missing"  # the file lacks a column the derivation needs
ROWS_UNUSABLE = "rows_unusable"  # the row's alignment cannot be used (a named unusable kind)
TOOL_DEPENDENT = "tool_dependent"  # tools differ on the value; the row does not settle it
REASONS = (NOTHING_TO_DERIVE, COLUMN_MISSING, ROWS_UNUSABLE, TOOL_DEPENDENT)

# Unusable alignments.
ROWS_LENGTH_DIFFER = "rows_length_differ"  # the two rows are not one alignment
STRAND_CONTRADICTS_REV_COMP = "strand_contradicts_rev_comp"  # the rows sit on the other strand
ROWS_DROP_LETTERS = "rows_drop_letters"  # the rows are not one stretch of `sequence`
ROWS_REPEAT_OVERLAP = "rows_repeat_overlap"  # the rows repeat letters where segments overlap
GERMLINE_SPACER_IN_GENE = "germline_spacer_in_gene"  # `.` facing a query letter in D, J or C

_PAIR = ("sequence_alignment", "germline_alignment")
# The columns each field's derivation needs (a segment's own pair stands in for the whole pair).
_FRAME = (*_PAIR, "junction")
NEEDS: dict[str, tuple[str, ...]] = {
    f"{s}_{w}": _PAIR for s in SEGMENTS for w in ("cigar", "identity", "germline_end")
}
NEEDS.update({"v_mutations": _PAIR, "j_mutations": _PAIR})
NEEDS.update({"junction_aa": ("junction",), "junction_length": ("junction",)})
NEEDS.update({f"{r}{x}": _PAIR for r in REGIONS[:5] for x in ("", "_start", "_end")})
NEEDS.update({f"{r}{x}": _FRAME for r in REGIONS[5:] for x in ("", "_start", "_end")})
NEEDS.update(dict.fromkeys(("productive", "stop_codon", "vj_in_frame", "junction"), _FRAME))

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
