"""Outputs of the reads path on simulated reads (every human locus, 0-20 % mutation) and on
the shipped examples, written to a folder, so that a change meant to keep them can be
checked byte for byte against the outputs of the tree before it.

    python bench/same_output.py OUT            # writes OUT/*.tsv with the installed command
    python bench/same_output.py OUT --compare REF   # and compares them with REF's
"""

from __future__ import annotations

import argparse
import filecmp
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))  # testkit is not installed
from testkit.germline_sets import ALL_HUMAN_LOCI, alleles, write_germline  # noqa: E402
from testkit.simulate import Simulator, write_reads  # noqa: E402

RATES = (0.0, 0.05, 0.1, 0.2)


def command(*args: str) -> None:
    # 1: some records were rejected, as some are meant to be
    done = subprocess.run([sys.executable, "-m", "velm_markup", *args, "-q"], check=False)
    if done.returncode not in (0, 1):
        raise SystemExit(f"velm-markup {' '.join(args)}: exit status {done.returncode}")


def write_outputs(out: Path, reads: int) -> list[Path]:
    out.mkdir(parents=True, exist_ok=True)
    made = []
    for locus in ALL_HUMAN_LOCI:
        germline = [str(p) for p in write_germline(out / "germline", loci=(locus,)).values()]
        sim = Simulator(alleles(loci=(locus,)))
        for rate in RATES:
            stem = out / f"{locus}-{int(rate * 100):02d}"
            fasta = stem.with_suffix(".fasta")
            write_reads(sim.reads(reads, seed=7, mutation_rate=rate), fasta, f"{stem}.truth")
            with fasta.open("a") as fh:  # records the path words a reason for
                fh.write(">empty\n\n>letters\nACGTXZ\n>short\nACGTACGTAC\n")
            for name, args in (
                ("annotate", ["annotate", str(fasta), "--germline", *germline]),
                ("align", ["align", str(fasta), "--germline", *germline]),
            ):
                target = Path(f"{stem}.{name}.tsv")
                command(*args, "-o", str(target), "--failures", f"{target}.failures")
                made += [target, Path(f"{target}.failures")]
            target = Path(f"{stem}.queries.tsv")
            command(
                "annotate",
                f"{stem}.align.tsv",
                "--germline",
                *germline,
                "-o",
                str(target),
                "--failures",
                f"{target}.failures",
            )
            made += [target, Path(f"{target}.failures")]
    for flag in ("--example", "--example-queries"):
        target = out / f"example{flag[9:]}.tsv"
        command("annotate", flag, "-o", str(target))
        made.append(target)
    return made


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("out", type=Path)
    p.add_argument("--compare", type=Path, metavar="REF")
    p.add_argument("--reads", type=int, default=500)
    args = p.parse_args()
    made = write_outputs(args.out, args.reads)
    if args.compare is None:
        return
    made = [m for m in made if m.exists() or (args.compare / m.name).exists()]
    differ = [
        m.name
        for m in made
        if not (m.exists() and (args.compare / m.name).exists())
        or not filecmp.cmp(m, args.compare / m.name, shallow=False)
    ]
    print(f"{len(made) - len(differ)} of {len(made)} outputs identical", *differ, sep="\n  ")
    sys.exit(1 if differ else 0)


if __name__ == "__main__":
    main()
