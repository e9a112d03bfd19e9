"""Benchmark of the `velm-markup` command's jobs: rows per second, native share, memory.

    python bench/pipeline.py [--rows N] [--quick]

* annotate, one core: rows per second over N generated rows (default 100,000),
  with the compiled fast path (the default) and with the Python path alone;
  and, in the same run, the time those rows spend inside `_markup` calls
  alone: every call the Python path makes is recorded, then replayed and
  timed. Times are CPU seconds of this process, best of three.
* annotate, --jobs 1 against --jobs 2 (whole command).
* annotate, peak resident memory of the whole command at N/10 and N rows.

The generated queries are variants of the shipped sample queries with a few
random substitutions each (seeded: every run annotates the same rows).
Results go to stdout as a Markdown table and to bench/pipeline-results.md.
"""

from __future__ import annotations

import argparse
import gzip
import platform
import random
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

import _markup
from velm_markup.annotate import AnnotateJob, example_reference, shipped

sys.path.append(str(Path(__file__).resolve().parent.parent))  # the repo root: testkit
from testkit.annotate import ReferenceJob  # noqa: E402
from velm_markup.inputs import TableReader
from velm_markup.outputs import ChunkForm
from velm_markup.pipeline import render

HERE = Path(__file__).resolve().parent


def generate_queries(path: Path, rows: int, seed: int = 0) -> None:
    """`rows` variants of the shipped queries, each with up to four substitutions in aligned
    columns."""
    with TableReader(shipped("queries.tsv")) as reader:
        header = reader.header
        base = [line.split("\t") for chunk in reader.chunks(100) for line in chunk.lines if line]
    col = {c: i for i, c in enumerate(header)}
    rng = random.Random(seed)
    opener = gzip.open if path.suffix == ".gz" else open
    with opener(path, "wt", encoding="utf-8", newline="") as fh:
        fh.write("\t".join(header) + "\n")
        for k in range(rows):
            f = list(base[k % len(base)])
            rc = f[col["rev_comp"]] == "T"
            seq = _markup.reverse_complement(f[col["sequence"]]) if rc else f[col["sequence"]]
            qaln, taln = f[col["qaln"]], f[col["taln"]]
            qstart = int(f[col["qstart"]])
            pairs = enumerate(zip(qaln, taln, strict=True))
            aligned = [i for i, (a, b) in pairs if a != "-" and b != "-"]
            q, s = list(qaln), list(seq)
            for c in rng.sample(aligned, rng.randint(0, 4)):
                at = qstart - 1 + c - qaln.count("-", 0, c)
                q[c] = s[at] = rng.choice([b for b in "ACGT" if b != qaln[c].upper()])
            text = "".join(s)
            f[col["sequence"]] = _markup.reverse_complement(text) if rc else text
            f[col["qaln"]] = "".join(q)
            f[col["sequence_id"]] = f"{f[col['sequence_id']]}.{k}"
            fh.write("\t".join(f) + "\n")


def job_time(path: Path, native: bool = True) -> tuple[float, int]:
    """CPU seconds (this process alone, so a busy second core counts less) for the annotate job
    over the file in this process (read, annotate, render), and rows."""
    # The Python path is the plain reference of the job (testkit/annotate.py).
    job = AnnotateJob(example_reference()) if native else ReferenceJob(example_reference())
    start = time.process_time()
    rows = 0
    with TableReader(str(path)) as reader:
        job.bind(reader.name, reader.header)
        for chunk in reader.chunks(1000):
            rows += render(job, chunk, ChunkForm()).rows
    return time.process_time() - start, rows


def native_time(path: Path) -> float:
    """Seconds the same rows spend inside `_markup` calls: record every call, then replay them."""
    calls: list[tuple[Callable[..., object], tuple[object, ...]]] = []
    names = [n for n in dir(_markup) if not n.startswith("_") and callable(getattr(_markup, n))]
    real = {n: getattr(_markup, n) for n in names}

    def recorder(fn: Callable[..., object]) -> Callable[..., object]:
        def call(*args: object) -> object:
            calls.append((fn, args))
            return fn(*args)

        return call

    for n in names:
        setattr(_markup, n, recorder(real[n]))
    try:
        job_time(path, native=False)
    finally:
        for n in names:
            setattr(_markup, n, real[n])
    best = float("inf")
    for _ in range(3):
        start = time.process_time()
        for fn, args in calls:
            fn(*args)
        best = min(best, time.process_time() - start)
    return best


def command_seconds(args: list[str]) -> float:
    start = time.perf_counter()
    subprocess.run(
        [sys.executable, "-m", "velm_markup", *args], check=True, stderr=subprocess.DEVNULL
    )
    return time.perf_counter() - start


def command_peak_rss(args: list[str], env: dict[str, str] | None = None) -> float:
    """Peak resident memory (MiB) of a whole `velm-markup` command, run as the only child of
    a small process (so nothing else, a cluster's workers say, is counted)."""
    code = (
        "import resource, subprocess, sys; "
        "subprocess.run([sys.executable, '-m', 'velm_markup', *sys.argv[1:]], check=True, "
        "stderr=subprocess.DEVNULL); "
        "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)"
    )
    out = subprocess.run(
        [sys.executable, "-c", code, *args],
        env=env,
        check=True,
        capture_output=True,
        text=True,
        timeout=3600,
    )
    return int(out.stdout) / 1024


def measure(rows: int, repeats: int, tmp: Path) -> dict[str, float]:
    """Every figure of the report, over `rows` generated rows and a tenth of them."""
    big, small = tmp / "queries.tsv", tmp / "queries_small.tsv"
    generate_queries(big, rows)
    generate_queries(small, rows // 10)
    ref = [
        f"--scaffolds={shipped('scaffolds.tsv')}",
        f"--regions={shipped('regions.tsv')}",
        f"--d-genes={shipped('d_genes.fasta')}",
        "-q",
    ]

    def cmd(jobs: int, src: Path) -> list[str]:
        return ["annotate", str(src), *ref, "-o", str(tmp / "out.tsv"), "-j", str(jobs)]

    return {
        "job": min(job_time(big)[0] for _ in range(repeats)),
        "python_job": min(job_time(big, native=False)[0] for _ in range(repeats)),
        "native": native_time(big),
        "t1": min(command_seconds(cmd(1, big)) for _ in range(repeats)),
        "t2": min(command_seconds(cmd(2, big)) for _ in range(repeats)),
        "rss_small": command_peak_rss(cmd(1, small)),
        "rss_big": command_peak_rss(cmd(1, big)),
        "rss2_small": command_peak_rss(cmd(2, small)),
        "rss2_big": command_peak_rss(cmd(2, big)),
    }


def report(rows: int, repeats: int, f: dict[str, float]) -> str:
    us = lambda seconds: seconds / rows * 1e6  # noqa: E731
    return (
        "\n".join(
            [
                f"# Pipeline benchmark ({rows:,} generated rows)",
                "",
                f"Python {platform.python_version()}, {platform.machine()}, "
                f"`_markup` {_markup.__version__}; best of {repeats}.",
                "",
                "| measure | value |",
                "|---|---:|",
                f"| annotate job, one core (read, annotate, render) | {rows / f['job']:,.0f} "
                "rows/s "
                f"({us(f['job']):.1f} us/row) |",
                f"| the same on the Python path alone | {rows / f['python_job']:,.0f} rows/s "
                f"({us(f['python_job']):.1f} us/row) |",
                f"| the Python path's time inside `_markup` calls | {us(f['native']):.1f} us/row |",
                f"| job / `_markup` calls (goal: at most 2x) | {f['job'] / f['native']:.2f}x |",
                f"| Python path / `_markup` calls | {f['python_job'] / f['native']:.2f}x |",
                f"| whole command, --jobs 1 | {f['t1']:.2f} s |",
                f"| whole command, --jobs 2 | {f['t2']:.2f} s ({f['t1'] / f['t2']:.2f}x) |",
                f"| peak RSS, --jobs 1, {rows // 10:,} / {rows:,} rows | {f['rss_small']:.0f} / "
                f"{f['rss_big']:.0f} MiB ({f['rss_big'] / f['rss_small']:.2f}x; goal: at most "
                "1.2x) |",
                f"| peak RSS of the parent, --jobs 2, {rows // 10:,} / {rows:,} rows | "
                f"{f['rss2_small']:.0f} / {f['rss2_big']:.0f} MiB "
                f"({f['rss2_big'] / f['rss2_small']:.2f}x) |",
            ]
        )
        + "\n"
    )


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--quick", action="store_true", help="20,000 rows and one repeat")
    args = parser.parse_args(argv)
    rows = 20_000 if args.quick else args.rows
    repeats = 1 if args.quick else 3
    with tempfile.TemporaryDirectory() as tmp:
        figures = measure(rows, repeats, Path(tmp))
    text = report(rows, repeats, figures)
    print(text)
    (HERE / "pipeline-results.md").write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
