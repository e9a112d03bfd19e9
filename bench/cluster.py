"""Benchmark of `velm-markup annotate --cluster`: one process against Dask workers; client memory.

    python bench/cluster.py [--rows N] [--repeats R] [--quick]

* one process (`-o out.tsv.gz`), `--jobs 2`, and `--cluster local:2` (the
  command starts and stops its local cluster: start-up is in the time) over
  the same N generated rows (default 200,000); best of R (default 3);
* the same run against a `dask scheduler` with two `dask worker` processes
  (no nanny) started here on 127.0.0.1, so no cluster start-up is timed;
* the client's peak resident memory with those workers, at N/10 and N rows:
  the command runs as the only child of a small process that reads its peak
  RSS (the workers are not its children), and the workers' own peak RSS;
* per-row CPU time of the one-process run (user + system of the command) and
  output bytes per row as TSV, .tsv.gz and Parquet.

The rows are bench/pipeline.py's: variants of the shipped sample queries with
a few random substitutions each. They repeat seven templates, so they compress
far better than a real repertoire: the compressed sizes are lower bounds.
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

from pipeline import command_peak_rss, generate_queries  # noqa: E402

import velm_markup  # noqa: E402

PACKAGE_ROOT = str(Path(velm_markup.__file__).resolve().parent.parent)
ENV = {
    **os.environ,
    "PYTHONPATH": os.pathsep.join(p for p in (PACKAGE_ROOT, os.environ.get("PYTHONPATH")) if p),
}
COMMAND = [sys.executable, "-m", "velm_markup", "annotate", "--example", "-q"]


def timed(args: list[str]) -> tuple[float, float]:
    """(wall seconds, CPU seconds of the command and its children) of one command run."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    done = subprocess.run(
        [*COMMAND, *args],
        env=ENV,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
        timeout=3600,
    )
    wall = time.perf_counter() - start
    if done.returncode not in (0, 1):
        raise SystemExit(f"command failed ({done.returncode}): {done.stderr}")
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def best(args: list[str], repeats: int) -> tuple[float, float]:
    return min(timed(args) for _ in range(repeats))


def best_cluster(args: list[str], out: Path, repeats: int) -> tuple[float, dict]:
    """(wall seconds, manifest) of the fastest of `repeats` cluster runs writing to `out`."""
    results = []
    for _ in range(repeats):
        shutil.rmtree(out, ignore_errors=True)
        wall, _ = timed([*args, "-o", str(out)])
        results.append((wall, json.loads((out / "_SUCCESS").read_text())))
    return min(results, key=lambda r: r[0])


def client_peak_rss(args: list[str]) -> float:
    """Peak resident memory (MiB) of the client: the command, not its cluster's workers."""
    return command_peak_rss([*COMMAND[3:], *args], env=ENV)


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


@contextlib.contextmanager
def dask_processes(tmp: Path, workers: int) -> Iterator[str]:
    """A scheduler and worker processes on 127.0.0.1, stopped by their ids on exit."""
    port = _free_port()
    address = f"tcp://127.0.0.1:{port}"
    procs: list[subprocess.Popen[bytes]] = []
    try:
        quiet = {"env": ENV, "cwd": tmp, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        dask = [sys.executable, "-m", "dask"]
        scheduler = f"scheduler --host 127.0.0.1 --port {port} --no-dashboard".split()
        procs.append(subprocess.Popen([*dask, *scheduler], **quiet))
        for i in range(workers):
            worker = ["--host", "127.0.0.1", "--nthreads", "1", "--no-nanny", "--no-dashboard"]
            local = ["--local-directory", str(tmp / f"w{i}")]
            procs.append(subprocess.Popen([*dask, "worker", address, *worker, *local], **quiet))
        from distributed import Client

        with Client(address, timeout=60) as client:
            client.wait_for_workers(workers, timeout=120)
        yield address
    finally:
        for proc in reversed(procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(timeout=20)


def worker_peak_rss(address: str) -> list[float]:
    from distributed import Client

    def peak() -> int:
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

    with Client(address, timeout=60) as client:
        return sorted(v / 1024 for v in client.run(peak).values())


def dir_bytes(path: Path, suffix: str) -> int:
    return sum(p.stat().st_size for p in path.glob(f"part-*{suffix}"))


def measure(rows: int, repeats: int, tmp: Path) -> dict[str, Any]:
    """Every figure of the report, over `rows` generated rows (and a tenth of them)."""
    big, small = tmp / "queries.tsv", tmp / "queries_small.tsv"
    generate_queries(big, rows)
    generate_queries(small, rows // 10)
    f: dict[str, Any] = {"in_bytes": big.stat().st_size}
    f["one_wall"], f["one_cpu"] = best([str(big), "-o", str(tmp / "one.tsv.gz")], repeats)
    f["j2_wall"], _ = best([str(big), "-o", str(tmp / "j2.tsv.gz"), "-j", "2"], repeats)
    f["local_wall"], local = best_cluster(
        [str(big), "--cluster", "local:2"], tmp / "local", repeats
    )
    f["local_run"], f["local_parts"] = local["seconds"], local["partitions"]
    f["task_cpu"] = sum(p["cpu_seconds"] for p in local["parts"])
    timed([str(big), "-o", str(tmp / "one.tsv")])
    timed([str(big), "-o", str(tmp / "one.parquet")])
    timed([str(big), "-o", str(tmp / "local.parquet"), "--cluster", "local:2"])
    with dask_processes(tmp, 2) as address:
        f["remote_wall"], _ = best_cluster(
            [str(big), "--cluster", address], tmp / "remote", repeats
        )
        shutil.rmtree(tmp / "remote")
        f["rss_small"] = client_peak_rss(
            [str(small), "-o", str(tmp / "remote-small"), "--cluster", address]
        )
        f["rss_big"] = client_peak_rss([str(big), "-o", str(tmp / "remote"), "--cluster", address])
        f["workers_rss"] = worker_peak_rss(address)
    f["sizes"] = {
        "TSV": (tmp / "one.tsv").stat().st_size,
        ".tsv.gz (one file)": (tmp / "one.tsv.gz").stat().st_size,
        ".tsv.gz (cluster parts)": dir_bytes(tmp / "local", ".tsv.gz"),
        "Parquet (one file)": (tmp / "one.parquet").stat().st_size,
        "Parquet (cluster parts)": dir_bytes(tmp / "local.parquet", ".parquet"),
    }
    return f


def report(rows: int, repeats: int, f: dict[str, Any]) -> str:
    import _markup

    one = f["one_wall"]
    lines = [
        f"# Cluster benchmark ({rows:,} generated rows, "
        f"{f['in_bytes'] / rows:.0f} input bytes per row)",
        "",
        f"Python {platform.python_version()}, {platform.machine()}, {os.cpu_count()} cores, "
        f"`_markup` {_markup.__version__}; best of {repeats}. Wall times of the whole command.",
        "",
        "| measure | value |",
        "|---|---:|",
        f"| one process, `-o out.tsv.gz` | {one:.2f} s ({rows / one:,.0f} rows/s) |",
        f"| CPU time per row, one process (user + system) | {f['one_cpu'] / rows * 1e6:.1f} us |",
        f"| `--jobs 2` | {f['j2_wall']:.2f} s ({one / f['j2_wall']:.2f}x) |",
        f"| `--cluster local:2` (cluster start-up included; {f['local_parts']} partitions) | "
        f"{f['local_wall']:.2f} s ({one / f['local_wall']:.2f}x; the run itself "
        f"{f['local_run']:.2f} s) |",
        f"| CPU time per row in the cluster's tasks (read, annotate, write a part) | "
        f"{f['task_cpu'] / rows * 1e6:.1f} us |",
        f"| `--cluster tcp://...`, 2 running workers | {f['remote_wall']:.2f} s "
        f"({one / f['remote_wall']:.2f}x) |",
        f"| client peak RSS, {rows // 10:,} / {rows:,} rows | {f['rss_small']:.0f} / "
        f"{f['rss_big']:.0f} MiB ({f['rss_big'] / f['rss_small']:.2f}x) |",
        f"| worker peak RSS after all runs | "
        f"{' / '.join(f'{w:.0f}' for w in f['workers_rss'])} MiB |",
    ]
    lines += [
        f"| output bytes per row, {name} | {size / rows:,.1f} |"
        for name, size in f["sizes"].items()
    ]
    return "\n".join(lines) + "\n"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="20,000 rows, one repeat")
    args = parser.parse_args(argv)
    rows = 20_000 if args.quick else args.rows
    repeats = 1 if args.quick else args.repeats
    with tempfile.TemporaryDirectory() as tmp:
        figures = measure(rows, repeats, Path(tmp))
    text = report(rows, repeats, figures)
    print(text)
    (HERE / "cluster-results.md").write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
