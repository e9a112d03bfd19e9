"""False J calls: reads that hold a V and a junction but no J, of which any J call is wrong.

    python bench/reads_without_j.py [--reads 4000] [--velm PATH] [--seed 1]

Each read is a functional human V allele of IGH, IGK, IGL or TRB, its bases substituted
uniformly at a rate drawn from 0 to 35 %, then 45 to 110 random bases (the N and D part
and where the J would be); half the reads are reverse-complemented.
Every human IG and TR locus is loaded. Prints, by rate bin, the reads whose V is called
and, of those, the share with a J call.
"""

from __future__ import annotations

import argparse
import random
import shutil
import subprocess
import sys
import tempfile
from collections import Counter
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent), str(HERE)]  # testkit is not installed

import accuracy  # noqa: E402

from testkit import germline_sets  # noqa: E402
from testkit.rules import reverse_strand  # noqa: E402

LOCI = ("IGH", "IGK", "IGL", "TRB")
BINS = [(0, 15), (15, 25), (25, 36)]


def reads(n: int, seed: int) -> list[tuple[str, str, float]]:
    """(id, sequence, rate) of n reads without a J."""
    rng = random.Random(seed)
    vs = [a for a in germline_sets.alleles("human", LOCI) if a.segment == "V" and a.functional]
    out = []
    for i in range(n):
        rate = rng.uniform(0.0, 0.35)
        v = "".join(
            rng.choice("ACGT".replace(b, "")) if rng.random() < rate else b
            for b in rng.choice(vs).seq
        )
        rest = "".join(rng.choice("ACGT") for _ in range(rng.randint(45, 110)))
        seq = v + rest
        out.append((f"r{i}", reverse_strand(seq) if rng.random() < 0.5 else seq, rate))
    return out


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--reads", type=int, default=4000)
    p.add_argument("--seed", type=int, default=1)
    default_velm = shutil.which("velm-markup", path=str(Path(sys.executable).parent))
    p.add_argument("--velm", default=default_velm or "velm-markup", help="the command to run")
    args = p.parse_args()
    work = Path(tempfile.mkdtemp(prefix="velm-noj-"))
    try:
        files = germline_sets.write_germline(work / "g", "human", germline_sets.ALL_HUMAN_LOCI)
        made = reads(args.reads, args.seed)
        fasta = work / "reads.fasta"
        fasta.write_text("".join(f">{rid}\n{seq}\n" for rid, seq, _ in made))
        germline = [str(files[k]) for k in ("V", "D", "J") if k in files]
        out = work / "out.tsv"
        cmd = [args.velm, "annotate", str(fasta), "--germline", *germline, "-o", str(out), "-q"]
        subprocess.run(cmd, check=True)
        rows = accuracy.read_airr(out)
        with_v, with_j = Counter[str](), Counter[str]()
        for rid, _, rate in made:
            label = next(
                f"{lo}-{hi - 1 if hi > 35 else hi} %" for lo, hi in BINS if lo <= 100 * rate < hi
            )
            row = rows.get(rid, {})
            if row.get("v_call"):
                with_v[label] += 1
                with_j[label] += bool(row.get("j_call"))
        print("| V substitution rate | reads with a V | with a J call | % |")
        print("|---|---:|---:|---:|")
        for lo, hi in BINS:
            label = f"{lo}-{hi - 1 if hi > 35 else hi} %"
            n, j = with_v[label], with_j[label]
            print(f"| {label} | {n} | {j} | {100 * j / max(n, 1):.2f} |")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
