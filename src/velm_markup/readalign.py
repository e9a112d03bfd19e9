"""A read against the germline set: its strand, its V, J and C alleles and their alignments.

The aligner is native (`_reads`, on the parasail library): per read, a k-mer screen
over the V groups on both strands gives the strand and the V candidates, of which an
ungapped score on the diagonals their k-mers vote for keeps those near the best;
parasail aligns the read against each (only the closest on that score once the first's
alignment shows no gap it misses and little mutation) and traces the best; the J groups
of that V's locus are scored on the read past the V, and the C groups past the J.
Equal-best scores are ties: every group with the best score is called. This module
gives the reads job the germline set and the aligner's library.
"""

from __future__ import annotations

import sys

from . import _reads, _rows
from .germline import Germline, Group


def library_path() -> str:
    """The parasail shared library that the parasail package installs.

    Found beside the package's files without importing it: its import imports numpy,
    whose BLAS starts a thread per core in every process that aligns reads."""
    import importlib.util
    import os

    spec = importlib.util.find_spec("parasail")
    for folder in (spec.submodule_search_locations or []) if spec is not None else []:
        for name in _LIBRARY_NAMES.get(sys.platform, _LIBRARY_NAMES["linux"]):
            if os.path.isfile(beside := os.path.join(folder, name)):
                return beside
    import parasail  # installed elsewhere: the package's own search finds it

    path = getattr(parasail, "_libpath", None) or getattr(parasail, "_libname", None)
    if not path:
        raise RuntimeError("the parasail package does not say where its library is")
    return str(path)


# The library's file name, as the parasail package names it on each platform.
_LIBRARY_NAMES = {
    "linux": ("libparasail.so",),
    "darwin": ("libparasail.dylib",),
    "win32": ("parasail.dll",),
}


def _info(g: Group, anchor: int | None) -> _reads.GroupInfo:
    regions = None
    if g.segment == "V" and g.gapped is not None:
        regions = [_rows.Region(r, a, b) for r, a, b in g.regions]
    return _reads.GroupInfo(
        sequence=g.sequence,
        call=g.call,
        locus=g.locus,
        anchor=-1 if anchor is None else anchor,
        phase=g.phase,
        regions=regions,
    )


def _groups(germline: Germline) -> dict[str, list[_reads.GroupInfo]]:
    return {
        "v": [_info(g, g.cys) for g in germline.by_segment["V"]],
        "j": [_info(g, g.motif) for g in germline.by_segment["J"]],
        "c": [_info(g, None) for g in germline.by_segment["C"]],
    }


def query_rows(germline: Germline) -> _reads.QueryRows:
    """The native QUERIES rows and scaffolds of a germline set."""
    return _reads.QueryRows(**_groups(germline))


def germline_set(germline: Germline) -> _reads.GermlineSet:
    """The germline set as the native reads job holds it."""
    return _reads.GermlineSet(
        **_groups(germline),
        v_gapped=[g.gapped for g in germline.by_segment["V"]],
        d=[
            _reads.DGroup(call=g.call, sequence=g.sequence, locus=g.locus, names=list(g.names))
            for g in germline.by_segment["D"]
        ],
    )
