"""The output columns, declared once: name, AIRR type, which paths fill it, and what it means.

Everything that lists the output columns comes from `TABLE`: the annotate row's cell
order in C++ (the build runs this file to write `annotate/columns.hpp`), the typed
Parquet schema, which fields the audit derives and checks (its own order of them is
checked against the table at import), the `--help` column list and docs/columns.md
(`python src/velm_markup/columns.py --markdown`; tests/test_columns.py keeps the page in
step). A new column is one `Column` entry here, placed where it should appear in the
output; the code that fills it then uses its name.

This file imports nothing of the package: the build runs it alone.
"""

from __future__ import annotations

import sys
from dataclasses import dataclass

# Which paths fill a column.
ROW = "row"  # the annotate row: both QUERIES tables and reads
READS = "reads"  # the reads path only (reads, and QUERIES tables named after germline alleles)
DERIVE = "derive"  # derived from a finished row: `annotate --columns`, `clones --columns`
PATHS = (ROW, READS, DERIVE)

STRING, BOOLEAN, INTEGER, NUMBER = "string", "boolean", "integer", "number"
TYPES = (STRING, BOOLEAN, INTEGER, NUMBER)

# What `audit` does with a column of another tool's file.
DERIVED = "derived"  # derives it from the row's alignment, compares it, fills it when empty
CHECKED = "checked"  # checks it against the alignment, never writes it
AUDIT = ("", DERIVED, CHECKED)


@dataclass(frozen=True)
class Column:
    name: str
    type: str  # the AIRR type: one of TYPES
    path: str  # what fills it: one of PATHS
    meaning: str  # one line, for the docs page
    required: bool = False  # one of the AIRR rearrangement schema's required fields
    airr: bool = True  # a field of the AIRR rearrangement schema
    audit: str = ""  # one of AUDIT

    def __post_init__(self) -> None:
        if self.type not in TYPES or self.path not in PATHS or self.audit not in AUDIT:
            raise ValueError(f"column {self.name!r}: type {self.type!r}, path {self.path!r}")


_POS = "1-based position in the read as aligned (reverse-complemented when rev_comp)"
_SEGMENT = {"v": "V", "d": "D", "j": "J", "c": "C"}
_REGION = {
    "fwr1": "FWR1",
    "cdr1": "CDR1",
    "fwr2": "FWR2",
    "cdr2": "CDR2",
    "fwr3": "FWR3",
    "cdr3": "CDR3",
    "fwr4": "FWR4",
}


def _coordinates() -> list[Column]:
    cols = []
    for s, name in _SEGMENT.items():
        cols += [
            Column(
                f"{s}_sequence_start",
                INTEGER,
                ROW,
                f"the {name} alignment's first {_POS}",
                audit=CHECKED,
            ),
            Column(
                f"{s}_sequence_end",
                INTEGER,
                ROW,
                f"the {name} alignment's last {_POS}",
                audit=CHECKED,
            ),
            Column(
                f"{s}_germline_start", INTEGER, ROW, f"the {name} alignment's first allele base"
            ),
            Column(
                f"{s}_germline_end",
                INTEGER,
                ROW,
                f"the {name} alignment's last allele base",
                audit=CHECKED,
            ),
        ]
    return cols


def _regions() -> list[Column]:
    cols = []
    for r, name in _REGION.items():
        cols += [
            Column(r, STRING, ROW, f"the read's {name} nucleotides", audit=DERIVED),
            Column(f"{r}_aa", STRING, ROW, f"the {name} translated"),
            Column(f"{r}_start", INTEGER, ROW, f"the {name}'s first {_POS}", audit=DERIVED),
            Column(f"{r}_end", INTEGER, ROW, f"the {name}'s last {_POS}", audit=DERIVED),
        ]
    return cols


_ALN = {"sequence": "read", "germline": "germline"}
_COUNTED = "over IMGT V positions 1-312, codons with an N or gap left out (docs/clones.md)"


def _derived() -> list[Column]:
    cols = [
        Column("sequence_alignment_aa", STRING, DERIVE, "sequence_alignment translated"),
        Column("germline_alignment_aa", STRING, DERIVE, "germline_alignment translated"),
        Column(
            "germline_alignment_d_mask",
            STRING,
            DERIVE,
            "germline_alignment with N from the V's end to the J's start (Change-O's dmask)",
            airr=False,
        ),
    ]
    for s, name in _SEGMENT.items():
        if s == "c":
            continue
        for what, whose in _ALN.items():
            cols += [
                Column(
                    f"{s}_{what}_alignment",
                    STRING,
                    DERIVE,
                    f"the {whose} row's columns of the {name} alignment",
                ),
                Column(
                    f"{s}_{what}_alignment_aa", STRING, DERIVE, f"{s}_{what}_alignment translated"
                ),
            ]
    cols += [
        Column("junction_aa_length", INTEGER, DERIVE, "junction_aa's length in amino acids"),
        Column("v_frameshift", BOOLEAN, DERIVE, "T: the V's indels shift its frame"),
        Column("cdr3_v", STRING, DERIVE, "the CDR3's bases from the V", airr=False),
        Column("cdr3_np1", STRING, DERIVE, "the CDR3's bases between V and D (or J)", airr=False),
        Column("cdr3_d", STRING, DERIVE, "the CDR3's bases from the D", airr=False),
        Column("cdr3_np2", STRING, DERIVE, "the CDR3's bases between D and J", airr=False),
        Column("cdr3_j", STRING, DERIVE, "the CDR3's bases from the J", airr=False),
        Column("v_mutation_count", INTEGER, DERIVE, f"V substitutions {_COUNTED}", airr=False),
        Column("v_replacement_count", INTEGER, DERIVE, "of them, replacements", airr=False),
        Column("v_silent_count", INTEGER, DERIVE, "of them, silent", airr=False),
    ]
    for r, name in list(_REGION.items())[:5]:
        cols += [
            Column(f"{r}_replacement_count", INTEGER, DERIVE, f"{name} replacements", airr=False),
            Column(f"{r}_silent_count", INTEGER, DERIVE, f"{name} silent mutations", airr=False),
        ]
    cols.append(
        Column(
            "v_aa_substitution_count",
            INTEGER,
            DERIVE,
            "V codons whose amino acid differs from the germline's",
            airr=False,
        )
    )
    return cols


TABLE: tuple[Column, ...] = (
    Column("sequence_id", STRING, ROW, "the record's id", required=True),
    Column("sequence", STRING, ROW, "the record's sequence, as read", required=True),
    Column("rev_comp", BOOLEAN, ROW, "T: aligned as its reverse complement", required=True),
    Column(
        "productive",
        BOOLEAN,
        ROW,
        "T: a junction in frame, no stop codon in the V(D)J, the conserved Cys and Trp/Phe kept",
        required=True,
        audit=DERIVED,
    ),
    Column("v_call", STRING, ROW, "the V alleles with the best score, comma-separated", True),
    Column(
        "d_call", STRING, ROW, "the best D (reads: every D of that score, comma-separated)", True
    ),
    Column("j_call", STRING, ROW, "the J alleles with the best score, comma-separated", True),
    Column(
        "sequence_alignment",
        STRING,
        ROW,
        "the read's row of the alignment (IMGT gaps with a gapped V)",
        required=True,
    ),
    Column(
        "germline_alignment",
        STRING,
        ROW,
        "the germline's row of the alignment (IMGT gaps with a gapped V)",
        required=True,
    ),
    Column(
        "junction",
        STRING,
        ROW,
        "nucleotides from the V's Cys to the J's W/F codon",
        True,
        audit=CHECKED,
    ),
    Column("junction_aa", STRING, ROW, "the junction translated", required=True, audit=DERIVED),
    Column("v_cigar", STRING, ROW, "the V alignment as a CIGAR over the read", True, audit=DERIVED),
    Column("d_cigar", STRING, ROW, "the D alignment as a CIGAR over the read", True, audit=DERIVED),
    Column("j_cigar", STRING, ROW, "the J alignment as a CIGAR over the read", True, audit=DERIVED),
    Column("c_call", STRING, ROW, "the C alleles with the best score, comma-separated"),
    Column("c_cigar", STRING, ROW, "the C alignment as a CIGAR over the read", audit=DERIVED),
    Column("locus", STRING, ROW, "the V's locus (IGH, IGK, IGL, TRA, TRB, TRG, TRD)"),
    Column("sequence_aa", STRING, ROW, "the read translated in the V's (else the J's) frame"),
    Column("vj_in_frame", BOOLEAN, ROW, "T: V and J are in the same frame", audit=DERIVED),
    Column(
        "stop_codon",
        BOOLEAN,
        ROW,
        "T: a stop codon in the aligned part, in that frame",
        audit=DERIVED,
    ),
    Column("junction_length", INTEGER, ROW, "the junction's length in nucleotides", audit=DERIVED),
    Column("d_score", NUMBER, ROW, "the D hit's score (+1 match, -1 mismatch)"),
    *(
        Column(
            f"{s}_identity",
            NUMBER,
            ROW,
            f"identical letters over the {name} alignment",
            audit=DERIVED,
        )
        for s, name in _SEGMENT.items()
    ),
    *_coordinates(),
    *_regions(),
    Column(
        "v_mutations",
        STRING,
        ROW,
        "the V's substitutions, e.g. A12G,C40T",
        airr=False,
        audit=DERIVED,
    ),
    Column(
        "j_mutations", STRING, ROW, "the J's substitutions, e.g. A12G", airr=False, audit=DERIVED
    ),
    Column(
        "complete_vdj",
        BOOLEAN,
        ROW,
        "T: the read holds the V(D)J from the V's first codon to the J's last whole codon",
    ),
    Column(
        "productive_reason",
        STRING,
        ROW,
        "why a row is not productive: no_junction, out_of_frame, stop_codon, cys_lost, "
        "trp_phe_lost (comma-separated, those that apply)",
        airr=False,
    ),
    Column("v_score", NUMBER, READS, "the V alignment's score (parasail, +2/-3, gaps 12+2)"),
    Column("j_score", NUMBER, READS, "the J alignment's score (parasail, +2/-3, gaps 12+2)"),
    Column("np1", STRING, READS, "the bases between V and D (between V and J without a D)"),
    Column("np1_length", INTEGER, READS, "np1's length"),
    Column("np2", STRING, READS, "the bases between D and J"),
    Column("np2_length", INTEGER, READS, "np2's length"),
    *_derived(),
)

BY_NAME = {c.name: c for c in TABLE}
# The annotate row's cells, in order: what every annotate run writes before its
# passed-through columns.
ROW_COLUMNS: tuple[str, ...] = tuple(c.name for c in TABLE if c.path == ROW)
# The reads path's: the row's, then its own.
READS_COLUMNS: tuple[str, ...] = ROW_COLUMNS + tuple(c.name for c in TABLE if c.path == READS)
# What `velm-markup clones --columns` adds from each finished row.
DERIVE_COLUMNS: tuple[str, ...] = tuple(c.name for c in TABLE if c.path == DERIVE)
REQUIRED: tuple[str, ...] = tuple(c.name for c in TABLE if c.required)
AUDIT_DERIVED: tuple[str, ...] = tuple(c.name for c in TABLE if c.audit == DERIVED)
AUDIT_CHECKED: tuple[str, ...] = tuple(c.name for c in TABLE if c.audit == CHECKED)


def _check() -> None:
    if len(BY_NAME) != len(TABLE):
        raise ValueError("a column is declared twice")
    reads = [c.path for c in TABLE]
    if reads != sorted(reads, key=PATHS.index):
        raise ValueError("the reads path's own columns come after the row's")
    if ROW_COLUMNS[: len(REQUIRED)] != REQUIRED:
        raise ValueError("the required AIRR columns come first")


_check()


def cxx_header() -> str:
    """The C++ header of the row's cells: one enumerator and one name per column."""
    lines = [
        "// Written by the build from src/velm_markup/columns.py: change that table, not this.",
        "#pragma once",
        "",
        "#include <cstdint>",
        "",
        "namespace markup::annotate::col {",
        "",
        "/// The annotate row's cells, in output order.",
        "enum Col : std::uint8_t {",
        *(f"    {name}," for name in ROW_COLUMNS),
        "    count",
        "};",
        "",
        "inline constexpr const char* kNames[count] = {",
        *(f'    "{name}",' for name in ROW_COLUMNS),
        "};",
        "",
        "}  // namespace markup::annotate::col",
        "",
    ]
    return "\n".join(lines)


def markdown() -> str:
    """docs/columns.md: every output column and what it means."""
    lines = [
        "# Output columns",
        "",
        "`velm-markup annotate` writes these columns in this order, then the input's",
        "passed-through columns. *row*: every annotate run; *reads*: the reads path only",
        "(reads with `--germline`, and QUERIES tables named after germline alleles); *derive*:",
        "with `annotate --columns` (after the passed-through columns) or `clones --columns`,",
        "from each finished row (docs/clones.md). Types are",
        "the AIRR types (Parquet: `bool`, `int64`, `double`, `string`; an empty field is null).",
        "**Bold**: required by the AIRR rearrangement schema. Not AIRR fields: "
        + ", ".join(f"`{c.name}`" for c in TABLE if not c.airr)
        + ".",
        "",
        "This page is written from `src/velm_markup/columns.py`"
        " (`python src/velm_markup/columns.py --markdown`).",
        "",
        "`audit` derives the *derived* columns from a row's alignment (and fills them where",
        "the file leaves them empty) and checks the *checked* ones against it.",
        "",
        "| # | column | type | filled by | audit | meaning |",
        "|---:|---|---|---|---|---|",
    ]
    for i, c in enumerate(TABLE, 1):
        name = f"**`{c.name}`**" if c.required else f"`{c.name}`"
        lines.append(f"| {i} | {name} | {c.type} | {c.path} | {c.audit} | {c.meaning} |")
    return "\n".join(lines) + "\n"


def _main(argv: list[str]) -> None:
    if argv[:1] == ["--header"] and len(argv) == 2:
        text = cxx_header()
        try:
            with open(argv[1], encoding="utf-8") as fh:
                if fh.read() == text:
                    return  # unchanged: keep its time, so nothing rebuilds
        except FileNotFoundError:
            pass
        with open(argv[1], "w", encoding="utf-8") as fh:
            fh.write(text)
    elif argv == ["--markdown"]:
        sys.stdout.write(markdown())
    else:
        sys.exit("usage: columns.py --header PATH | --markdown")


if __name__ == "__main__":
    _main(sys.argv[1:])
