"""What a run's counts say to its user: the per-locus summary lines and the warnings of a
germline set without anchors, and of a run where few reads got a V or a junction."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

from .stats import UNASSIGNED, RunStats

FEW = 0.5  # under this share of the records with a V (or of those with a junction): a warning
NAMED = 5  # allele names listed in a warning, then "and N more"


def _names(names: Sequence[str]) -> str:
    shown = ", ".join(names[:NAMED])
    return shown + (f" and {len(names) - NAMED} more" if len(names) > NAMED else "")


def germline_checks(germline: Any) -> tuple[list[str], list[str]]:
    """(warnings, notes) of a germline set: the loci whose reads cannot get a junction (no V
    with its conserved Cys codon, no J, or no J with its W/F codon), and the alleles of the
    other loci that give no anchor (for the summary JSON; the load summary names them too)."""
    warnings: list[str] = []
    notes: list[str] = []
    by = germline.by_segment
    if not by["V"]:
        warnings.append("the germline set has no V allele: no read will get a V")
    for locus in sorted({g.locus for g in by["V"]}):
        vs = [g for g in by["V"] if g.locus == locus]
        js = [g for g in by["J"] if g.locus == locus]
        no_cys = [n for g in vs if g.cys is None for n in g.names]
        no_motif = [n for g in js if g.motif is None for n in g.names]
        if not js:
            warnings.append(
                f"{locus}: the germline set has no J allele: no read will get a J or a junction"
            )
        elif len(no_motif) == sum(len(g.names) for g in js):
            warnings.append(
                f"{locus}: no J allele has its W/F codon (W/F-G-X-G): no read will get a junction"
            )
        elif no_motif:
            notes.append(
                f"{locus}: {len(no_motif)} J allele(s) without their W/F codon "
                f"(their reads get no junction): {_names(no_motif)}"
            )
        if len(no_cys) == sum(len(g.names) for g in vs):
            warnings.append(
                f"{locus}: no V allele has the conserved Cys codon: no read will get a junction"
            )
        elif no_cys:
            notes.append(
                f"{locus}: {len(no_cys)} V allele(s) without the conserved Cys codon "
                f"(their reads get no junction): {_names(no_cys)}"
            )
    return warnings, notes


def _share(part: int, whole: int) -> str:
    return f"{part:,} of {whole:,} ({100 * part / whole:.0f} %)" if whole else f"{part:,} of 0"


def run_warnings(stats: RunStats) -> list[str]:
    """A run that annotated little: no records, few with a V, few of those with a junction."""
    records, with_v = stats.records, stats.total("with_v")
    if not records:
        return ["the input holds no record"]
    out = []
    if with_v < FEW * records:
        out.append(
            f"only {_share(with_v, records)} records got a V: are the reads of the germline "
            "set's loci and species?"
        )
    junctions = stats.total("with_junction")
    if with_v and junctions < FEW * with_v:
        out.append(
            f"only {_share(junctions, with_v)} records with a V got a junction: does the "
            "germline set hold J alleles with their motif, and do the reads span the CDR3?"
        )
    return out


def annotated_share(stats: RunStats) -> float:
    """The share of the records in that got a V, a J and a junction (0 for no record)."""
    return stats.total("annotated") / stats.records if stats.records else 0.0


def _reads(n: int) -> str:
    return f"{n:,} read" + ("" if n == 1 else "s")


def locus_lines(stats: RunStats) -> list[str]:
    """One line per locus: its rows and how many got a V, a J, a junction, were productive."""
    lines = []
    data = stats.to_json()
    for name, s in data["loci"].items():
        if name == UNASSIGNED:
            lines.append(f"{name}: {_reads(s['reads'])} with no locus")
            continue
        lines.append(
            f"{name}: {_reads(s['reads'])}, {s['with_v']:,} with a V, {s['with_j']:,} with "
            f"a J, {s['with_junction']:,} with a junction, {s['productive']:,} productive"
        )
    cells = data["cells"]
    if cells:
        pairing = ", ".join(f"{n:,} {k}" for k, n in cells["chain_pairing"].items())
        lines.append(f"cells: {cells['cells']:,} ({pairing})")
    return lines
