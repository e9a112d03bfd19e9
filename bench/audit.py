"""Benchmark of `velm-markup audit`: rows per second on one core.

    python bench/audit.py [--rows N] [--input PATH] [--repeat K] [--jobs-rows M]

The input (by default the AIRR Community's real example file, 101 rows of
IMGT-gapped alignments, shipped in part in tests/data/airr/ and whole at
bench/data/) is repeated to at least N rows (default 20,000). The
job runs in process, as one worker would: bind, then process and render each
chunk of 1,000 lines (`outputs.render_tsv`). The best of K runs is kept.
Prints one Markdown table row.

Then the command itself on a file of M rows (default 2,000) of the same input, with
`--jobs 1` and `--jobs 2` (best of K each, start-up included): the second must not be
slower, since an input of a few chunks runs in one process.
"""

from __future__ import annotations

import argparse
import platform
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from velm_markup.audit import AuditJob
from velm_markup.inputs import Chunk
from velm_markup.outputs import render_tsv

HERE = Path(__file__).resolve().parent
DEFAULT_INPUT = HERE / "data" / "rearrangement-example.tsv"
FALLBACK_INPUT = HERE.parent / "tests" / "data" / "airr" / "rearrangement-example.tsv"
CHUNK = 1000


def load(path: Path, rows: int) -> tuple[list[str], list[Chunk]]:
    header, *lines = [line for line in path.read_text().splitlines() if line]
    body = (lines * (rows // len(lines) + 1))[: max(rows, len(lines))]
    chunks = [Chunk(2 + i, body[i : i + CHUNK]) for i in range(0, len(body), CHUNK)]
    return header.split("\t"), chunks


def run_once(header: list[str], chunks: list[Chunk]) -> tuple[float, float, int]:
    """(wall seconds, CPU seconds of this process, rows): on a shared machine the CPU time
    is the job's own cost, whatever else runs."""
    start, cpu = time.perf_counter(), time.process_time()
    job = AuditJob()
    job.bind("bench", header)
    rows = 0
    for chunk in chunks:
        result = job.process(chunk)
        render_tsv(result.rows, len(job.columns))
        rows += len(result.rows)
        if result.failures:
            raise SystemExit(f"unexpected failures: {result.failures[:3]}")
    return time.perf_counter() - start, time.process_time() - cpu, rows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rows", type=int, default=20_000)
    parser.add_argument("--input", type=Path)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--jobs-rows", type=int, default=2_000)
    args = parser.parse_args()
    path = args.input or (DEFAULT_INPUT if DEFAULT_INPUT.exists() else FALLBACK_INPUT)
    header, chunks = load(path, args.rows)
    seconds, cpu, rows = min(run_once(header, chunks) for _ in range(args.repeat))
    print("| job | input | rows | seconds | rows/s | rows/s of CPU time | machine |")
    print("|---|---|---:|---:|---:|---:|---|")
    machine = f"{platform.machine()}, CPython {platform.python_version()}"
    print(
        f"| audit, one core | `{path.name}` repeated | {rows:,} | {seconds:.2f} "
        f"| {rows / seconds:,.0f} | {rows / cpu:,.0f} | {machine} |"
    )

    jobs_1, jobs_2 = (command_seconds(path, args.jobs_rows, j, args.repeat) for j in (1, 2))
    print()
    print("| command | rows | --jobs 1 | --jobs 2 | jobs 2 / jobs 1 |")
    print("|---|---:|---:|---:|---:|")
    print(
        f"| `velm-markup audit` | {args.jobs_rows:,} | {jobs_1:.2f} s | {jobs_2:.2f} s "
        f"| {jobs_2 / jobs_1:.2f} |"
    )


def command_seconds(path: Path, rows: int, jobs: int, repeat: int) -> float:
    """Best wall time of the command over a file of `rows` rows of `path`."""
    header, *lines = [line for line in path.read_text().splitlines() if line]
    body = (lines * (rows // len(lines) + 1))[:rows]
    with tempfile.TemporaryDirectory() as tmp:
        src = Path(tmp) / "in.tsv"
        src.write_text("\n".join([header, *body]) + "\n")
        best = float("inf")
        for _ in range(repeat):
            start = time.perf_counter()
            subprocess.run(
                [
                    sys.executable,
                    "-m",
                    "velm_markup",
                    "audit",
                    str(src),
                    "-o",
                    str(Path(tmp) / "o.tsv"),
                    "-q",
                    "--jobs",
                    str(jobs),
                ],
                check=True,
            )
            best = min(best, time.perf_counter() - start)
    return best


if __name__ == "__main__":
    main()
