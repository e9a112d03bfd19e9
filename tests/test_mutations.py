"""Replacement and silent mutations over the V: worked examples of the rule, and the
package's counts held to the test kit's reference on real and random alignments."""

from __future__ import annotations

import csv
import random
from pathlib import Path

import pytest

from testkit import mutations as reference
from velm_markup.derive.mutations import observed

DATA = Path(__file__).parent / "data" / "clones"


def as_dict(sequence: str, germline: str) -> dict[str, int]:
    c = observed(sequence, germline)
    out = {f"{r}_r": n for r, n in c.replacement.items()}
    out.update({f"{r}_s": n for r, n in c.silent.items()})
    out.update(v_r=c.v_replacement, v_s=c.v_silent, aa=c.aa_substitutions)
    return out


GCT = "GCT" * 104  # 312 bases of alanine codons: IMGT positions 1-312


@pytest.mark.parametrize(
    "germline, sequence, expected",
    [
        # AAA>AAG silent (K); GGG>GCG replacement (G>A); TTT/TNT left out (an N);
        # TGG>TGA makes a stop: neither; "..." left out; CAT>GTT: C>G alone gives GAT (D),
        # A>T alone CTT (L): two replacements in one codon. Amino acids changed: G>A, W>*, H>V.
        ("AAAGGGTTTTGG...CAT", "AAGGCGTNTTGA...GTT", {"fwr1_r": 3, "fwr1_s": 1, "aa": 3}),
        # Position 81 (CDR1: 79-114) GCT>GCA silent; 196 (FWR3's first) GCT>TCT (A>S).
        (GCT, GCT[:80] + "A" + GCT[81:195] + "T" + GCT[196:], {"cdr1_s": 1, "fwr3_r": 1, "aa": 1}),
        # Past position 312 nothing counts; a codon cut off by the shorter row neither.
        (GCT + "GCT", GCT + "TCT", {}),
        (GCT[:9], GCT[:6] + "TC", {}),
        # An alignment gap in either row leaves its codon out; lower case reads as upper.
        ("GCTGCT", "G-TTCT", {"fwr1_r": 1, "aa": 1}),
        ("gctgct", "GCAgct", {"fwr1_s": 1}),
    ],
)
def test_worked_examples(germline: str, sequence: str, expected: dict[str, int]) -> None:
    got = as_dict(sequence, germline)
    zero = dict.fromkeys(got, 0)
    want = {**zero, **expected}
    want["v_r"] = sum(v for k, v in expected.items() if k.endswith("_r"))
    want["v_s"] = sum(v for k, v in expected.items() if k.endswith("_s"))
    assert got == want
    assert reference.counts(sequence, germline) == want


def test_real_rows_agree_with_the_reference() -> None:
    with open(DATA / "rearrangement-example.tsv", newline="") as fh:
        rows = list(csv.DictReader(fh, delimiter="\t"))
    total = 0
    for row in rows:
        seq, germ = row["sequence_alignment"], row["germline_alignment"]
        assert as_dict(seq, germ) == reference.counts(seq, germ)
        total += as_dict(seq, germ)["v_r"]
    assert total > 100  # the file's reads are mutated: the comparison is not of zeros


def test_random_alignments_agree_with_the_reference() -> None:
    rng = random.Random(5)
    for _ in range(300):
        germ = [rng.choice("ACGT") for _ in range(rng.randrange(280, 340))]
        for at in rng.sample(range(0, len(germ) - 3, 3), 4):
            germ[at : at + 3] = "..."
        seq = ["." if g == "." else rng.choice("ACGTN-") if rng.random() < 0.1 else g for g in germ]
        if rng.random() < 0.5:
            seq = seq[: rng.randrange(200, len(seq))]
        s, g = "".join(seq), "".join(germ)
        assert as_dict(s, g) == reference.counts(s, g)
