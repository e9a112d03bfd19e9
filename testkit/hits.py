"""A read's hits with their groups: what the reference aligner returns, and the native
aligner's hits mapped back to the germline set's groups, so that the two compare."""

from __future__ import annotations

from dataclasses import dataclass

from testkit.native_aligner import ReadAligner
from velm_markup import _reads
from velm_markup.germline import Group


@dataclass
class Hit:
    """A local alignment of the oriented read against one group, with its equal-best ties."""

    groups: list[Group]  # the traced group first, then the others with the same score
    score: int
    qbeg: int  # 0-based, half-open read positions
    qend: int
    tbeg: int  # 0-based, half-open germline positions
    tend: int
    qrow: str  # the alignment rows ('-' for a gap)
    trow: str

    @property
    def call(self) -> str:
        return ",".join(n for g in self.groups for n in g.names)


@dataclass
class ReadHits:
    rev_comp: bool
    seq: str  # the read as aligned: reverse-complemented when rev_comp
    v: Hit | None
    j: Hit | None
    locus: str | None
    c: Hit | None = None


def native_hits(aligner: ReadAligner, read: str) -> ReadHits:
    """The native aligner's strand, V, J and C of a read (upper case), with their groups."""
    found = aligner.native.align(read)
    v = _hit(found.v, aligner.v_groups)
    return ReadHits(
        found.rev_comp,
        found.sequence,
        v,
        _hit(found.j, aligner.j_groups),
        v.groups[0].locus if v is not None else None,
        _hit(found.c, aligner.c_groups),
    )


def _hit(hit: _reads.Hit | None, groups: list[Group]) -> Hit | None:
    if hit is None:
        return None
    return Hit(
        [groups[i] for i in hit.groups],
        hit.score,
        hit.qbeg,
        hit.qend,
        hit.tbeg,
        hit.tend,
        hit.qrow,
        hit.trow,
    )
