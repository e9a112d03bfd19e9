"""The whole command on reads, against another install: reads per second and CPU.

    python bench/reads_command.py --other /path/to/venv/bin/python [--reads 20000]

20,000 simulated human IGH reads of 450 nt (bench/reads.py's simulation), FASTA.gz to
TSV.gz, `--jobs 1`, run alternately by this interpreter's install and the other one's,
three times each: wall seconds and the CPU seconds of the command and its children (the
fastest run of each). Then the CPU of this install's run with OPENBLAS_NUM_THREADS unset
against the same run with it set to 1 (a BLAS that starts a thread per core costs CPU
in every process that imports it). Results go to stdout as Markdown.
"""

from __future__ import annotations

import argparse
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent))

from reads import simulate, write_reads  # noqa: E402
from testkit.germline_sets import write_germline  # noqa: E402
from velm_markup.germline import load_germline  # noqa: E402


def run(python: str, args: list[str], env: dict[str, str]) -> tuple[float, float]:
    """Wall and CPU seconds (user + system, the command and every child it waited for)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    subprocess.run([python, "-m", "velm_markup", *args], check=True, env=env)
    wall = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--other", required=True, help="the interpreter of the install to compare")
    p.add_argument("--reads", type=int, default=20_000)
    p.add_argument("--repeat", type=int, default=3)
    args = p.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        germline = [str(x) for x in write_germline(folder / "germline").values()]
        reads = folder / "reads.fasta.gz"
        write_reads(reads, simulate(load_germline(germline), args.reads))
        command = ["annotate", str(reads), "--germline", *germline, "--jobs", "1", "-q"]
        command += ["-o", str(folder / "out.tsv.gz")]
        unset = {k: v for k, v in os.environ.items() if k != "OPENBLAS_NUM_THREADS"}
        one = {**unset, "OPENBLAS_NUM_THREADS": "1"}
        runs: dict[str, list[tuple[float, float]]] = {}
        for _ in range(args.repeat):
            for name, python, env in (
                ("this", sys.executable, unset),
                ("other", args.other, unset),
                ("this, OPENBLAS_NUM_THREADS=1", sys.executable, one),
                ("other, OPENBLAS_NUM_THREADS=1", args.other, one),
            ):
                runs.setdefault(name, []).append(run(python, command, env))
    best = {name: (min(w for w, _ in r), min(c for _, c in r)) for name, r in runs.items()}
    print(f"{args.reads:,} IGH reads, FASTA.gz to TSV.gz, --jobs 1, best of {args.repeat}\n")
    print("| install | wall s | reads/s | CPU s |\n|---|---:|---:|---:|")
    for name, (wall, cpu) in best.items():
        print(f"| {name} | {wall:.2f} | {args.reads / wall:,.0f} | {cpu:.2f} |")
    this, other = best["this"], best["other"]
    print(f"\nreads/s, this / other: {other[0] / this[0]:.2f}x")
    for name in ("this", "other"):
        ratio = best[name][1] / best[f"{name}, OPENBLAS_NUM_THREADS=1"][1]
        print(f"CPU of {name}, OPENBLAS_NUM_THREADS unset / 1: {ratio:.2f}x")


if __name__ == "__main__":
    main()
