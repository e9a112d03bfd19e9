"""Benchmark of `velm-markup annotate --cluster` against one machine's own processes.

    python bench/cluster.py [--rows N] [--repeats R] [--workers 1,2,4] [--s3-rows M]

Over the same N generated rows (default 1,000,000; bench/run.py's variants of the
shipped queries, plain .tsv), best of R (default 3) by wall time, all writing .tsv.gz:

* `--jobs 1` (one process) and `--jobs 4`, as references;
* `--cluster tcp://...` against a `dask scheduler` and 1, 2 and 4 `dask worker`
  processes (one thread each, no nanny) started here on 127.0.0.1 and running before
  the command starts: no cluster start-up is timed;
* total CPU: user + system of every process taking part (the command and its own
  workers; with a cluster, the scheduler and the workers too), from a cpuacct cgroup
  each run's processes are put in when the machine has one (as root), else from the
  processes' own counters; the cluster's tasks' CPU (their threads', from the manifest)
  beside it;
* with `--s3-rows M` (default 200,000), M rows read from an S3-compatible server
  (moto, started here) against the same file on local disk, by 2 workers.

The machine's load average is printed before and after: on a shared machine other
work takes cores from the workers, and the ratios say so. Results go to stdout as
Markdown and to bench/cluster-results.md.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import platform
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import uuid
from collections.abc import Iterator
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from run import generate_queries  # noqa: E402

import velm_markup  # noqa: E402

PACKAGE_ROOT = str(Path(velm_markup.__file__).resolve().parent.parent)
ENV = {
    **os.environ,
    "PYTHONPATH": os.pathsep.join(p for p in (PACKAGE_ROOT, os.environ.get("PYTHONPATH")) if p),
}
COMMAND = [sys.executable, "-m", "velm_markup", "annotate", "--example", "-q"]
CPUACCT = Path("/sys/fs/cgroup/cpuacct")


class Group:
    """The processes of one side of a run (the command, or the cluster), and their CPU: a
    cpuacct cgroup where one can be made, else the counters of the processes started."""

    def __init__(self) -> None:
        self.path: Path | None = CPUACCT / f"velm-bench-{uuid.uuid4().hex[:8]}"
        try:
            self.path.mkdir()
        except OSError:
            self.path = None
        self.pids: list[int] = []

    def popen(self, args: list[str], **kw: Any) -> subprocess.Popen[bytes]:
        if self.path is not None:  # the process joins the group before it runs anything
            procs = self.path / "cgroup.procs"
            args = ["sh", "-c", f'echo $$ > {procs} && exec "$@"', "sh", *args]
        proc = subprocess.Popen(args, env=ENV, **kw)
        self.pids.append(proc.pid)
        return proc

    def cpu(self) -> float:
        if self.path is not None:
            return int((self.path / "cpuacct.usage").read_text()) / 1e9
        tick = os.sysconf("SC_CLK_TCK")
        total = 0
        for pid in self.pids:
            with contextlib.suppress(OSError):
                stat = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
                total += sum(int(v) for v in stat[11:15])  # own and waited-for children's
        return total / tick

    def close(self) -> None:
        if self.path is not None:
            with contextlib.suppress(OSError):
                self.path.rmdir()


def timed(args: list[str]) -> tuple[float, float]:
    """(wall seconds, CPU seconds of the command and all its processes) of one run."""
    import resource

    group = Group()
    try:
        usage = resource.getrusage(resource.RUSAGE_CHILDREN)
        before = usage.ru_utime + usage.ru_stime
        start = time.perf_counter()
        proc = group.popen([*COMMAND, *args], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        _, err = proc.communicate(timeout=3600)
        wall = time.perf_counter() - start
        if proc.returncode not in (0, 1):
            raise SystemExit(f"command failed ({proc.returncode}): {err.decode()}")
        if group.path is None:  # what its own workers used counts only if it waited for them
            usage = resource.getrusage(resource.RUSAGE_CHILDREN)
            return wall, usage.ru_utime + usage.ru_stime - before
        return wall, group.cpu()
    finally:
        group.close()


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def _stop(proc: subprocess.Popen[bytes]) -> None:
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=20)


@contextlib.contextmanager
def dask_processes(tmp: Path, workers: int) -> Iterator[tuple[str, Group]]:
    """A scheduler and worker processes on 127.0.0.1 in one group, stopped by their ids."""
    port = _free_port()
    address = f"tcp://127.0.0.1:{port}"
    group = Group()
    procs: list[subprocess.Popen[bytes]] = []
    quiet: Any = {"cwd": tmp, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    dask = [sys.executable, "-m", "dask"]
    try:
        scheduler = f"scheduler --host 127.0.0.1 --port {port} --no-dashboard"
        procs.append(group.popen([*dask, *scheduler.split(), "--dashboard-address",
                                  "127.0.0.1:0"], **quiet))  # fmt: skip
        for i in range(workers):
            worker = f"worker {address} --host 127.0.0.1 --nthreads 1 --no-nanny --no-dashboard"
            local = ["--local-directory", str(tmp / f"w{i}")]
            procs.append(group.popen([*dask, *worker.split(), *local], **quiet))
        from distributed import Client

        with Client(address, timeout=60) as client:
            client.wait_for_workers(workers, timeout=120)
        time.sleep(1)  # past the workers' start-up
        yield address, group
    finally:
        for proc in reversed(procs):
            _stop(proc)
        group.close()


def cluster_run(args: list[str], out: Path, group: Group) -> tuple[float, float, dict[str, Any]]:
    """(wall seconds, CPU seconds of command + scheduler + workers, manifest) of one run."""
    shutil.rmtree(out, ignore_errors=True)
    before = group.cpu()
    wall, command_cpu = timed([*args, "-o", str(out)])
    manifest = json.loads((out / "_SUCCESS").read_text())
    return wall, command_cpu + group.cpu() - before, manifest


def measure_scaling(rows: int, repeats: int, workers: list[int], tmp: Path) -> list[dict[str, Any]]:
    big = tmp / "queries.tsv"
    generate_queries(big, rows)
    found = []
    for jobs in (1, 4):
        wall, cpu = min(timed([str(big), "-o", str(tmp / "j.tsv.gz"), "-j", str(jobs)])
                        for _ in range(repeats))  # fmt: skip
        found.append({"what": f"`--jobs {jobs}`", "wall": wall, "cpu": cpu})
    for n in workers:
        with dask_processes(tmp, n) as (address, group):
            runs = [cluster_run([str(big), "--cluster", address], tmp / "c", group)
                    for _ in range(repeats)]  # fmt: skip
        wall, cpu, manifest = min(runs, key=lambda r: r[0])
        found.append({
            "what": f"`--cluster`, {n} worker(s), {manifest['partitions']} partitions",
            "wall": wall,
            "cpu": cpu,
            "tasks": sum(p["cpu_seconds"] for p in manifest["parts"]),
        })  # fmt: skip
    return found


@contextlib.contextmanager
def object_store(tmp: Path) -> Iterator[tuple[Any, dict[str, str]]]:
    import s3fs

    port = _free_port()
    endpoint = f"http://127.0.0.1:{port}"
    proc = subprocess.Popen([sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p",
                             str(port)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)  # fmt: skip
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), 1):
                break
            time.sleep(0.1)
        fs = s3fs.S3FileSystem(key="test", secret="test", endpoint_url=endpoint,
                               client_kwargs={"region_name": "eu-west-1"})  # fmt: skip
        fs.mkdir("bench")
        env = {"AWS_ACCESS_KEY_ID": "test", "AWS_SECRET_ACCESS_KEY": "test",
               "AWS_DEFAULT_REGION": "eu-west-1", "FSSPEC_S3_ENDPOINT_URL": endpoint}  # fmt: skip
        yield fs, env
    finally:
        _stop(proc)


def measure_s3(rows: int, repeats: int, tmp: Path) -> dict[str, float]:
    """Wall seconds of 2 workers over plain tables on local disk and on the store, in files
    of 25,000 rows (about 11 MB): moto, the store served here, copies a whole object for
    every ranged read (about 2 GB/s), which a real store does not, so one large object would
    measure moto."""
    local = tmp / "s3"
    local.mkdir()
    for i in range(max(rows // 25_000, 1)):
        generate_queries(local / f"q-{i:03d}.tsv", min(rows, 25_000), seed=i)
    with object_store(tmp) as (fs, env):
        fs.put(f"{local}/", "bench/q/", recursive=True)
        ENV.update(env)  # the scheduler, the workers and the command all reach the store
        try:
            with dask_processes(tmp, 2) as (address, group):
                args = ["--cluster", address, "--blocksize", "4MB"]
                cluster_run([str(local / "q-*.tsv"), *args], tmp / "s3out", group)  # warm-up
                times = {
                    where: min(
                        cluster_run([source, *args], tmp / "s3out", group)[0]
                        for _ in range(repeats)
                    )
                    for where, source in (("local", str(local / "q-*.tsv")),
                                          ("s3", "s3://bench/q/q-*.tsv"))
                }  # fmt: skip
        finally:
            for key in env:
                ENV.pop(key, None)
    return times


def report(args: argparse.Namespace, scaling: list[dict[str, Any]], s3: dict[str, float],
           load: list[tuple[float, ...]]) -> str:  # fmt: skip
    import _markup

    rows = args.rows
    one = scaling[0]
    loads = " / ".join(", ".join(f"{x:.2f}" for x in la) for la in load)
    lines = [
        f"# Cluster benchmark ({rows:,} generated rows, plain .tsv in, .tsv.gz out)",
        "",
        f"Python {platform.python_version()}, {platform.machine()}, {os.cpu_count()} cores, "
        f"`_markup` {_markup.__version__}; best of {args.repeats} by wall time; CPU is "
        f"user + system of every process taking part. Load average (1, 5, 15 min) before / "
        f"after: {loads}.",
        "",
        "| run | wall | rows/s | vs `--jobs 1` | total CPU | CPU vs `--jobs 1` | tasks' CPU |",
        "|---|---:|---:|---:|---:|---:|---:|",
    ]
    for f in scaling:
        tasks = f"{f['tasks']:.2f} s ({f['tasks'] / one['cpu']:.2f}x)" if "tasks" in f else ""
        lines.append(
            f"| {f['what']} | {f['wall']:.2f} s | {rows / f['wall']:,.0f} | "
            f"{one['wall'] / f['wall']:.2f}x | {f['cpu']:.2f} s | {f['cpu'] / one['cpu']:.2f}x "
            f"| {tasks} |"
        )
    if s3:
        lines += [
            "",
            f"{args.s3_rows:,} rows in plain .tsv files of 25,000 rows, 2 workers, 4 MB blocks: "
            "local disk "
            f"{s3['local']:.2f} s, S3-compatible store on loopback {s3['s3']:.2f} s "
            f"({s3['s3'] / s3['local']:.2f}x).",
        ]
    return "\n".join(lines) + "\n"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--workers", default="1,2,4")
    parser.add_argument("--s3-rows", type=int, default=200_000)
    args = parser.parse_args(argv)
    load = [os.getloadavg()]
    with tempfile.TemporaryDirectory() as tmp:
        workers = [int(n) for n in args.workers.split(",") if n]
        scaling = measure_scaling(args.rows, args.repeats, workers, Path(tmp))
        s3 = measure_s3(args.s3_rows, args.repeats, Path(tmp)) if args.s3_rows else {}
    load.append(os.getloadavg())
    text = report(args, scaling, s3, load)
    print(text)
    (HERE / "cluster-results.md").write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
