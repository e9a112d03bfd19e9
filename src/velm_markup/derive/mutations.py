"""Replacement and silent mutations over the V, as SHazaM's `observedMutations` counts
them by default, over the whole V and by IMGT region.

The rule (docs/clones.md has a worked example):
- the rows are `sequence_alignment` and a germline row (`germline_alignment_d_mask`, or
  `germline_alignment`), IMGT-gapped, read in IMGT's frame from position 1; only the V
  counts: positions 1 to 312 (FWR1 1-78, CDR1 79-114, FWR2 115-165, CDR2 166-195, FWR3
  196-312), and no further than the shorter row;
- a codon holding anything but A, C, G or T in either row (an N, an IMGT gap `.`, an
  alignment gap `-`) is left out whole;
- each position where the two codons differ is one mutation. It is a replacement (R)
  when the germline codon with that one base changed codes for another amino acid, and
  silent (S) when it codes for the same one; one that makes a stop codon is neither, as
  SHazaM classes it "Stop" and counts only R and S;
- a mutation belongs to the region of its position.
"""

from __future__ import annotations

from dataclasses import dataclass, field

from ..germline import V_REGIONS

V_END = V_REGIONS[-1][2]
BASES = frozenset("ACGT")
_CODE = {
    a + b + c: aa
    for (a, b, c), aa in zip(
        ((x, y, z) for x in "TCAG" for y in "TCAG" for z in "TCAG"),
        "FFLLSSSSYY**CC*WLLLLPPPPHHQQRRRRIIIMTTTTNNKKSSRRVVVVAAAADDEEGGGG",
        strict=True,
    )
}
REGION_OF = [""] + [name for name, lo, hi in V_REGIONS for _ in range(lo, hi + 1)]


@dataclass
class Counts:
    """R and S per region, and the V's codons whose amino acid changed."""

    replacement: dict[str, int] = field(default_factory=lambda: {r: 0 for r, _, _ in V_REGIONS})
    silent: dict[str, int] = field(default_factory=lambda: {r: 0 for r, _, _ in V_REGIONS})
    aa_substitutions: int = 0

    @property
    def v_replacement(self) -> int:
        return sum(self.replacement.values())

    @property
    def v_silent(self) -> int:
        return sum(self.silent.values())


def _codon_mutations(germ: str, seq: str, first: int, counts: Counts) -> None:
    amino = _CODE[germ]
    for k in range(3):
        if germ[k] == seq[k]:
            continue
        changed = _CODE[germ[:k] + seq[k] + germ[k + 1 :]]
        region = REGION_OF[first + k]
        if changed == "*":
            continue
        if changed == amino:
            counts.silent[region] += 1
        else:
            counts.replacement[region] += 1
    if _CODE[seq] != amino:
        counts.aa_substitutions += 1


def observed(sequence_alignment: str, germline_alignment: str) -> Counts:
    """The counts of one row's IMGT-gapped alignment (upper or lower case)."""
    seq, germ = sequence_alignment.upper(), germline_alignment.upper()
    end = min(len(seq), len(germ), V_END)
    counts = Counts()
    for at in range(0, end - 2, 3):
        a, b = germ[at : at + 3], seq[at : at + 3]
        if a != b and BASES.issuperset(a) and BASES.issuperset(b):
            _codon_mutations(a, b, at + 1, counts)
    return counts
