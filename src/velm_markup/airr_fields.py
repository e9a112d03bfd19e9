"""Types of the AIRR rearrangement fields that are not text, from the AIRR schema.

Kept here rather than read from the `airr` library at run time, whose import takes
most of a second; tests/test_records.py keeps this table equal to the library's schema.
"""

from __future__ import annotations

BOOLEAN_FIELDS = frozenset(
    (
        "complete_vdj",
        "j_frameshift",
        "productive",
        "rev_comp",
        "stop_codon",
        "v_frameshift",
        "vj_in_frame",
    )
)

INTEGER_FIELDS = frozenset(
    (
        "c_alignment_end",
        "c_alignment_start",
        "c_germline_end",
        "c_germline_start",
        "c_sequence_end",
        "c_sequence_start",
        "cdr1_end",
        "cdr1_start",
        "cdr2_end",
        "cdr2_start",
        "cdr3_end",
        "cdr3_start",
        "consensus_count",
        "d2_alignment_end",
        "d2_alignment_start",
        "d2_frame",
        "d2_germline_end",
        "d2_germline_start",
        "d2_sequence_end",
        "d2_sequence_start",
        "d_alignment_end",
        "d_alignment_start",
        "d_frame",
        "d_germline_end",
        "d_germline_start",
        "d_sequence_end",
        "d_sequence_start",
        "duplicate_count",
        "fwr1_end",
        "fwr1_start",
        "fwr2_end",
        "fwr2_start",
        "fwr3_end",
        "fwr3_start",
        "fwr4_end",
        "fwr4_start",
        "j_alignment_end",
        "j_alignment_start",
        "j_germline_end",
        "j_germline_start",
        "j_sequence_end",
        "j_sequence_start",
        "junction_aa_length",
        "junction_length",
        "n1_length",
        "n2_length",
        "n3_length",
        "np1_length",
        "np2_length",
        "np3_length",
        "p3d2_length",
        "p3d_length",
        "p3v_length",
        "p5d2_length",
        "p5d_length",
        "p5j_length",
        "umi_count",
        "v_alignment_end",
        "v_alignment_start",
        "v_germline_end",
        "v_germline_start",
        "v_sequence_end",
        "v_sequence_start",
    )
)

NUMBER_FIELDS = frozenset(
    (
        "c_identity",
        "c_score",
        "c_support",
        "d2_identity",
        "d2_score",
        "d2_support",
        "d_identity",
        "d_score",
        "d_support",
        "j_identity",
        "j_score",
        "j_support",
        "v_identity",
        "v_score",
        "v_support",
    )
)
