"""The --cluster path under the faults operators meet, on real processes.

A `dask scheduler` and `dask worker` processes, and an S3-compatible object store
behind a TCP proxy on 127.0.0.1, all started by the tests and stopped by their process
ids: every worker killed at once and replaced; a worker whose own directory is full or
is no directory at all; the store gone for a few seconds, and gone while a failed run
cleans up. Every run that finishes equals the one-process output, nothing lost or
duplicated.
"""

from __future__ import annotations

import contextlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest
from test_cluster import (
    ENV,
    S3_CREDENTIALS,
    TIMEOUT,
    check_parts,
    done_records,
    free_port,
    manifest_of,
    moto_server,
    query_lines,
    run_single,
    run_then_stop,
    stop,
)

pytestmark = [pytest.mark.slow, pytest.mark.command]


class Cluster:
    """A scheduler and named workers (one thread, no nanny each) on 127.0.0.1."""

    def __init__(self, tmp: Path) -> None:
        self.tmp = tmp
        self.address = f"tcp://127.0.0.1:{free_port()}"
        self.workers: dict[str, subprocess.Popen[bytes]] = {}
        self.logs = tmp / "dask-logs"
        self.logs.mkdir(exist_ok=True)
        port = self.address.rsplit(":", 1)[1]
        self.scheduler = self._start("scheduler", "scheduler", "--host", "127.0.0.1", "--port",
                                     port, "--no-dashboard", "--dashboard-address",
                                     "127.0.0.1:0")  # fmt: skip

    def _start(self, name: str, *args: str, env: dict[str, str] | None = None) -> Any:
        with open(self.logs / f"{name}.log", "wb") as log:
            return subprocess.Popen(
                [sys.executable, "-m", "dask", *args],
                cwd=self.tmp,
                env=env or ENV,
                stdout=log,
                stderr=subprocess.STDOUT,
            )

    def start_worker(self, name: str, directory: Path | None = None, env: Any = None) -> None:
        directory = directory or self.tmp / name
        directory.mkdir(exist_ok=True)
        self.workers[name] = self._start(
            name, "worker", self.address, "--host", "127.0.0.1", "--nthreads", "1",
            "--no-nanny", "--no-dashboard", "--name", name, "--local-directory", str(directory),
            env=env,
        )  # fmt: skip

    def client(self) -> Any:
        from distributed import Client

        return Client(self.address, timeout=60)  # type: ignore[no-untyped-call]

    def wait(self) -> dict[str, str]:
        """Once every worker started has joined: their addresses by name."""
        with self.client() as client:
            client.wait_for_workers(len(self.workers), timeout=120)
            workers = client.scheduler_info()["workers"].items()
            return {w["name"]: address for address, w in workers}

    def kill_workers(self) -> None:
        for proc in self.workers.values():
            os.kill(proc.pid, signal.SIGKILL)
        for proc in self.workers.values():
            proc.wait(timeout=20)
        self.workers.clear()

    def close(self) -> None:
        for proc in [*self.workers.values(), self.scheduler]:
            stop(proc)


@contextlib.contextmanager
def dask_cluster(tmp: Path, workers: int = 0) -> Iterator[Cluster]:
    cluster = Cluster(tmp)
    try:
        for i in range(workers):
            cluster.start_worker(f"w{i}")
        if workers:
            cluster.wait()
        yield cluster
    except BaseException:
        for path in sorted(cluster.logs.iterdir()):
            sys.stderr.write(f"--- {path.name}\n{path.read_text(errors='replace')[-3000:]}\n")
        raise
    finally:
        cluster.close()


@pytest.fixture(scope="module")
def queries(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Any]:
    """6,000 query rows (broken records among them) and their one-process output."""
    root = tmp_path_factory.mktemp("faults")
    path = root / "queries.tsv"
    path.write_bytes(b"".join(query_lines(6_000)))
    done, failures = run_single(path, root / "single.tsv")
    return {"path": path, "single": (root / "single.tsv").read_bytes(),
            "failures": failures.read_bytes().splitlines()[1:]}  # fmt: skip


def same_as_one_process(out: Path, queries: dict[str, Any]) -> dict[str, Any]:
    """The committed run under `out` equals the one-process run, no row twice; its manifest."""
    manifest = manifest_of(out)
    text, failures = check_parts(out, manifest)
    ids = [row.split(b"\t", 1)[0] for row in text.splitlines()[1:]]
    assert len(ids) == len(set(ids))
    assert (text, failures) == (queries["single"], queries["failures"])
    return manifest


def test_every_worker_killed_and_replaced(queries: dict[str, Any], tmp_path: Path) -> None:
    """Both workers SIGKILLed together midway, two new ones started: the run finishes (the
    jobs are sent again), every row once."""
    out = tmp_path / "out"
    with dask_cluster(tmp_path, 2) as cluster:
        old = set(cluster.wait().values())
        cmd = [sys.executable, "-m", "velm_markup", "annotate", str(queries["path"]),
               "--example", "-o", str(out), "--cluster", cluster.address, "--blocksize", "8kB",
               "-q"]  # fmt: skip

        def replace_every_worker(_: subprocess.Popen[bytes]) -> None:
            cluster.kill_workers()
            cluster.start_worker("w2")
            cluster.start_worker("w3")

        status = run_then_stop(cmd, tmp_path / "command.log", lambda: done_records(out) >= 20,
                               replace_every_worker)  # fmt: skip
        new = set(cluster.wait().values())
    assert status == 1, (tmp_path / "command.log").read_text()
    manifest = same_as_one_process(out, queries)
    ran_by = {p["worker"] for p in manifest["parts"]}
    assert ran_by & old and ran_by & new


class Crashing:
    """A job that kills its worker process at every chunk that holds a query from one
    numbered `from_id` on (a native crash, as the worker sees it); the annotate job's
    before them."""

    def __init__(self, job: Any, from_id: int) -> None:
        self.job, self.from_id = job, from_id

    def __getattr__(self, name: str) -> Any:
        if name == "job":  # while unpickling, before __dict__ is there
            raise AttributeError(name)
        return getattr(self.job, name)

    def bind(self, source: str, header: list[str]) -> None:
        self.job.bind(source, header)

    def process(self, chunk: Any) -> Any:
        ids = (line.partition("\t")[0].removeprefix("q") for line in chunk.lines)
        if any(i.isdigit() and int(i) >= self.from_id for i in ids):
            os._exit(70)
        return self.job.process(chunk)


def test_a_partition_that_kills_every_worker(queries: dict[str, Any], tmp_path: Path) -> None:
    """A partition whose worker dies every time it runs it (restarted by its nanny each
    time): after Dask's allowed failures the run stops saying so, with the partitions
    finished before kept for --resume."""
    import cloudpickle
    from distributed import Client, LocalCluster

    from velm_markup import cluster
    from velm_markup.annotate import AnnotateJob, example_reference

    cloudpickle.register_pickle_by_value(sys.modules[__name__])  # the workers lack this file
    out = tmp_path / "out"
    job = Crashing(AnnotateJob(example_reference()), from_id=5_000)
    local = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,  # type: ignore[no-untyped-call]
                         host="127.0.0.1", dashboard_address="127.0.0.1:0")  # fmt: skip
    try:
        with Client(local) as client, pytest.raises(cluster.Resumable) as failed:  # type: ignore[no-untyped-call]
            cluster.run(job, [str(queries["path"])], str(out), client, blocksize=200_000)
    finally:
        local.close()
        cloudpickle.unregister_pickle_by_value(sys.modules[__name__])
    assert "died on every try" in str(failed.value) and "--resume" in str(failed.value)
    assert done_records(out) > 0 and not (out / "_SUCCESS").exists()
    assert not list(out.glob("part-*"))


# --------------------------------------------------------------------------
# An object store behind a proxy the tests stop and start


class Proxy:
    """A TCP proxy on 127.0.0.1 in front of the store. Stopped, it refuses connections and
    cuts the open ones; `cut_on`, a pattern of what a client sends, stops it at the first
    request that matches, before that request reaches the store."""

    def __init__(self, target: int) -> None:
        self.target, self.port = target, free_port()
        self.cut_on: re.Pattern[bytes] | None = None
        self.cuts = 0
        self._lock = threading.Lock()
        self._listener: socket.socket | None = None
        self._open: set[socket.socket] = set()

    def start(self) -> None:
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", self.port))
        listener.listen(64)
        self._listener = listener
        threading.Thread(target=self._accept, args=(listener,), daemon=True).start()

    def stop(self) -> None:
        with self._lock:
            listener, self._listener = self._listener, None
            conns, self._open = self._open, set()
        for s in [*conns, *([listener] if listener else [])]:
            with contextlib.suppress(OSError):
                s.shutdown(socket.SHUT_RDWR)
            s.close()

    def _accept(self, listener: socket.socket) -> None:
        while True:
            try:
                client, _ = listener.accept()
                upstream = socket.create_connection(("127.0.0.1", self.target), timeout=10)
            except OSError:
                return
            with self._lock:
                self._open |= {client, upstream}
            for src, dst, sniff in ((client, upstream, True), (upstream, client, False)):
                threading.Thread(target=self._pump, args=(src, dst, sniff), daemon=True).start()

    def _pump(self, src: socket.socket, dst: socket.socket, sniff: bool) -> None:
        with contextlib.suppress(OSError):
            while data := src.recv(1 << 16):
                if sniff and self.cut_on is not None and self.cut_on.search(data):
                    self.cut_on = None
                    self.cuts += 1
                    self.stop()
                    return
                dst.sendall(data)
        for s in (src, dst):
            with contextlib.suppress(OSError):
                s.shutdown(socket.SHUT_RDWR)


@pytest.fixture(scope="module")
def store(tmp_path_factory: pytest.TempPathFactory) -> Iterator[tuple[Any, Proxy, dict[str, str]]]:
    """(an s3fs filesystem straight on the server, the proxy, the environment that points the
    command at the server through the proxy)."""
    with moto_server(tmp_path_factory) as (fs, port):
        proxy = Proxy(port)
        try:
            proxy.start()
            env = {**ENV, **S3_CREDENTIALS, "AWS_DEFAULT_REGION": "eu-west-1",
                   "FSSPEC_S3_ENDPOINT_URL": f"http://127.0.0.1:{proxy.port}"}  # fmt: skip
            yield fs, proxy, env
        finally:
            proxy.stop()


def staged_on(fs: Any, prefix: str, what: str) -> list[str]:
    """The files of interrupted runs' staging areas under a prefix of the store: `what` is
    'done' (the done records) or 'plan.json'."""
    fs.invalidate_cache()
    return [p for p in fs.find(prefix) if "/.velm-markup-" in p and f"/{what}" in p]


def parts_on_store(fs: Any, prefix: str, queries: dict[str, Any]) -> None:
    """The committed run under the prefix equals the one-process run."""
    import gzip
    import json

    fs.invalidate_cache()
    manifest = json.loads(fs.cat(f"{prefix}/_SUCCESS"))
    body = [gzip.decompress(fs.cat(f"{prefix}/{p['part']}")).partition(b"\n") for p in
            manifest["parts"]]  # fmt: skip
    assert body[0][0] + b"\n" + b"".join(rows for _, _, rows in body) == queries["single"]
    failures = [row for p in manifest["parts"]
                for row in fs.cat(f"{prefix}/{p['failures']}").splitlines()[1:]]  # fmt: skip
    assert failures == queries["failures"]


def command(queries: dict[str, Any], output: str, *args: str) -> list[str]:
    return [sys.executable, "-m", "velm_markup", "annotate", str(queries["path"]), "--example",
            "-o", output, *args]  # fmt: skip


def test_store_gone_for_a_few_seconds(
    queries: dict[str, Any], store: tuple[Any, Proxy, dict[str, str]], tmp_path: Path
) -> None:
    """The store unreachable for 3 s midway (connections refused, open ones cut): uploads
    and listings are tried again, and the run finishes as if nothing happened."""
    fs, proxy, env = store
    cmd = command(queries, "s3://bucket/blip", "--cluster", "local:2", "--blocksize", "16kB",
                  "-q")  # fmt: skip

    def three_seconds_away(_: subprocess.Popen[bytes]) -> None:
        proxy.stop()
        time.sleep(3)
        proxy.start()

    with open(tmp_path / "command.log", "wb") as log:
        proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=log)
    try:
        deadline = time.monotonic() + TIMEOUT
        while len(staged_on(fs, "bucket/blip", "done")) < 5 and time.monotonic() < deadline:
            assert proc.poll() is None, (tmp_path / "command.log").read_text()
            time.sleep(0.05)
        three_seconds_away(proc)
        status = proc.wait(timeout=TIMEOUT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert status == 1, (tmp_path / "command.log").read_text()
    parts_on_store(fs, "bucket/blip", queries)


@pytest.mark.parametrize("where", ["input", "output"])
def test_store_gone_from_the_start(
    queries: dict[str, Any], store: tuple[Any, Proxy, dict[str, str]], tmp_path: Path, where: str
) -> None:
    """A store that never answers, for the input or the output: after the patience, exit 4
    with one line naming the store's error, not an internal error; nothing written."""
    fs, proxy, env = store
    fs.put(str(queries["path"]), "bucket/gone/queries.tsv")
    source = "s3://bucket/gone/queries.tsv" if where == "input" else str(queries["path"])
    output = str(tmp_path / "out") if where == "input" else "s3://bucket/gone/out"
    proxy.stop()
    try:
        done = subprocess.run(
            [sys.executable, "-m", "velm_markup", "annotate", source, "--example", "-o", output,
             "--cluster", "local:1", "-q"],
            env={**env, "VELM_MARKUP_STORE_PATIENCE": "1"},
            capture_output=True, text=True, timeout=TIMEOUT,
        )  # fmt: skip
    finally:
        proxy.start()
    assert done.returncode == 4, done.stderr
    [line] = done.stderr.splitlines()
    assert "the object store kept failing for 1 s: EndpointConnectionError" in line, line
    assert not (tmp_path / "out").exists() or not list((tmp_path / "out").rglob("part-*"))
    fs.invalidate_cache()
    assert fs.find("bucket/gone") == ["bucket/gone/queries.tsv"]


def test_cleanup_the_store_cuts_short_leaves_a_resumable_run(
    queries: dict[str, Any], store: tuple[Any, Proxy, dict[str, str]], tmp_path: Path
) -> None:
    """A run that fails on a bad input, the store gone as its cleanup starts: exit 4, saying
    the run is kept for --resume, which it is; the resumed run meets the bad input again,
    and its cleanup leaves nothing behind."""
    fs, proxy, env = store
    bad = tmp_path / "bad.tsv"
    lines = query_lines(2_000)
    bad.write_bytes(lines[0] + lines[1].replace(b"\t", b"\t\xff", 1) + b"".join(lines[2:]))
    args = ["annotate", str(bad), "--example", "-o", "s3://bucket/cut", "--cluster", "local:1",
            "--blocksize", "64kB"]  # fmt: skip
    env = {**env, "VELM_MARKUP_STORE_PATIENCE": "2"}
    # The cleanup's first call to the store asks about the done records (a listing, or a
    # look at the folder): nothing else in a run does.
    proxy.cut_on = re.compile(rb"(GET|HEAD) [^ ]*velm-markup-[0-9a-f]+(/|%2F)done")
    failed = subprocess.run([sys.executable, "-m", "velm_markup", *args], env=env,
                            capture_output=True, text=True, timeout=TIMEOUT)  # fmt: skip
    assert proxy.cuts == 1, failed.stderr
    proxy.start()
    assert failed.returncode == 4, failed.stderr
    assert "could not be removed" in failed.stderr and "--resume" in failed.stderr
    assert staged_on(fs, "bucket/cut", "plan.json")
    resumed = subprocess.run([sys.executable, "-m", "velm_markup", *args, "--resume"], env=env,
                             capture_output=True, text=True, timeout=TIMEOUT)  # fmt: skip
    assert resumed.returncode == 3 and "bad.tsv" in resumed.stderr, resumed.stderr
    fs.invalidate_cache()
    assert not fs.exists("bucket/cut") or not fs.find("bucket/cut")


# --------------------------------------------------------------------------
# A worker that cannot write


@pytest.fixture(params=["full", "not a directory"])
def broken(request: pytest.FixtureRequest, tmp_path: Path) -> Iterator[tuple[str, Path]]:
    """(how, the local directory of a worker that cannot write there): a 4 kB filesystem of
    its own (root writes anywhere, but not past a full disk; skipped where no tmpfs can be
    mounted), or a directory that turns into a file once the worker has started."""
    path = tmp_path / "broken"
    path.mkdir()
    if request.param == "not a directory":
        yield request.param, path
        return
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4k", "tmpfs", str(path)],
                             capture_output=True, text=True)  # fmt: skip
    if mounted.returncode:
        pytest.skip(f"no tmpfs can be mounted here: {mounted.stderr.strip()}")
    try:
        yield request.param, path
    finally:
        subprocess.run(["umount", "-l", str(path)], capture_output=True)


def test_worker_that_cannot_write(
    queries: dict[str, Any],
    store: tuple[Any, Proxy, dict[str, str]],
    broken: tuple[str, Path],
    tmp_path: Path,
) -> None:
    """Output on the store, so that a worker writes each part on its own disk first. With the
    broken worker alone the run stops at once, naming the worker and its directory, and is
    kept; resumed with two sound workers beside it, every partition the broken worker takes
    is tried again on them, and the run equals the one-process run."""
    fs, _, env = store
    how, directory = broken
    with dask_cluster(tmp_path) as cluster:
        cluster.start_worker("broken", directory, env)
        bad = cluster.wait()["broken"]
        if how == "not a directory":
            with cluster.client() as client:
                [scratch] = client.run(lambda dask_worker: dask_worker.local_directory).values()
            shutil.rmtree(scratch)
            Path(scratch).write_bytes(b"")
        cmd = command(queries, "s3://bucket/broken", "--cluster", cluster.address, "--blocksize",
                      "64kB")  # fmt: skip
        failed = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=TIMEOUT)
        assert failed.returncode == 4, failed.stderr
        assert f"worker {bad} could not write in {directory}" in failed.stderr
        assert ("No space left" if how == "full" else "Not a directory") in failed.stderr
        assert "--resume" in failed.stderr and staged_on(fs, "bucket/broken", "plan.json")
        cluster.start_worker("w0", env=env)
        cluster.start_worker("w1", env=env)
        cluster.wait()
        resumed = subprocess.run([*cmd, "--resume"], env=env, capture_output=True, text=True,
                                 timeout=TIMEOUT)  # fmt: skip
    assert resumed.returncode == 1, resumed.stderr
    parts_on_store(fs, "bucket/broken", queries)
    import json

    manifest = json.loads(fs.cat("bucket/broken/_SUCCESS"))
    assert bad not in {p["worker"] for p in manifest["parts"]}
