"""The native aligner on its own, as tests, the fuzzers and the bench drive it: each
read's strand, V, J and C, and its QUERIES fields, one read a call. The command never
uses it: its reads go through the reads job a chunk at a time."""

from __future__ import annotations

from velm_markup import _reads
from velm_markup.germline import Germline
from velm_markup.readalign import library_path, query_rows


class ReadAligner:
    """Finds each read's strand, V, J and C against one germline set."""

    def __init__(self, germline: Germline, rows: _reads.QueryRows | None = None) -> None:
        """rows: the set's native rows and scaffolds, when already made (else made here)."""
        self.germline = germline
        self.v_groups = germline.by_segment["V"]
        self.j_groups = germline.by_segment["J"]
        self.c_groups = germline.by_segment["C"]
        loci: dict[str, int] = {}
        for g in (*self.v_groups, *self.j_groups, *self.c_groups):
            loci.setdefault(g.locus, len(loci))
        self.native = _reads.ReadAligner(
            library_path(),
            v=[g.sequence for g in self.v_groups],
            v_loci=[loci[g.locus] for g in self.v_groups],
            j=[g.sequence for g in self.j_groups],
            j_loci=[loci[g.locus] for g in self.j_groups],
            c=[g.sequence for g in self.c_groups],
            c_loci=[loci[g.locus] for g in self.c_groups],
        )
        self.rows = rows if rows is not None else query_rows(germline)

    def query_row(self, read: str) -> _reads.QueryRow:
        """The read's QUERIES fields after its id and sequence; read is upper case."""
        return self.rows.aligned_row(self.native, read)

    @property
    def library_seconds(self) -> float:
        """Seconds spent inside parasail's calls so far."""
        return self.native.library_seconds
