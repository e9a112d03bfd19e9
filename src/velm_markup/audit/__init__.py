"""`velm-markup audit`: an AIRR rearrangement file checked against its alignments, and completed.

For each row the job derives, through `_markup`, what the row's alignment and
`junction` determine: per-segment CIGARs, identities and substitution lists,
`junction_aa` and `junction_length`, `productive`, `stop_codon` and
`vj_in_frame`, and the IMGT regions with their positions. Each derived value
is compared with the file's own and the comparison is classified as

* `agree`;
* `convention`: the same fact written another way (`=`/`X` for `M`, an omitted
  trailing soft clip, a percent identity, letter case, ...); the name of the
  convention is counted;
* `contradict`: the file's value is not what its own row says; the kind is named
  and the pair goes to the report;
* `not_derivable`, with the reason: nothing to derive, a column missing, the rows
  unusable, or a value that depends on the tool;
* `filled`: the file leaves the field empty and the derived value fills it.

A row whose alignment cannot be used is reported with a named kind, and a cause that
explains a file's rows (0-based end-exclusive coordinates, missing required columns) once,
as a file-level finding.

A value the file has is written back as its text; with `overwrite`, a value that
contradicts is replaced by the derived one where there is one, in the file's style. Fields
the file lacks are appended as columns. The alignment bytes are read in one place,
`alignment.read_alignment`; see there what `.` and `-` mean.

Modules, one concern each: `fields` (what is read, derived, counted), `cigar`, `state`
(a row's record and its comparisons), `readings` (how coordinates are read, checks without
rows), `coordinates` (the file's values against each other), `segments` (what the rows say
of each segment), `realign` (a segment the rows cannot settle), `regions` (IMGT regions and
frame calls), `row` (the checks in order), `job` (the record loop), `summary`.
"""

from __future__ import annotations

from .fields import FIELDS, REPORT_COLUMNS, unquote
from .job import AuditJob
from .row import RowAudit
from .summary import failing_findings, summary_json, summary_table

__all__ = [
    "FIELDS",
    "REPORT_COLUMNS",
    "AuditJob",
    "RowAudit",
    "failing_findings",
    "summary_json",
    "summary_table",
    "unquote",
]
