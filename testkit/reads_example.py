"""Writes the reads example that ships in the package: a made-up germline set (invented
sequences in IMGT's layout, gene family 0 which no real set uses) and reads drawn from it.

    python testkit/reads_example.py src/velm_markup/data
"""

from __future__ import annotations

import random
import sys
from pathlib import Path

import _markup

STOPS = {"TAA", "TAG", "TGA"}
RNG = random.Random(20)


def codons(n: int) -> str:
    out = []
    while len(out) < n:
        c = "".join(RNG.choice("ACGT") for _ in range(3))
        if c not in STOPS and c not in ("TGT", "TGC"):
            out.append(c)
    return "".join(out)


def v_gapped() -> str:
    """320 gapped positions: gaps at 31-33 and 82-93 as in many IGHV, Cys at 310-312."""
    seq = list(codons(107))
    for p in list(range(30, 33)) + list(range(81, 93)):
        seq[p] = "."
    seq[309:312] = "TGT"
    return "".join(seq[:312]) + "GCGAGAGA"


def mutate(s: str, rate: float) -> str:
    return "".join(
        RNG.choice([b for b in "ACGT" if b != c]) if RNG.random() < rate else c for c in s
    )


def rc(s: str) -> str:
    return s[::-1].translate(str.maketrans("ACGT", "TGCA"))


def rearrangement(
    vs: dict[str, str], ds: dict[str, str], js: dict[str, str], in_frame: bool
) -> str:
    """V (trimmed by 2), N, D (trimmed by 2 each side), N, J (trimmed by 3), lightly
    mutated; with the J's W codon in the V's frame when in_frame."""
    v = RNG.choice(list(vs.values())).replace(".", "")
    d, j = RNG.choice(list(ds.values())), RNG.choice(list(js.values()))
    np1 = "".join(RNG.choice("ACGT") for _ in range(RNG.choice((3, 4, 6))))
    np2 = "".join(RNG.choice("ACGT") for _ in range(RNG.choice((2, 3, 5))))
    vpart, jpart = mutate(v[: len(v) - 2], 0.02), mutate(j[3:], 0.02)
    motif = jpart.find("TGGGG")
    while in_frame and (len(vpart) + len(np1) + len(d) - 4 + len(np2) + motif) % 3:
        np2 += "C"
    return vpart + np1 + d[2:-2] + np2 + jpart


def main(out: Path) -> None:
    v1, v2 = v_gapped(), v_gapped()
    v1b = v1[:150] + ("A" if v1[150] != "A" else "C") + v1[151:]
    vs = {"IGHV0-1*01": v1, "IGHV0-1D*01": v1, "IGHV0-1*02": v1b, "IGHV0-2*01": v2}
    ds = {"IGHD0-1*01": "GGTATAGCAGCTGGTAC", "IGHD0-2*01": "AGGATATTGTACTAATGG"}
    js = {
        "IGHJ0-1*01": "ACTACTTTGACTACTGGGGCCAGGGAACCCTGGTCACCGTCTCCTCAG",
        "IGHJ0-2*01": "ATTACTACGGTATGGACGTCTGGGGCCAAGGGACCACGGTCACCGTCTCCTCAG",
    }
    cs = {"IGHG0*01": "CC" + codons(40)}  # its first two bases end the J's last codon
    with open(out / "example_germline.fasta", "w") as f:
        for name, s in {**vs, **ds, **js, **cs}.items():
            f.write(f">{name}\n{s.lower()}\n")
    reads = []
    for i in range(24):
        while True:
            body = rearrangement(vs, ds, js, in_frame=i % 4 != 3)
            if i % 4 == 3 or "*" not in _markup.translate(body, 0):
                break
        lead = "".join(RNG.choice("ACGT") for _ in range(RNG.randint(0, 20)))
        read = lead + body + (cs["IGHG0*01"][: RNG.randint(20, 60)] if i % 2 else "")
        if i == 20:
            read = lead + body[:200]  # ends before the CDR3
        if i == 21:
            read = "".join(RNG.choice("ACGT") for _ in range(300))  # no V
        if i % 3 == 1:
            read = rc(read)
        reads.append((f"example_read_{i + 1:02d}", read))
    with open(out / "example_reads.fasta", "w") as f:
        for name, s in reads:
            f.write(f">{name}\n{s}\n")


if __name__ == "__main__":
    main(Path(sys.argv[1]))
