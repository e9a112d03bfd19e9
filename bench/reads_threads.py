"""The reads job over a file's chunks in N threads against N worker processes.

    python bench/reads_threads.py [--reads 20000] [--workers 4]

The native job releases the interpreter for the whole of a chunk, so threads of one
process could run `--jobs N` in place of processes: this measures both on the same
chunks (20,000 simulated human IGH reads of 450 nt, chunks of 1,000 reads): wall
seconds, the fastest of three, for one thread, N threads and N processes (each process
builds its own job, as `--jobs` workers do). Results go to stdout as Markdown.
"""

from __future__ import annotations

import argparse
import sys
import tempfile
import time
from concurrent.futures import Executor, ProcessPoolExecutor, ThreadPoolExecutor
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent))

from reads import simulate, write_reads  # noqa: E402
from testkit.germline_sets import write_germline  # noqa: E402
from velm_markup.germline import Germline, load_germline  # noqa: E402
from velm_markup.inputs import Chunk  # noqa: E402
from velm_markup.reads import ReadsJob, ReadsReader  # noqa: E402

_job: ReadsJob | None = None


def _start(germline: Germline) -> None:
    global _job
    _job = ReadsJob(germline)
    _job.process(Chunk(1, [">warm", "ACGT" * 100]))  # the job is built before the clock


def _rows(chunk: Chunk) -> int:
    assert _job is not None
    return (_job.process(chunk).text or "").count("\n")


def run(pool: Executor, chunks: list[Chunk]) -> float:
    t0 = time.perf_counter()
    rows = sum(pool.map(_rows, chunks))
    assert rows > 0
    return time.perf_counter() - t0


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--reads", type=int, default=20_000)
    p.add_argument("--workers", type=int, default=4)
    args = p.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        germline_files = [str(x) for x in write_germline(Path(tmp)).values()]
        germline = load_germline(germline_files)
        path = Path(tmp) / "reads.fasta.gz"
        write_reads(path, simulate(germline, args.reads))
        with ReadsReader(str(path)) as reader:
            chunks = list(reader.chunks(1000))
    _start(germline)
    n = args.workers
    setups = {
        "1 thread": lambda: ThreadPoolExecutor(1),
        f"{n} threads": lambda: ThreadPoolExecutor(n),
        f"{n} processes": lambda: ProcessPoolExecutor(n, initializer=_start, initargs=(germline,)),
    }
    print(f"{args.reads:,} IGH reads in chunks of 1,000, best of 3 (wall seconds)\n")
    print("| run | wall s | reads/s |\n|---|---:|---:|")
    for name, make in setups.items():
        with make() as pool:
            run(pool, chunks[: n * 2])  # every worker started and its job built
            best = min(run(pool, chunks) for _ in range(3))
        print(f"| {name} | {best:.2f} | {args.reads / best:,.0f} |")


if __name__ == "__main__":
    main()
