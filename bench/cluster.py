"""Benchmark of `velm-markup annotate --cluster`: one process against two running Dask workers.

    python bench/cluster.py [--rows N] [--repeats R]

Over the same N generated rows (default 500,000; bench/run.py's variants of
the shipped queries), best of R (default 3), all writing .tsv.gz:

* one process, and `--jobs 2`, as references;
* `--cluster tcp://...` against a `dask scheduler` and two `dask worker`
  processes (one thread each, no nanny) started here on 127.0.0.1 and running
  before the command starts: no cluster start-up is timed;
* CPU time per row: the one-process command's (user + system); the cluster's
  tasks' (their threads' CPU, from the manifest); and the whole cluster's (the
  command, the scheduler and both workers, user + system, start-up excluded);
* the client's peak resident memory at N/10 and N rows.

The machine's load average is printed before and after: on a shared machine
other work takes cores from the workers, and the ratios say so.
Results go to stdout as Markdown and to bench/cluster-results.md.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import platform
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from collections.abc import Iterator
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from run import command_peak_rss, generate_queries  # noqa: E402

import velm_markup  # noqa: E402

PACKAGE_ROOT = str(Path(velm_markup.__file__).resolve().parent.parent)
ENV = {
    **os.environ,
    "PYTHONPATH": os.pathsep.join(p for p in (PACKAGE_ROOT, os.environ.get("PYTHONPATH")) if p),
}
COMMAND = [sys.executable, "-m", "velm_markup", "annotate", "--example", "-q"]


def cpu(usage: Any) -> float:
    return float(usage.ru_utime + usage.ru_stime)


def timed(args: list[str]) -> tuple[float, float]:
    """(wall seconds, CPU seconds of the command and its children) of one command run."""
    before = cpu(resource.getrusage(resource.RUSAGE_CHILDREN))
    start = time.perf_counter()
    done = subprocess.run([*COMMAND, *args], env=ENV, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True, timeout=3600)  # fmt: skip
    wall = time.perf_counter() - start
    if done.returncode not in (0, 1):
        raise SystemExit(f"command failed ({done.returncode}): {done.stderr}")
    return wall, cpu(resource.getrusage(resource.RUSAGE_CHILDREN)) - before


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


@contextlib.contextmanager
def dask_processes(tmp: Path, workers: int) -> Iterator[tuple[str, list[int]]]:
    """A scheduler and worker processes on 127.0.0.1, stopped by their ids on exit."""
    port = _free_port()
    address = f"tcp://127.0.0.1:{port}"
    procs: list[subprocess.Popen[bytes]] = []
    quiet: Any = {
        "env": ENV,
        "cwd": tmp,
        "stdout": subprocess.DEVNULL,
        "stderr": subprocess.DEVNULL,
    }
    dask = [sys.executable, "-m", "dask"]
    try:
        scheduler = f"scheduler --host 127.0.0.1 --port {port} --no-dashboard"
        procs.append(subprocess.Popen([*dask, *scheduler.split(), "--dashboard-address",
                                       "127.0.0.1:0"], **quiet))  # fmt: skip
        for i in range(workers):
            worker = f"worker {address} --host 127.0.0.1 --nthreads 1 --no-nanny --no-dashboard"
            local = ["--local-directory", str(tmp / f"w{i}")]
            procs.append(subprocess.Popen([*dask, *worker.split(), *local], **quiet))
        from distributed import Client

        with Client(address, timeout=60) as client:
            client.wait_for_workers(workers, timeout=120)
        yield address, [p.pid for p in procs]
    finally:
        for proc in reversed(procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(timeout=20)


def process_cpu(pids: list[int]) -> float:
    """CPU seconds (user + system) used so far by running processes, from /proc."""
    tick = os.sysconf("SC_CLK_TCK")
    return (
        sum(
            sum(
                int(v)
                for v in Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[11:13]
            )
            for pid in pids
        )
        / tick
    )


def cluster_run(args: list[str], out: Path, pids: list[int]) -> tuple[float, float, dict]:
    """(wall seconds, CPU seconds of command + scheduler + workers, manifest) of one run."""
    shutil.rmtree(out, ignore_errors=True)
    before = process_cpu(pids)
    wall, command_cpu = timed([*args, "-o", str(out)])
    return (
        wall,
        command_cpu + process_cpu(pids) - before,
        json.loads((out / "_SUCCESS").read_text()),
    )


def peak_rss() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def measure(rows: int, repeats: int, tmp: Path) -> dict[str, Any]:
    big, small = tmp / "queries.tsv", tmp / "queries_small.tsv"
    generate_queries(big, rows)
    generate_queries(small, rows // 10)
    f: dict[str, Any] = {"in_bytes": big.stat().st_size, "load_before": os.getloadavg()}
    f["one_wall"], f["one_cpu"] = min(timed([str(big), "-o", str(tmp / "one.tsv.gz")])
                                      for _ in range(repeats))  # fmt: skip
    f["j2_wall"] = min(timed([str(big), "-o", str(tmp / "j2.tsv.gz"), "-j", "2"])[0]
                       for _ in range(repeats))  # fmt: skip
    with dask_processes(tmp, 2) as (address, pids):
        runs = [cluster_run([str(big), "--cluster", address], tmp / "c", pids)
                for _ in range(repeats)]  # fmt: skip
        f["c_wall"], f["c_cpu"], manifest = min(runs, key=lambda r: r[0])
        f["task_cpu"] = sum(p["cpu_seconds"] for p in manifest["parts"])
        f["out_bytes"] = sum(p.stat().st_size for p in (tmp / "c").glob("part-*"))
        f["parts"] = manifest["partitions"]
        f["rss"] = [
            command_peak_rss([*COMMAND[3:], str(q), "-o", str(tmp / f"r{i}"), "--cluster", address],
                             env=ENV)
            for i, q in enumerate((small, big))
        ]  # fmt: skip
        from distributed import Client

        with Client(address, timeout=60) as client:  # the workers' peak RSS, MiB
            f["worker_rss"] = sorted(v / 1024 for v in client.run(peak_rss).values())
    f["load_after"] = os.getloadavg()
    return f


def report(rows: int, repeats: int, f: dict[str, Any]) -> str:
    import _markup

    one, us = f["one_wall"], 1e6 / rows
    load = " / ".join(", ".join(f"{x:.2f}" for x in f[k]) for k in ("load_before", "load_after"))
    lines = [
        f"# Cluster benchmark ({rows:,} generated rows, {f['in_bytes'] / rows:.0f} bytes per row)",
        "",
        f"Python {platform.python_version()}, {platform.machine()}, {os.cpu_count()} cores, "
        f"`_markup` {_markup.__version__}; best of {repeats}; wall times of the whole command, "
        f"all writing .tsv.gz. Load average (1, 5, 15 min) before / after: {load}.",
        "",
        "| measure | value | goal |",
        "|---|---:|---|",
        f"| one process | {one:.2f} s ({rows / one:,.0f} rows/s) | |",
        f"| `--jobs 2` | {f['j2_wall']:.2f} s ({one / f['j2_wall']:.2f}x) | |",
        f"| `--cluster tcp://...`, 2 running workers ({f['parts']} partitions) | "
        f"{f['c_wall']:.2f} s ({one / f['c_wall']:.2f}x) | >= 1.7x |",
        f"| CPU per row, one process (user + system) | {f['one_cpu'] * us:.1f} us | |",
        f"| CPU per row, the cluster's tasks | {f['task_cpu'] * us:.1f} us "
        f"({f['task_cpu'] / f['one_cpu']:.2f}x) | <= 1.2x |",
        f"| CPU per row, the whole cluster (command, scheduler, workers) | "
        f"{f['c_cpu'] * us:.1f} us ({f['c_cpu'] / f['one_cpu']:.2f}x) | |",
        f"| client peak RSS, {rows // 10:,} / {rows:,} rows | {f['rss'][0]:.0f} / "
        f"{f['rss'][1]:.0f} MiB | flat |",
        f"| worker peak RSS, after all runs | {' / '.join(f'{w:.0f}' for w in f['worker_rss'])} "
        "MiB | |",
        f"| output, .tsv.gz parts | {f['out_bytes'] / rows:.1f} bytes per row | |",
    ]
    return "\n".join(lines) + "\n"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=500_000)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args(argv)
    with tempfile.TemporaryDirectory() as tmp:
        figures = measure(args.rows, args.repeats, Path(tmp))
    text = report(args.rows, args.repeats, figures)
    print(text)
    (HERE / "cluster-results.md").write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
