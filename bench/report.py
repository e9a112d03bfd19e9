"""Benchmark of the run report: what --report-html (and --summary-json) cost a large reads run.

    python bench/report.py [--reads N] [--unique U] [--jobs J] [--repeats R]
                           [--baseline PYTHON]

Simulated human IGH reads (testkit.simulate: whole V to J, 0-10 % mutations, a tenth
partial; U distinct reads written N times over under their own ids, so that N is large
without minutes of simulation) are annotated to .tsv.gz with --jobs J, three ways, one
after the other in each round so that the machine's load falls on all alike:

* plain: `velm-markup annotate` (the run statistics are gathered in any annotate run: they
  give the per-locus summary lines);
* report: the same with --report-html and --summary-json (the page drawn at the end);
* baseline (with --baseline): the same command under another interpreter, e.g. one with an
  install of an earlier revision, which gathers no statistics at all.

Wall seconds and CPU seconds (the command and its workers: user + system) are the fastest
of R rounds. Results go to stdout as Markdown and to bench/report-results.md.
"""

from __future__ import annotations

import argparse
import platform
import random
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))

from testkit.germline_sets import alleles, write_germline  # noqa: E402
from testkit.simulate import Simulator  # noqa: E402


def make_reads(path: Path, n: int, unique: int) -> None:
    sim = Simulator(alleles("human", ("IGH",)))
    rng = random.Random(5)
    seqs = [
        sim.read(
            rng,
            "r",
            mutation_rate=rng.choice([0.0, 0.02, 0.05, 0.1]),
            partial5_fraction=0.05,
            partial3_fraction=0.05,
        ).sequence
        for _ in range(unique)
    ]
    with open(path, "w") as f:
        for i in range(n):
            f.write(f">r{i}\n{seqs[i % unique]}\n")


def timed(python: str, args: list[str]) -> tuple[float, float]:
    """Wall and CPU seconds (its children's user + system) of one command."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run([python, "-m", "velm_markup", *args], check=True, stderr=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--reads", type=int, default=1_000_000)
    p.add_argument("--unique", type=int, default=20_000)
    p.add_argument("--jobs", type=int, default=4)
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--baseline", metavar="PYTHON", help="an interpreter with another install")
    opts = p.parse_args()
    with tempfile.TemporaryDirectory() as tmp_name:
        tmp = Path(tmp_name)
        germline = [str(x) for x in write_germline(tmp / "g", "human", ("IGH",)).values()]
        reads = tmp / "reads.fasta"
        make_reads(reads, opts.reads, opts.unique)
        common = ["annotate", str(reads), "--germline", *germline, "-o", str(tmp / "out.tsv.gz")]
        common += ["--jobs", str(opts.jobs), "-q"]
        extra = ["--report-html", str(tmp / "run.html"), "--summary-json", str(tmp / "s.json")]
        variants = {"plain": (sys.executable, common), "report": (sys.executable, common + extra)}
        if opts.baseline:
            variants["baseline"] = (opts.baseline, common)
        best: dict[str, tuple[float, float]] = {}
        for _ in range(opts.repeats):
            for name, (python, args) in variants.items():
                wall, cpu = timed(python, args)
                old = best.get(name, (wall, cpu))
                best[name] = (min(old[0], wall), min(old[1], cpu))
    write(opts, best)


def write(opts: argparse.Namespace, best: dict[str, tuple[float, float]]) -> None:
    plain = best["plain"]
    lines = [
        "# Run report benchmark",
        "",
        f"{opts.reads:,} simulated human IGH reads ({opts.unique:,} distinct), annotate to "
        f".tsv.gz, --jobs {opts.jobs}, fastest of {opts.repeats} rounds; "
        f"{platform.processor() or platform.machine()}, Python {platform.python_version()}.",
        "",
        "| run | wall s | CPU s | wall / plain | CPU / plain |",
        "|---|---:|---:|---:|---:|",
    ]
    for name, (wall, cpu) in best.items():
        lines.append(
            f"| {name} | {wall:.1f} | {cpu:.1f} | {wall / plain[0]:.3f} | {cpu / plain[1]:.3f} |"
        )
    text = "\n".join(lines) + "\n"
    print(text)
    (HERE / "report-results.md").write_text(text)


if __name__ == "__main__":
    main()
