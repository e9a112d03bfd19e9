"""Random gapped alignment rows, for the tests that compare the module with the
reference of the rules over many alignments.

Rows mix aligned, deletion, insertion and both-gap columns over residues that
include lower case, N, "." and a non-ASCII byte; now and then one row runs on
past the other. Coordinates are drawn near the rows or at the 32-bit limits.
"""

from __future__ import annotations

from random import Random

I32_MIN = -(2**31)
I32_MAX = 2**31 - 1
GAP = ord("-")

RESIDUES = b"ACGTACGTACGTacgtNn.R\xe9"


def _residue(rng: Random) -> int:
    return RESIDUES[rng.randrange(len(RESIDUES))]


def random_rows(rng: Random, max_len: int = 24) -> tuple[bytes, bytes]:
    q, t = bytearray(), bytearray()
    for _ in range(rng.randint(0, max_len)):
        kind = rng.choices(("aligned", "deletion", "insertion", "both_gap"), (66, 13, 13, 8))[0]
        if kind == "aligned":
            tc = _residue(rng)
            if rng.random() < 0.5:
                qc = tc if rng.random() < 0.7 else bytes([tc]).swapcase()[0]
            else:
                qc = _residue(rng)
            q.append(qc)
            t.append(tc)
        elif kind == "deletion":
            q.append(GAP)
            t.append(_residue(rng))
        elif kind == "insertion":
            q.append(_residue(rng))
            t.append(GAP)
        else:
            q.append(GAP)
            t.append(GAP)
    # Now and then one row runs on past the other.
    tail = bytes(rng.choice(b"ACGT-") for _ in range(rng.randint(1, 4)))
    roll = rng.random()
    if roll < 0.08:
        q += tail
    elif roll < 0.16:
        t += tail
    return bytes(q), bytes(t)


def clip(v: int) -> int:
    return max(I32_MIN, min(I32_MAX, v))


def near(rng: Random, base: int, width: int) -> int:
    return clip(base + rng.randint(-3, width + 3))
