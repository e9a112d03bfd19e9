"""Benchmark of `velm-markup audit`: rows per second on one core.

    python bench/audit.py [--rows N] [--input PATH] [--repeat K]

The input (by default the AIRR Community's real example file, 101 rows of
IMGT-gapped alignments, shipped in part in tests/data/airr/ and whole at
bench/data/) is repeated to at least N rows (default 20,000). The
job runs in process, as one worker would: bind, then process and render each
chunk of 1,000 lines (`outputs.render_tsv`). The best of K runs is kept.
Prints one Markdown table row.
"""

from __future__ import annotations

import argparse
import platform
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


def run_once(header: list[str], chunks: list[Chunk]) -> tuple[float, int, int]:
    start = time.perf_counter()
    job = AuditJob()
    job.bind("bench", header)
    rows = reported = 0
    for chunk in chunks:
        result = job.process(chunk)
        render_tsv(result.rows, len(job.columns))
        rows += len(result.rows)
        reported += len(result.report)
        if result.failures:
            raise SystemExit(f"unexpected failures: {result.failures[:3]}")
    return time.perf_counter() - start, rows, reported


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rows", type=int, default=20_000)
    parser.add_argument("--input", type=Path)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    path = args.input or (DEFAULT_INPUT if DEFAULT_INPUT.exists() else FALLBACK_INPUT)
    header, chunks = load(path, args.rows)
    seconds, rows, _ = min(run_once(header, chunks) for _ in range(args.repeat))
    print("| job | input | rows | seconds | rows/s | machine |")
    print("|---|---|---:|---:|---:|---|")
    machine = f"{platform.machine()}, CPython {platform.python_version()}"
    print(
        f"| audit, one core | `{path.name}` repeated | {rows:,} | {seconds:.2f} "
        f"| {rows / seconds:,.0f} | {machine} |"
    )


if __name__ == "__main__":
    main()
