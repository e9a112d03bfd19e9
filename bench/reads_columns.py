"""The cost of `annotate --columns` on the reads path: the command with and without it.

    python bench/reads_columns.py [--reads 20000] [--repeat 3]

bench/reads.py's simulated human IGH reads (FASTA.gz), to TSV.gz and to Parquet, `--jobs
1`, with and without `--columns`, run alternately by this install: the fastest wall and
CPU seconds of each (the command and its children). Results go to stdout as Markdown.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent))

from reads_command import run  # noqa: E402

from reads import simulate, write_reads  # noqa: E402
from testkit.germline_sets import write_germline  # noqa: E402
from velm_markup.germline import load_germline  # noqa: E402


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--reads", type=int, default=20_000)
    p.add_argument("--repeat", type=int, default=3)
    args = p.parse_args()
    runs: dict[tuple[str, bool], list[tuple[float, float]]] = {}
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        germline = [str(x) for x in write_germline(folder / "germline").values()]
        reads = folder / "reads.fasta.gz"
        write_reads(reads, simulate(load_germline(germline), args.reads))
        base = ["annotate", str(reads), "--germline", *germline, "--jobs", "1", "-q"]
        for _ in range(args.repeat):
            for out in ("out.tsv.gz", "out.parquet"):
                for columns in (False, True):
                    command = [*base, "-o", str(folder / out), *(["--columns"] if columns else [])]
                    runs.setdefault((out, columns), []).append(
                        run(sys.executable, command, dict(os.environ))
                    )
    best = {key: (min(w for w, _ in r), min(c for _, c in r)) for key, r in runs.items()}
    print(f"{args.reads:,} IGH reads, FASTA.gz in, --jobs 1, best of {args.repeat}\n")
    print("| output | --columns | wall s | reads/s | CPU s | wall, with / without |")
    print("|---|---|---:|---:|---:|---:|")
    for (out, columns), (wall, cpu) in best.items():
        ratio = wall / best[(out, False)][0]
        print(
            f"| {out} | {'yes' if columns else 'no'} | {wall:.2f} | {args.reads / wall:,.0f} "
            f"| {cpu:.2f} | {ratio:.2f}x |"
        )


if __name__ == "__main__":
    main()
