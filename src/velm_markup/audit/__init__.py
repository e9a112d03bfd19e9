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
* `not_derivable`: the row lacks what the derivation needs;
* `filled`: the file leaves the field empty and the derived value fills it.

A value the file has is written back as its text; with `overwrite`, a value that
contradicts is replaced by the derived one where there is one. Fields the file
lacks are appended as columns. The alignment bytes are read in one place,
`alignment.read_alignment`; see there what `.` and `-` mean.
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
