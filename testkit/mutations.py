"""Plain reference of the V's replacement and silent mutations, from SHazaM's documented
definition of observedMutations' defaults (IMGT_V regions, codons with an N or a gap
left out, each mutation judged alone in its germline codon, R and S counted, Stop not).

Written position by position, the way the definition reads: first the mutated positions,
then each one's codon and its type.
"""

from __future__ import annotations

from testkit.simulate import translate

# IMGT unique numbering of the V (gapped nucleotide positions, 1-based, closed).
REGIONS = {
    "fwr1": (1, 78),
    "cdr1": (79, 114),
    "fwr2": (115, 165),
    "cdr2": (166, 195),
    "fwr3": (196, 312),
}


def region_of(position: int) -> str | None:
    for name, (lo, hi) in REGIONS.items():
        if lo <= position <= hi:
            return name
    return None


def counts(sequence_alignment: str, germline_alignment: str) -> dict[str, int]:
    """{"fwr1_r": .., "fwr1_s": .., ..., "v_r", "v_s", "aa"}."""
    seq, germ = sequence_alignment.upper(), germline_alignment.upper()
    shortest = min(len(seq), len(germ), 312)
    out = {f"{r}_{t}": 0 for r in REGIONS for t in "rs"}
    changed_codons = set()
    for p in range(shortest):
        if seq[p] == germ[p] or seq[p] not in "ACGT" or germ[p] not in "ACGT":
            continue
        first = p - p % 3
        if first + 3 > shortest:
            continue  # a codon cut off by the shorter row
        codon_s, codon_g = seq[first : first + 3], germ[first : first + 3]
        if any(c not in "ACGT" for c in codon_s + codon_g):
            continue
        changed_codons.add(first)
        one = list(codon_g)
        one[p - first] = seq[p]
        before, after = translate(codon_g), translate("".join(one))
        if after == "*":
            continue
        region = region_of(p + 1)
        assert region is not None
        out[f"{region}_{'s' if after == before else 'r'}"] += 1
    out["v_r"] = sum(v for k, v in out.items() if k.endswith("_r"))
    out["v_s"] = sum(v for k, v in out.items() if k.endswith("_s"))
    out["aa"] = sum(translate(seq[c : c + 3]) != translate(germ[c : c + 3]) for c in changed_codons)
    return out
