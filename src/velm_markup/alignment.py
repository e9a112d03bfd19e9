"""An AIRR row's alignment in the module's terms: the one place where its bytes are read.

The `sequence_alignment` / `germline_alignment` pair of an AIRR file is written
by many tools, and its bytes do not all mean what the module's rows mean:

* `-` is a real gap in either row, as in the module;
* `.` is an IMGT numbering spacer: a position of the IMGT numbering that the gene
  lacks. Inside the alignment it stands in both rows (a column of no residue),
  or only in the germline row (a query letter facing a spacer);
* leading (and trailing) columns whose query byte is `.` or `-` are germline the
  query does not reach: some tools pad the query row this way so that the rows
  start at germline position 1, and count those columns in `v_germline_start`.

The module reads every byte but `-` as a residue, so the rows are rewritten once,
here, before any module call:

* the query-less leading and trailing columns are cut off; the germline letters
  and the IMGT positions they held are kept as counts (`lead_germline`,
  `lead_gapped`), so positions after the cut keep their numbering;
* `qaln` and `taln` carry `.` as `-`: germline positions count ungapped, a spacer
  column is no column at all (the module adds no operation for a column gapped in
  both rows) and a query letter facing a spacer is an insertion;
* `gapped` is the germline row with `.` kept as a residue, column for column with
  `qaln`: walking it counts IMGT positions, which is what `transfer_regions`
  needs to carry the IMGT region boundaries onto the query.
"""

from __future__ import annotations

import re
from bisect import bisect_right
from dataclasses import dataclass, field

_NO_QUERY = ".-"
_GAP_RUN = re.compile(r"-+")
_SPACER_AS_GAP = str.maketrans(".", "-")


@dataclass(frozen=True)
class Rows:
    """A row's alignment pair rewritten for the module; all three rows have the same columns."""

    qaln: str  # query row, `-` the only gap
    taln: str  # germline row, spacers as `-`: ungapped germline numbering
    gapped: str  # germline row, spacers as residues: IMGT-gapped numbering
    lead_germline: int  # germline letters in the cut leading columns
    lead_gapped: int  # the same, spacers counted (IMGT positions)
    residues: str  # the query letters of the rows, in order
    # Query gap runs: letters before each run, and gap columns up to and including it.
    _runs: tuple[list[int], list[int]] = field(init=False, repr=False, compare=False)

    def __post_init__(self) -> None:
        before: list[int] = []
        total: list[int] = []
        gaps = 0
        for m in _GAP_RUN.finditer(self.qaln):
            before.append(m.start() - gaps)
            gaps += m.end() - m.start()
            total.append(gaps)
        object.__setattr__(self, "_runs", (before, total))

    def column(self, k: int) -> int:
        """Column index of the query letter k (0-based) of the rows."""
        before, total = self._runs
        i = bisect_right(before, k)
        return k + (total[i - 1] if i else 0)


def read_alignment(sequence_alignment: str, germline_alignment: str) -> Rows | None:
    """The pair in the module's terms; None when it holds no query letter or its rows differ in
    length."""
    sa, ga = sequence_alignment, germline_alignment
    if len(sa) != len(ga):
        return None
    body = sa.lstrip(_NO_QUERY)
    if not body:
        return None
    first = len(sa) - len(body)
    last = len(sa.rstrip(_NO_QUERY))
    head = ga[:first]
    spacers = head.count(".")
    gaps = head.count("-")
    qaln = sa[first:last].translate(_SPACER_AS_GAP)
    gapped = ga[first:last]
    return Rows(
        qaln=qaln,
        taln=gapped.translate(_SPACER_AS_GAP),
        gapped=gapped,
        lead_germline=first - spacers - gaps,
        lead_gapped=first - gaps,
        residues=qaln.replace("-", ""),
    )
