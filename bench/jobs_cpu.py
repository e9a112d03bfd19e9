"""The CPU a run's parent sees with worker processes, against the run on one core.

    python bench/jobs_cpu.py [--other /path/to/venv/bin/python] [--reads 20000] [--jobs 4]

20,000 simulated human IGH reads (bench/reads.py's simulation), FASTA.gz to TSV.gz, run
with `--jobs 1` and `--jobs N` by this interpreter's install (and the other one's): the
CPU seconds the caller's wait sees for the command (its own and every process it reaped,
as `time` or a batch scheduler counts them), and the processes of the run still there a
second after it ended. Workers that are not reaped by the command are missing from its
CPU, so the ratio of --jobs N to --jobs 1 falls well under 1. Results go to stdout as
Markdown.
"""

from __future__ import annotations

import argparse
import os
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


def group(pgid: int) -> int:
    """The processes of a process group (zombies included)."""
    found = 0
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = Path(f"/proc/{entry}/stat").read_text()
            except OSError:
                continue
            found += int(stat.rsplit(")", 1)[1].split()[2]) == pgid
    return found


def run(python: str, args: list[str]) -> tuple[float, float, int]:
    """Wall and CPU seconds of the command as its caller's wait sees them, and the processes
    of its group left a second after it ended."""
    t0 = time.perf_counter()
    proc = subprocess.Popen([python, "-m", "velm_markup", *args], start_new_session=True)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - t0
    proc.returncode = os.waitstatus_to_exitcode(status)
    assert proc.returncode == 0, proc.returncode
    time.sleep(1)
    return wall, usage.ru_utime + usage.ru_stime, group(proc.pid)


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--other", help="the interpreter of another install to measure too")
    p.add_argument("--reads", type=int, default=20_000)
    p.add_argument("--jobs", type=int, default=4)
    p.add_argument("--repeat", type=int, default=2)
    args = p.parse_args()
    installs = [("this", sys.executable)] + ([("other", args.other)] if args.other else [])
    results: dict[tuple[str, int], list[tuple[float, float, int]]] = {}
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        germline = [str(x) for x in write_germline(folder / "germline").values()]
        reads = folder / "reads.fasta.gz"
        write_reads(reads, simulate(load_germline(germline), args.reads))
        for _ in range(args.repeat):
            for name, python in installs:
                for jobs in (1, args.jobs):
                    command = ["annotate", str(reads), "--germline", *germline, "-q"]
                    command += ["--jobs", str(jobs), "-o", str(folder / "out.tsv.gz")]
                    results.setdefault((name, jobs), []).append(run(python, command))
    print(f"{args.reads:,} IGH reads, FASTA.gz to TSV.gz, median of {args.repeat}\n")
    print("| install | --jobs | wall s | CPU s seen | processes left |\n|---|---:|---:|---:|---:|")
    for (name, jobs), runs in results.items():
        runs.sort()
        wall, cpu, left = runs[len(runs) // 2]
        print(f"| {name} | {jobs} | {wall:.2f} | {cpu:.2f} | {max(r[2] for r in runs)} |")
    for name, _ in installs:
        cpus = {j: sorted(c for _, c, _ in results[(name, j)]) for j in (1, args.jobs)}
        ratio = cpus[args.jobs][len(cpus[args.jobs]) // 2] / cpus[1][len(cpus[1]) // 2]
        print(f"\nCPU seen, {name}: --jobs {args.jobs} / --jobs 1 = {ratio:.2f}")


if __name__ == "__main__":
    main()
