"""Benchmark of `velm-markup clones` against Change-O's DefineClones.py.

    python bench/clones.py [--sizes 100000,1000000] [--memory 1000000,3000000,10000000]
                           [--define-clones-max N] [--nproc N] [--workdir DIR]

* Agreement: the adjusted Rand index of our partition and DefineClones.py's (both with
  --model ham --norm len --link single, gene mode, set action) on the real files under
  tests/data and on simulated clonal families, at several thresholds.
* Speed: wall and CPU seconds of both commands on simulated files of each --sizes row
  count (DefineClones.py with --nproc N, 1 by default, and only up to
  --define-clones-max rows: its time grows with the square of a group's size), and the
  ratio; the ARI between the two, and against the simulated families.
* Memory: our command's peak resident memory (its own process; the command runs in
  one) on each --memory row count.

Families come from testkit.simulate.lineages (human IGH, IGK and IGL; seeded): a naive
rearrangement, then descendants 3 % mutated in the junction, four rows a family on
average. Results go to stdout as Markdown and to bench/clones-results.md.
"""

from __future__ import annotations

import argparse
import csv
import gzip
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))

from testkit import germline_sets, simulate  # noqa: E402
from testkit.clones import (  # noqa: E402
    adjusted_rand_index,
    agreement,
    define_clones_args,
    read_clones,
)

THRESHOLD = 0.12
REAL = [
    HERE.parent / "tests" / "data" / "clones" / "rearrangement-example.tsv",
    HERE.parent / "tests" / "data" / "clones" / "cellranger-mouse-bcr-airr_rearrangement.tsv.gz",
]


@dataclass
class Run:
    wall: float
    cpu: float
    peak_mib: float


def timed(command: list[str]) -> Run:
    """Wall and CPU seconds of a command and its children, and its peak resident memory."""
    start = time.monotonic()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - start
    err = child.stderr.read().decode() if child.stderr else ""
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode:
        raise SystemExit(f"{command[0]} failed ({child.returncode}): {err[-2000:]}")
    return Run(wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024)


def ours(path: Path, out: Path, threshold: float, *extra: str) -> Run:
    return timed(
        [
            sys.executable,
            "-m",
            "velm_markup",
            "clones",
            str(path),
            "-o",
            str(out),
            "--threshold",
            repr(threshold),
            "-q",
            *extra,
        ]
    )


def define_clones(path: Path, out: Path, threshold: float, nproc: int) -> Run:
    return timed(["DefineClones.py", *define_clones_args(path, out, threshold, nproc)])


def count_rows(path: Path) -> int:
    """Data lines of a TSV: the simulator gives about, not exactly, the rows asked for."""
    with open(path, "rb") as fh:
        return sum(chunk.count(b"\n") for chunk in iter(lambda: fh.read(1 << 24), b"")) - 1


# Families per generated chunk: files of up to this many families are one chunk, the same
# file as one process writes; larger ones are chunks of their own seeds, made in parallel.
CHUNK_FAMILIES = 250_000


def _chunk(path: Path, chunk: int, families: int) -> Path:
    """One chunk of the simulated families, streamed to its own file (no header)."""
    sim = simulate.Simulator(germline_sets.alleles("human", ("IGH", "IGK", "IGL")))
    prefix = "lin" if chunk == 0 else f"lin{chunk}x"
    rows = simulate.lineages(
        sim, families, 11 + chunk, mean_size=4.0, mutation_rate=0.03, prefix=prefix
    )
    part = path.with_name(f"{path.name}.{chunk}")
    with open(part, "w", newline="") as fh:  # as simulate.write_rows writes, less the header
        out = csv.writer(fh, delimiter="\t", lineterminator="\n")
        out.writerows([row.get(c, "") for c in simulate.LINEAGE_COLUMNS] for row in rows)
    return part


def simulated(rows: int, workdir: Path) -> Path:
    """About `rows` rows of families (four a family), generated in parallel chunks and
    streamed to the file; the file appears under its name once whole."""
    from concurrent.futures import ProcessPoolExecutor

    path = workdir / f"lineages-{rows}.tsv"
    if path.exists():
        return path
    families = rows // 4
    sizes = [min(CHUNK_FAMILIES, families - lo) for lo in range(0, families, CHUNK_FAMILIES)]
    with ProcessPoolExecutor(max_workers=min(len(sizes), os.cpu_count() or 1)) as pool:
        parts = list(pool.map(_chunk, [path] * len(sizes), range(len(sizes)), sizes))
    partial = path.with_name(path.name + ".partial")
    with open(partial, "wb") as out:
        out.write(("\t".join(simulate.LINEAGE_COLUMNS) + "\n").encode())
        for part in parts:
            with open(part, "rb") as fh:
                shutil.copyfileobj(fh, out, 1 << 20)
            part.unlink()
    partial.rename(path)
    return path


def _plain(path: Path, workdir: Path) -> Path:
    if path.suffix != ".gz":
        return path
    plain = workdir / path.stem
    plain.write_bytes(gzip.decompress(path.read_bytes()))
    return plain


def agreement_table(workdir: Path, nproc: int) -> list[str]:
    sim = simulated(20_000, workdir)
    lines = [
        "| file | rows cloned | threshold | DefineClones clones | ours | ARI |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    for path in [*REAL, sim]:
        source = _plain(path, workdir)
        for threshold in (0.0, 0.1, 0.2):
            define_clones(source, workdir / "dc.tsv", threshold, nproc)
            ours(source, workdir / "ours.tsv", threshold, "--no-cells")
            theirs, mine = read_clones(workdir / "dc.tsv"), read_clones(workdir / "ours.tsv")
            lines.append(
                f"| {path.name} | {len(theirs):,} | {threshold} | {len(set(theirs.values())):,} "
                f"| {len(set(mine.values())):,} | {agreement(mine, theirs):.4f} |"
            )
    return lines


def _truth(path: Path) -> dict[str, str]:
    with open(path, newline="") as fh:
        return {r["sequence_id"]: r["lineage"] for r in csv.DictReader(fh, delimiter="\t")}


def speed_table(sizes: list[int], workdir: Path, nproc: int, most: int) -> list[str]:
    lines = [
        f"| rows | ours wall s | ours CPU s | DefineClones (--nproc {nproc}) wall s | CPU s "
        "| wall ratio | CPU ratio | ARI ours-DefineClones | ARI ours-truth |",
        "|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for asked in sizes:
        path = simulated(asked, workdir)
        rows = count_rows(path)
        mine = ours(path, workdir / "ours.tsv", THRESHOLD)
        clones = read_clones(workdir / "ours.tsv")
        truth = _truth(path)
        ids = sorted(clones)
        vs_truth = adjusted_rand_index([clones[i] for i in ids], [truth[i] for i in ids])
        if asked > most:
            cells = f"| {rows:,} | {mine.wall:.1f} | {mine.cpu:.1f} | not run | | | | "
            lines.append(cells + f"| {vs_truth:.4f} |")
            continue
        theirs = define_clones(path, workdir / "dc.tsv", THRESHOLD, nproc)
        ari = agreement(clones, read_clones(workdir / "dc.tsv"))
        lines.append(
            f"| {rows:,} | {mine.wall:.1f} | {mine.cpu:.1f} | {theirs.wall:.1f} | {theirs.cpu:.1f} "
            f"| {theirs.wall / mine.wall:.0f}x | {theirs.cpu / mine.cpu:.0f}x | {ari:.4f} "
            f"| {vs_truth:.4f} |"
        )
    return lines


def memory_table(sizes: list[int], workdir: Path) -> list[str]:
    lines = ["| rows | file MiB | wall s | CPU s | peak RSS MiB |", "|---:|---:|---:|---:|---:|"]
    for rows in sizes:
        path = simulated(rows, workdir)
        run = ours(path, workdir / "ours.tsv.gz", THRESHOLD)
        rows = count_rows(path)
        size = path.stat().st_size / 2**20
        lines.append(
            f"| {rows:,} | {size:,.0f} | {run.wall:.1f} | {run.cpu:.1f} | {run.peak_mib:.0f} |"
        )
    return lines


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--sizes", default="100000,1000000")
    p.add_argument("--memory", default="1000000,3000000,10000000")
    p.add_argument("--define-clones-max", type=int, default=1_000_000)
    p.add_argument("--nproc", type=int, default=1)
    p.add_argument("--workdir", type=Path)
    p.add_argument("--skip-agreement", action="store_true")
    args = p.parse_args(argv)
    work = args.workdir or Path(tempfile.mkdtemp(prefix="clones-bench-"))
    work.mkdir(parents=True, exist_ok=True)
    out = [
        "# clones benchmark",
        "",
        f"{platform.processor() or platform.machine()}, {os.cpu_count()} cores, Python "
        f"{platform.python_version()}; threshold {THRESHOLD} for speed and memory.",
        "",
    ]
    if not args.skip_agreement:
        out += ["## Agreement with DefineClones.py", "", *agreement_table(work, args.nproc), ""]
    sizes = [int(s) for s in args.sizes.split(",") if s]
    out += ["## Speed", "", *speed_table(sizes, work, args.nproc, args.define_clones_max), ""]
    memory = [int(s) for s in args.memory.split(",") if s]
    out += ["## Peak memory", "", *memory_table(memory, work), ""]
    text = "\n".join(out)
    print(text)
    (HERE / "clones-results.md").write_text(text)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
